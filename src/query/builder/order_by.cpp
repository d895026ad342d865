// Orderings: the `orderBy` argument read into order terms, and the terms
// written as an ORDER BY clause.
//
// Every entry is checked before anything is written, so that an ordering
// the engine cannot honour is refused instead of being dropped (the rows
// would come back in any order) or left for the database to reject.
#include "common/text.h"
#include "query/builder/build_context.h"

namespace kestrum::builder::detail {

namespace {

std::string fieldText(const schema::Model& m, std::string_view name) {
  std::string s = "field '";
  s.append(name).append("' of model '").append(m.name).append("'");
  return s;
}

// "asc" or "desc" in any letter case; false for anything else.
bool readDirection(const bj::value& v, bool& descending) {
  const auto* s = v.if_string();
  if (s == nullptr) return false;
  const std::string_view text(s->data(), s->size());
  if (EqualFoldAscii(text, "asc")) {
    descending = false;
    return true;
  }
  if (EqualFoldAscii(text, "desc")) {
    descending = true;
    return true;
  }
  return false;
}

Error badDirection(const schema::Model& m, std::string_view name, const bj::value& got,
                   ErrorPath path) {
  std::string msg = "orderBy: invalid direction for ";
  msg.append(fieldText(m, name)).append(": expected \"asc\" or \"desc\", got ");
  msg.append(shownValue(got));
  return InvalidArgument(std::move(msg), std::move(path));
}

// One entry of an orderBy group: `name` and its direction, a plain one or
// {"sort": direction, "nulls": "first" | "last"}. `at` is the entry's
// path ("orderBy", [index,] name).
Status readTerm(const schema::Model& m, std::string_view name, const bj::value& v,
                const ErrorPath& at, std::vector<OrderTerm>& out) {
  if (name == "_searchRank" && findField(m, name) == nullptr) {
    // The text search rank (text_search.cpp); errors at their place in it.
    OrderTerm term;
    auto rank = readSearchRank(m, v, term.desc);
    if (!rank) {
      Error err = std::move(rank).error();
      for (auto step = at.rbegin(); step != at.rend(); ++step) err = std::move(err).atPath(*step);
      return err;
    }
    term.rank = std::move(rank).value();
    out.push_back(std::move(term));
    return Ok();
  }
  const schema::Field* f = findField(m, name);
  if (f == nullptr) {
    std::string msg = "orderBy: field '";
    msg.append(name).append("' not found in model '").append(m.name).append("'");
    return InvalidArgument(std::move(msg), at);
  }
  if (!isScalarField(*f)) {
    return InvalidArgument("orderBy: " + fieldText(m, name) +
                               " is a relation; ordering by a relation is not supported",
                           at);
  }
  OrderTerm term{f, false, NullsPlacement::kDefault};
  const bj::object* sort = v.if_object();
  if (sort == nullptr) {
    if (!readDirection(v, term.desc)) return badDirection(m, name, v, at);
    out.push_back(term);
    return Ok();
  }
  auto keyPath = [&](std::string_view key) {
    ErrorPath p = at;
    p.emplace_back(std::string(key));
    return p;
  };
  for (const auto& kv : *sort) {
    const std::string_view key = keyOf(kv);
    if (key == "sort") {
      if (!readDirection(kv.value(), term.desc)) {
        return badDirection(m, name, kv.value(), keyPath(key));
      }
    } else if (key == "nulls") {
      const auto* s = kv.value().if_string();
      const std::string_view text = s != nullptr ? std::string_view(s->data(), s->size()) : "";
      if (s != nullptr && EqualFoldAscii(text, "first")) {
        term.nulls = NullsPlacement::kFirst;
      } else if (s != nullptr && EqualFoldAscii(text, "last")) {
        term.nulls = NullsPlacement::kLast;
      } else {
        std::string msg = "orderBy: invalid nulls for ";
        msg.append(fieldText(m, name)).append(": expected \"first\" or \"last\", got ");
        msg.append(shownValue(kv.value()));
        return InvalidArgument(std::move(msg), keyPath(key));
      }
    } else {
      std::string msg = "orderBy: unknown key '";
      msg.append(key).append("' for ").append(fieldText(m, name)).append(": expected sort, nulls");
      return InvalidArgument(std::move(msg), keyPath(key));
    }
  }
  if (!sort->contains("sort")) {
    return InvalidArgument("orderBy: " + fieldText(m, name) + " needs a \"sort\" direction", at);
  }
  out.push_back(term);
  return Ok();
}

Status readGroup(const schema::Model& m, const bj::object& group, const ErrorPath& at,
                 std::vector<OrderTerm>& out) {
  for (const auto& kv : group) {
    ErrorPath p = at;
    p.emplace_back(std::string(keyOf(kv)));
    KS_TRY(readTerm(m, keyOf(kv), kv.value(), p, out));
  }
  return Ok();
}

}  // namespace

Status parseOrderBy(const schema::Model& m, const bj::value& orderBy, std::vector<OrderTerm>& out) {
  out.clear();
  const ErrorPath root{std::string("orderBy")};
  if (const auto* group = orderBy.if_object()) return readGroup(m, *group, root, out);
  if (const auto* list = orderBy.if_array()) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto* g = (*list)[i].if_object();
      if (g == nullptr) continue;  // elements that are not objects order nothing
      ErrorPath at = root;
      at.emplace_back(static_cast<int64_t>(i));
      KS_TRY(readGroup(m, *g, at, out));
    }
  }
  return Ok();
}

