// Full-text search over String fields: the `search` filter, the
// `_searchRank` ordering and the GIN index of @@searchIndex.
//
// One expression per field serves all three: to_tsvector(<config>, "col").
// The index holds it with the configuration as a literal (schema text);
// the filter sends the configuration as a parameter cast to regconfig,
// which the planner folds into the same constant when it plans for the
// given values (a custom plan: every unnamed statement, and a prepared one
// as long as its generic plan would cost more, which a scan computing
// to_tsvector for every row always does). So a `search` on a field uses
// the index when its configuration equals the index's; under
// plan_cache_mode = force_generic_plan it cannot.
//
// websearch_to_tsquery accepts any text. A text without lexemes (empty,
// blank, only punctuation or stop words) gives the empty query, which
// matches no row; NOT of such a filter then holds for every row whose
// column is not NULL (a NULL column matches neither, as for every field).
#include "common/text.h"
#include "query/builder/build_context.h"

namespace kestrum::builder::detail {

namespace {

constexpr std::string_view kDefaultConfig = "simple";

// The configuration given by `key` of `obj`, else the schema's default.
Result<std::string> configOf(const schema::Schema& s, const bj::object& obj, std::string_view key) {
  const bj::value* v = obj.if_contains(key);
  if (v == nullptr) return searchConfigDefault(s);
  const auto* str = v->if_string();
  if (str == nullptr || str->empty()) {
    return InvalidArgument(std::string(key) + " must be the name of a text search configuration, got " +
                               shownValue(*v),
                           ErrorPath{std::string(key)});
  }
  return std::string(str->data(), str->size());
}

void appendVector(BuildContext& ctx, const schema::Field& f, const std::string& config) {
  ctx.sql.append("to_tsvector(");
  ctx.addParam(bj::value(bj::string_view(config.data(), config.size())));
  ctx.sql.append("::regconfig, ");
  appendColumnName(ctx.sql, f);
  ctx.sql.push_back(')');
}

void appendQuery(BuildContext& ctx, const std::string& config, const bj::string& text) {
  ctx.sql.append("websearch_to_tsquery(");
  ctx.addParam(bj::value(bj::string_view(config.data(), config.size())));
  ctx.sql.append("::regconfig, ");
  ctx.addParam(bj::value(text));
  ctx.sql.push_back(')');
}

// `e` naming the model and field it is about.
Error about(Error e, const schema::Model& m, const schema::Field& f) {
  e.mutableDetails().model = m.name;
  e.mutableDetails().field = f.name;
  return e;
}

bool isSearchable(const schema::Field& f) {
  return f.type.isScalar && f.type.name == "String" && !f.isList;
}

std::string fieldText(const schema::Model& m, std::string_view name) {
  std::string s = "field '";
  s.append(name).append("' of model '").append(m.name).append("'");
  return s;
}

}  // namespace

std::string searchConfigDefault(const schema::Schema& s) {
  if (!s.datasources.empty()) {
    const auto& props = s.datasources.front().properties;
    if (auto it = props.find("searchConfig"); it != props.end() && !it->second.empty()) {
      return it->second;
    }
  }
  return std::string(kDefaultConfig);
}

Status appendSearchCondition(BuildContext& ctx, const schema::Model& m, const schema::Field& f,
                             const bj::object& ops, const bj::value& text) {
  if (!isSearchable(f)) {
    return about(InvalidArgument("search: " + fieldText(m, f.name) +
                                     " is not a String field; only String fields can be searched",
                                 ErrorPath{std::string("search")}),
                 m, f);
  }
  const auto* s = text.if_string();
  if (s == nullptr) {
    return about(InvalidArgument("search on " + fieldText(m, f.name) + " takes a string, got " +
                                     shownValue(text),
                                 ErrorPath{std::string("search")}),
                 m, f);
  }
  auto configured = configOf(*ctx.schema, ops, "searchConfig");
  if (!configured) return about(std::move(configured).error(), m, f);
  const std::string config = std::move(configured).value();
  appendVector(ctx, f, config);
  ctx.sql.append(" @@ ");
  appendQuery(ctx, config, *s);
  return Ok();
}

Result<std::shared_ptr<const SearchRank>> readSearchRank(const schema::Model& m,
                                                         const bj::value& v, bool& desc) {
  const bj::object* obj = v.if_object();
  if (obj == nullptr) {
    return InvalidArgument(
        "orderBy: _searchRank takes {fields: [...], search: \"text\", sort: \"asc\" | \"desc\"}, got " +
        shownValue(v));
  }
  auto rank = std::make_shared<SearchRank>();
  bool sorted = false;
  for (const auto& kv : *obj) {
    const std::string_view key = keyOf(kv);
    const ErrorPath at{std::string(key)};
    if (key == "fields") {
      const bj::array* list = kv.value().if_array();
      if (list == nullptr || list->empty()) {
        return InvalidArgument("orderBy: _searchRank fields must be a non-empty list of field names",
                               at);
      }
      for (std::size_t i = 0; i < list->size(); ++i) {
        const ErrorPath elem{std::string(key), static_cast<int64_t>(i)};
        const auto* name = (*list)[i].if_string();
        const schema::Field* f =
            name != nullptr ? findField(m, std::string_view(name->data(), name->size())) : nullptr;
        if (f == nullptr) {
          return InvalidArgument("orderBy: _searchRank field " + shownValue((*list)[i]) +
                                     " not found in model '" + m.name + "'",
                                 elem);
        }
        if (!isSearchable(*f)) {
          return about(InvalidArgument("orderBy: _searchRank " + fieldText(m, f->name) +
                                           " is not a String field; only String fields can be "
                                           "searched",
                                       elem),
                       m, *f);
        }
        rank->fields.push_back(f);
      }
    } else if (key == "search") {
      const auto* text = kv.value().if_string();
      if (text == nullptr) {
        return InvalidArgument("orderBy: _searchRank search takes a string, got " +
                                   shownValue(kv.value()),
                               at);
      }
      rank->text = *text;
    } else if (key == "sort") {
      const auto* dir = kv.value().if_string();
      const std::string_view d = dir ? std::string_view(dir->data(), dir->size()) : "";
      if (dir != nullptr && EqualFoldAscii(d, "asc")) {
        desc = false;
      } else if (dir != nullptr && EqualFoldAscii(d, "desc")) {
        desc = true;
      } else {
        return InvalidArgument(
            "orderBy: invalid direction for _searchRank: expected \"asc\" or \"desc\", got " +
                shownValue(kv.value()),
            at);
      }
      sorted = true;
    } else if (key != "searchConfig") {
      return InvalidArgument("orderBy: unknown key '" + std::string(key) +
                                 "' for _searchRank: expected fields, search, sort, searchConfig",
                             at);
    }
  }
  if (rank->fields.empty()) {
    return InvalidArgument("orderBy: _searchRank needs \"fields\", a list of String fields");
  }
  if (!obj->contains("search")) {
    return InvalidArgument("orderBy: _searchRank needs a \"search\" text");
  }
  if (!sorted) return InvalidArgument("orderBy: _searchRank needs a \"sort\" direction");
  if (obj->contains("searchConfig")) {
    KS_ASSIGN_OR_RETURN(rank->config, configOf(schema::Schema{}, *obj, "searchConfig"));
  }
  return std::shared_ptr<const SearchRank>(std::move(rank));
}

void appendSearchRank(BuildContext& ctx, const SearchRank& r) {
  // A NULL column gives no words rather than a NULL rank, so that every
  // row has a rank (0 when nothing matches) and NULLs play no part in the
  // order.
  const std::string config = r.config.empty() ? searchConfigDefault(*ctx.schema) : r.config;
  ctx.sql.append("ts_rank(");
  for (std::size_t i = 0; i < r.fields.size(); ++i) {
    if (i != 0) ctx.sql.append(" || ");
    ctx.sql.append("coalesce(");
    appendVector(ctx, *r.fields[i], config);
    ctx.sql.append(", ''::tsvector)");
  }
  ctx.sql.append(", ");
  appendQuery(ctx, config, r.text);
  ctx.sql.push_back(')');
}

std::string searchVectorDDL(std::string_view config, const schema::Field& f) {
  std::string out = "to_tsvector('";
  out.append(EscapeStringLiteral(config)).append("'::regconfig, ");
  appendColumnName(out, f);
  out.push_back(')');
  return out;
}

}  // namespace kestrum::builder::detail
