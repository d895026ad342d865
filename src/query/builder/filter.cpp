// The filter compiler: a `where` (or `having`) object becomes one SQL
// condition written into the statement, its values becoming placeholders.
//
// Conditions are written straight into the statement text; a part that
// turns out empty is cut off again together with its separator. Empty text
// means "no condition" (true). Empty groups keep their logical meaning:
// `in: []` and `OR: []` are FALSE, `notIn: []` and `AND: []` add nothing,
// an empty AND/OR item is TRUE, and NOT of an empty filter is FALSE.
// A non-empty `in` / `notIn` list is one array parameter ("= ANY($n)",
// "<> ALL($n)"), so the statement text does not depend on its length.
//
// Values compared with a column are checked against the field's type
// first (checkFieldValue), so that a value the column cannot take is
// refused as an argument instead of by the database. Every error is put
// at its path within the filter while unwinding: [field], [field, op],
// [field, "in", 2], ["AND", 0, field, ...], ["NOT", ...]; the statement
// builders put the argument key ("where", "having") first.
//
// A String field takes {search: text[, searchConfig: name]}, full-text
// search (text_search.cpp).
//
// A key naming no field but a compound key (@@id, @@unique; see
// CompoundKeyFields) with an object value is a filter of its fields:
// {"authorId_title": {"authorId": 1, "title": "T"}}.
#include <algorithm>

#include "query/builder/build_context.h"

namespace kestrum::builder::detail {

namespace {

enum class Mode { kDefault, kInsensitive };

struct FilterCompiler {
  BuildContext& ctx;
  const FilterScope& scope;
  const schema::Model& model;

  Status where(const bj::value& w);
  Status filterObject(const bj::object& obj);
  Status compoundKey(std::string_view key, const bj::object& parts);
  Status logical(const bj::value& v, std::string_view op);
  Status fieldCondition(const schema::Field& f, const bj::value& v);
  Status operators(const schema::Field& f, const bj::object& ops, Mode inherited);
  Status op(const schema::Field& f, std::string_view name, const bj::value& v, Mode mode);