void appendOrderTerm(std::string& out, const OrderTerm& t) {
  appendColumnName(out, *t.field);
  out.append(t.desc ? " DESC" : " ASC");
  if (t.nulls == NullsPlacement::kFirst) out.append(" NULLS FIRST");
  if (t.nulls == NullsPlacement::kLast) out.append(" NULLS LAST");
}

Status refuseSearchRank(const std::vector<OrderTerm>& terms) {
  for (const auto& t : terms) {
    if (t.rank != nullptr) {
      return InvalidArgument(
          "orderBy: _searchRank is only supported by findMany, findFirst and findUnique "
          "(not with cursor, distinct, in relations or groupBy)",
          ErrorPath{std::string("orderBy")});
    }
  }
  return Ok();
}

Status appendOrderByClause(BuildContext& ctx, const schema::Model& m, const bj::value& orderBy) {
  std::vector<OrderTerm> terms;
  KS_TRY(parseOrderBy(m, orderBy, terms));
  for (std::size_t i = 0; i < terms.size(); ++i) {
    ctx.sql.append(i == 0 ? " ORDER BY " : ", ");
    if (terms[i].rank == nullptr) {
      appendOrderTerm(ctx.sql, terms[i]);
      continue;
    }
    appendSearchRank(ctx, *terms[i].rank);
    ctx.sql.append(terms[i].desc ? " DESC" : " ASC");
  }
  return Ok();
}

Status appendOrderByClause(std::string& out, const schema::Model& m, const bj::value& orderBy,
                           std::vector<const schema::Field*>* fields) {
  std::vector<OrderTerm> terms;
  KS_TRY(parseOrderBy(m, orderBy, terms));
  KS_TRY(refuseSearchRank(terms));
  for (std::size_t i = 0; i < terms.size(); ++i) {
    out.append(i == 0 ? " ORDER BY " : ", ");
    appendOrderTerm(out, terms[i]);
    if (fields != nullptr) fields->push_back(terms[i].field);
  }
  return Ok();
}

Result<std::string> orderTerms(const schema::Model& m, const bj::value* orderBy) {
  std::string out;
  if (orderBy == nullptr) return out;
  KS_TRY(appendOrderByClause(out, m, *orderBy));  // refuses _searchRank
  constexpr std::string_view kKeyword = " ORDER BY ";
  return out.empty() ? out : out.substr(kKeyword.size());
}

}  // namespace kestrum::builder::detail