  void column(const schema::Field& f) { appendColumnName(ctx.sql, f); }
  Status comparison(const schema::Field& f, std::string_view sqlOp, const bj::value& v) {
    KS_TRY(checkFieldValue(model, f, v));
    column(f);
    ctx.sql.append(sqlOp);
    ctx.addParam(boundValue(*ctx.schema, f, v));
    return Ok();
  }
  // Each element of a list of values compared with the column of `f`,
  // refused at its index.
  Status checkElements(const schema::Field& f, const bj::array& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      KS_TRY(underArg(checkFieldValue(model, f, list[i]), static_cast<int64_t>(i)));
    }
    return Ok();
  }
  void like(const schema::Field& f, const bj::value& v, bool leading, bool trailing, Mode mode);
};

// Modes other than the exact string "insensitive" keep the case-sensitive
// form; a nested `not` object without a mode of its own inherits its
// parent's.
Mode modeOf(const bj::object& ops, Mode inherited) {
  auto it = ops.find("mode");
  if (it == ops.end()) return inherited;
  const auto* s = it->value().if_string();
  return (s != nullptr && *s == "insensitive") ? Mode::kInsensitive : Mode::kDefault;
}

Status FilterCompiler::where(const bj::value& w) {
  const auto* obj = w.if_object();
  if (obj == nullptr) return Error("invalid where clause format");
  return filterObject(*obj);
}

Status FilterCompiler::filterObject(const bj::object& obj) {
  std::string& sql = ctx.sql;
  bool any = false;
  for (const auto& kv : obj) {
    const std::size_t mark = sql.size();
    if (any) sql.append(" AND ");
    const std::size_t start = sql.size();
    const std::string_view key = keyOf(kv);
    if (key == "OR" || key == "AND") {
      KS_TRY(underArg(logical(kv.value(), key), std::string(key)));
    } else if (key == "NOT") {
      sql.append("NOT (");
      const std::size_t inner = sql.size();
      KS_TRY(underArg(where(kv.value()), std::string(key)));
      if (sql.size() == inner) {
        sql.resize(start);
        sql.append("FALSE");
      } else {
        sql.push_back(')');
      }
    } else {
      const schema::Field* f = findField(model, key);
      const bj::object* parts = kv.value().if_object();
      if (f == nullptr && parts != nullptr && !CompoundKeyFields(model, key).empty()) {
        KS_TRY(underArg(compoundKey(key, *parts), std::string(key)));
      } else if (f == nullptr) {
        std::string msg = "field '";
        msg.append(key).append("' not found in model '").append(model.name).append("'");
        return underArg(Error(std::move(msg)), std::string(key));
      } else if (f->type.isModel) {
        KS_TRY(underArg(appendRelationFilter(ctx, scope, *f, kv.value()), std::string(key)));
      } else if (f->type.name == "Json" && !f->isList) {
        // The error's path starts at the field already.
        KS_TRY(appendJsonCondition(ctx, model, *f, kv.value()));
      } else {
        KS_TRY(underArg(fieldCondition(*f, kv.value()), std::string(key)));
      }
    }
    if (sql.size() == start) {
      sql.resize(mark);
    } else {
      any = true;
    }
  }
  return Ok();
}

// A compound key named as a whole, {"a_b": {"a": 1, "b": 2}}: the filter
// of each of its fields given, joined with AND. A key of `parts` that is
// not one of its fields is refused like an unknown field.
Status FilterCompiler::compoundKey(std::string_view key, const bj::object& parts) {
  const std::vector<const schema::Field*> fields = CompoundKeyFields(model, key);
  std::string& sql = ctx.sql;
  bool any = false;
  for (const auto& kv : parts) {
    const std::string_view name = keyOf(kv);
    const auto it = std::find_if(fields.begin(), fields.end(),
                                 [&](const schema::Field* f) { return f->name == name; });
    if (it == fields.end()) {
      std::string msg = "field '";
      msg.append(name).append("' not found in compound key '").append(key).append("' of model '");
      msg.append(model.name).append("'");
      return underArg(Error(std::move(msg)), std::string(name));
    }
    const std::size_t mark = sql.size();
    if (any) sql.append(" AND ");
    const std::size_t start = sql.size();
    KS_TRY(underArg(fieldCondition(**it, kv.value()), std::string(name)));
    if (sql.size() == start) {
      sql.resize(mark);
    } else {
      any = true;
    }
  }
  return Ok();
}

Status FilterCompiler::logical(const bj::value& v, std::string_view op) {
  const auto* list = v.if_array();
  if (list == nullptr) {
    std::string msg(op);
    msg.append(" requires an array");
    return Error(std::move(msg));
  }
  if (list->empty()) {
    if (op == "OR") ctx.sql.append("FALSE");
    return Ok();
  }
  std::string& sql = ctx.sql;
  sql.push_back('(');
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i != 0) sql.append(op == "OR" ? " OR " : " AND ");
    sql.push_back('(');
    const std::size_t inner = sql.size();
    KS_TRY(underArg(where((*list)[i]), static_cast<int64_t>(i)));
    if (sql.size() == inner) sql.append("TRUE");
    sql.push_back(')');
  }
  sql.push_back(')');
  return Ok();
}

Status FilterCompiler::fieldCondition(const schema::Field& f, const bj::value& v) {
  if (const auto* ops = v.if_object()) return operators(f, *ops, Mode::kDefault);
  if (f.isList && isScalarField(f)) {
    if (const bj::array* list = v.if_array()) KS_TRY(checkElements(f, *list));
    return appendListCondition(ctx, f, "equals", v);
  }
  if (v.is_null()) {
    column(f);
    ctx.sql.append(" IS NULL");
    return Ok();
  }
  return comparison(f, " = ", v);
}

Status FilterCompiler::operators(const schema::Field& f, const bj::object& ops, Mode inherited) {
  const Mode mode = modeOf(ops, inherited);
  std::string& sql = ctx.sql;
  bool any = false;
  for (const auto& kv : ops) {
    const std::size_t mark = sql.size();
    if (any) sql.append(" AND ");
    const std::size_t start = sql.size();
    if (keyOf(kv) == "search") {
      // Its configuration is the "searchConfig" beside it (text_search.cpp).
      KS_TRY(appendSearchCondition(ctx, model, f, ops, kv.value()));
    } else if (keyOf(kv) != "searchConfig") {
      KS_TRY(underArg(op(f, keyOf(kv), kv.value(), mode), std::string(keyOf(kv))));
    }
    if (sql.size() == start) {
      sql.resize(mark);
    } else {
      any = true;
    }
  }
  return Ok();
}

void FilterCompiler::like(const schema::Field& f, const bj::value& v, bool leading, bool trailing,
                          Mode mode) {
  column(f);
  ctx.sql.append(mode == Mode::kInsensitive ? " ILIKE " : " LIKE ");
  std::string pattern;
  if (leading) pattern.push_back('%');
  if (const auto* s = v.if_string()) {
    appendLikeEscaped(pattern, std::string_view(s->data(), s->size()));
  } else {
    std::string text;
    appendTextForm(text, v);
    appendLikeEscaped(pattern, text);
  }
  if (trailing) pattern.push_back('%');
  ctx.addParam(bj::value(bj::string_view(pattern.data(), pattern.size())));
}

Status FilterCompiler::op(const schema::Field& f, std::string_view name, const bj::value& v,
                          Mode mode) {
  if (f.isList && isScalarField(f) && name != "mode") {
    // The elements compared with the list's elements: has takes one,
    // hasSome, hasEvery and equals a list.
    if (name == "has") {
      KS_TRY(checkFieldValue(model, f, v));
    } else if (const bj::array* list = v.if_array();
               list != nullptr && (name == "hasSome" || name == "hasEvery" || name == "equals")) {
      KS_TRY(checkElements(f, *list));
    }
    return appendListCondition(ctx, f, name, v);
  }
  std::string& sql = ctx.sql;
  if (name == "equals") {
    if (v.is_null()) {
      column(f);
      sql.append(" IS NULL");
    } else if (mode == Mode::kInsensitive && v.is_string()) {
      like(f, v, false, false, mode);
    } else {
      KS_TRY(comparison(f, " = ", v));
    }
  } else if (name == "not") {
    if (v.is_null()) {
      column(f);
      sql.append(" IS NOT NULL");
    } else if (const auto* inner = v.if_object()) {
      const std::size_t start = sql.size();
      sql.append("NOT (");
      const std::size_t body = sql.size();
      KS_TRY(operators(f, *inner, mode));
      if (sql.size() == body) {
        sql.resize(start);
        sql.append("FALSE");
      } else {
        sql.push_back(')');
      }
    } else {
      KS_TRY(comparison(f, " != ", v));
    }
  } else if (name == "in" || name == "notIn") {
    const auto* list = v.if_array();
    if (list == nullptr) {
      return Error(name == "in" ? "'in' requires an array" : "'notIn' requires an array");
    }
    if (list->empty()) {
      if (name == "in") sql.append("FALSE");
      return Ok();
    }
    KS_TRY(checkElements(f, *list));
    // The list is one array parameter whose element type the server takes
    // from the column; NULL elements behave as in an IN list (never equal,
    // and a NULL makes NOT IN unknown, so false, for every row).
    column(f);
    sql.append(name == "in" ? " = ANY(" : " <> ALL(");
    ctx.addArrayParam(std::move(boundValue(*ctx.schema, f, v).as_array()));
    sql.push_back(')');
  } else if (name == "lt") {
    KS_TRY(comparison(f, " < ", v));
  } else if (name == "lte") {
    KS_TRY(comparison(f, " <= ", v));
  } else if (name == "gt") {
    KS_TRY(comparison(f, " > ", v));
  } else if (name == "gte") {
    KS_TRY(comparison(f, " >= ", v));
  } else if (name == "contains") {
    like(f, v, true, true, mode);
  } else if (name == "startsWith") {
    like(f, v, false, true, mode);
  } else if (name == "endsWith") {
    like(f, v, true, false, mode);
  } else if (name != "mode") {
    std::string msg = "unknown operator '";
    msg.append(name).append("'");
    return Error(std::move(msg));
  }
  return Ok();
}

}  // namespace

Status compileFilter(BuildContext& ctx, const FilterScope& scope, const bj::value& where) {
  FilterCompiler c{ctx, scope, *scope.model};
  return c.where(where);
}

Status compileWhere(BuildContext& ctx, const schema::Model& m, const bj::value& where) {
  return compileFilter(ctx, FilterScope{&m, &m, std::string(), 0}, where);
}

Status appendCondition(BuildContext& ctx, const schema::Model& m, const bj::value& where,
                       std::string_view keyword) {
  const std::size_t mark = ctx.sql.size();
  ctx.sql.append(keyword);
  const std::size_t start = ctx.sql.size();
  KS_TRY(underArg(compileWhere(ctx, m, where),
                  std::string(keyword == " HAVING " ? "having" : "where")));
  if (ctx.sql.size() == start) ctx.sql.resize(mark);
  return Ok();
}

}  // namespace kestrum::builder::detail
