// Orderings: the `orderBy` argument read into order terms, and the terms
// written as an ORDER BY clause.
//
// Every entry is checked before anything is written, so that an ordering
// the engine cannot honour is refused instead of being dropped (the rows
// would come back in any order) or left for the database to reject.
//
// An entry names a field of the model, or a relation of it:
//
//   {"title": "asc"}                    the column
//   {"author": {"name": "asc"}}         a field of the related record, to
//                                       any depth of to-one relations
//   {"posts": {"_count": "desc"}}       the number of related records of a
//                                       to-many relation
//
// A relation term is a value that the rows of the statement's own model
// gain in a row source of their own (appendRowSource): the model's table
// LEFT JOINed to the related tables, each value under a column of its own,
// aliased by the table's name so that the rest of the statement (columns,
// filters, cursor seeks) reads it as the table:
//
//   (SELECT "post".*, "o1_1"."name" AS "__kestrum_o1" FROM "post"
//     LEFT JOIN "user" AS "o1_1" ON "o1_1"."id" = "post"."author_id") AS "post"
//   ... ORDER BY "__kestrum_o1" ASC
//
// A count joins the counts of all related records grouped by their key,
// COALESCE(.., 0) for a row with none:
//
//   LEFT JOIN (SELECT "author_id", COUNT(*) AS "__kestrum_n" FROM "post"
//     GROUP BY "author_id") AS "o1_1" ON "o1_1"."author_id" = "user"."id"
//
// A row without the related record keeps its place (NULL, or a count of
// 0): a LEFT JOIN never drops a row, and as a relation's references name
// the related model's key, never repeats one. Deeper relations join one
// table per step ("o<term>_1", "o<term>_2", ...). The planner flattens the
// source, so that the joins can be hashed instead of looked up row by row.
#include <algorithm>

#include "common/text.h"
#include "query/builder/build_context.h"

namespace kestrum::builder::detail {

namespace {

std::string fieldText(const schema::Model& m, std::string_view name) {
  std::string s = "field '";
  s.append(name).append("' of model '").append(m.name).append("'");
  return s;
}

std::string relationText(const schema::Model& m, const schema::Field& f) {
  std::string s = "relation '";
  s.append(f.name).append("' of model '").append(m.name).append("'");
  return s;
}

ErrorPath under(const ErrorPath& at, std::string_view key) {
  ErrorPath p = at;
  p.emplace_back(std::string(key));
  return p;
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

Error badDirection(std::string_view what, const bj::value& got, ErrorPath path) {
  std::string msg = "orderBy: invalid direction for ";
  msg.append(what).append(": expected \"asc\" or \"desc\", got ");
  msg.append(shownValue(got));
  return InvalidArgument(std::move(msg), std::move(path));
}

// The direction of one term into `term`: a plain one or {"sort":
// direction, "nulls": "first" | "last"}. `what` names the term in errors
// ("field 'x' of model 'M'"); `at` is the entry's path.
Status readSort(std::string_view what, const bj::value& v, const ErrorPath& at, OrderTerm& term) {
  const bj::object* sort = v.if_object();
  if (sort == nullptr) {
    if (!readDirection(v, term.desc)) return badDirection(what, v, at);
    return Ok();
  }
  for (const auto& kv : *sort) {
    const std::string_view key = keyOf(kv);
    if (key == "sort") {
      if (!readDirection(kv.value(), term.desc)) return badDirection(what, kv.value(), under(at, key));
    } else if (key == "nulls") {
      const auto* s = kv.value().if_string();
      const std::string_view text = s != nullptr ? std::string_view(s->data(), s->size()) : "";
      if (s != nullptr && EqualFoldAscii(text, "first")) {
        term.nulls = NullsPlacement::kFirst;
      } else if (s != nullptr && EqualFoldAscii(text, "last")) {
        term.nulls = NullsPlacement::kLast;
      } else {
        std::string msg = "orderBy: invalid nulls for ";
        msg.append(what).append(": expected \"first\" or \"last\", got ");
        msg.append(shownValue(kv.value()));
        return InvalidArgument(std::move(msg), under(at, key));
      }
    } else {
      std::string msg = "orderBy: unknown key '";
      msg.append(key).append("' for ").append(what).append(": expected sort, nulls");
      return InvalidArgument(std::move(msg), under(at, key));
    }
  }
  if (!sort->contains("sort")) {
    std::string msg = "orderBy: ";
    msg.append(what).append(" needs a \"sort\" direction");
    return InvalidArgument(std::move(msg), at);
  }
  return Ok();
}

// Where the entries of one orderBy object are read: the statement's own
// model, or a model reached through the to-one relations of `steps`.
// `key` is the cursor key of the steps so far ("author." or ""); `terms`
// counts the relation terms read so far in the whole orderBy (they number
// the aliases, so that two terms never share one).
struct OrderScope {
  const schema::Schema* schema;
  const schema::Model* top;
  const schema::Model* model;
  OrderSource source;
  std::vector<RelationJoin> steps;
  std::string key;
  int* terms;
};

// The quoted alias of step `depth` (1 for the first) of relation term
// `term`: "o<term>_<depth>", with underscores added while it would be
// the statement's own table name.
std::string aliasAt(const OrderScope& scope, int term, std::size_t depth) {
  std::string alias = "o" + std::to_string(term) + "_" + std::to_string(depth);
  const std::string top = TableDBName(*scope.top);
  while (alias == top) alias.push_back('_');
  return Quote(alias);
}

// " ON <alias>.<k> = <prev>.<k'> [AND ...]": a related record of the row
// named `prev`.
void appendOn(std::string& out, const RelationJoin& join, const std::string& alias,
              const std::string& prev) {
  out.append(" ON ");
  for (std::size_t i = 0; i < join.keys.size(); ++i) {
    if (i != 0) out.append(" AND ");
    out.append(alias).push_back('.');
    appendColumnName(out, *join.keys[i].first);
    out.append(" = ").append(prev).push_back('.');
    appendColumnName(out, *join.keys[i].second);
  }
}

// A new relation term of `scope`: its number, its value column, and the
// LEFT JOINs of the scope's steps into term.joins; returns the alias of
// the last step (the statement's table name without steps).
std::string startRelationTerm(const OrderScope& scope, OrderTerm& term, int& number) {
  number = ++*scope.terms;
  term.valueColumn = "__kestrum_o" + std::to_string(number);
  term.expr = Quote(term.valueColumn);
  std::string prev = TableName(*scope.top);
  for (std::size_t d = 0; d < scope.steps.size(); ++d) {
    const std::string alias = aliasAt(scope, number, d + 1);
    term.joins.append(" LEFT JOIN ");
    appendTableName(term.joins, *scope.steps[d].target);
    term.joins.append(" AS ").append(alias);
    appendOn(term.joins, scope.steps[d], alias, prev);
    prev = alias;
  }
  return prev;
}

Status readGroup(const OrderScope& scope, const bj::object& group, const ErrorPath& at,
                 std::vector<OrderTerm>& out);

// `_count` of to-many relation `f`: {"_count": direction} and nothing else.
Status readCount(const OrderScope& scope, const schema::Field& f, const RelationJoin& join,
                 const bj::object& entries, const ErrorPath& at, std::vector<OrderTerm>& out) {
  if (entries.size() != 1 || !entries.contains("_count")) {
    std::string msg = "orderBy: ";
    msg.append(relationText(*scope.model, f)).append(" is a list of records; order by its ");
    msg.append("_count ({\"_count\": \"asc\" | \"desc\"})");
    for (const auto& kv : entries) {
      if (keyOf(kv) == "_count") continue;
      msg.append(", got '").append(keyOf(kv)).append("'");
      return InvalidArgument(std::move(msg), under(at, keyOf(kv)));
    }
    return InvalidArgument(std::move(msg), at);
  }
  OrderTerm term;
  const std::string what = "_count of " + relationText(*scope.model, f);
  KS_TRY(readSort(what, entries.at("_count"), under(at, "_count"), term));
  int number = 0;
  const std::string prev = startRelationTerm(scope, term, number);
  // The counts of every parent at once, joined: a row without related
  // records (or past a missing record) has none, so 0.
  const std::string alias = aliasAt(scope, number, scope.steps.size() + 1);
  std::string keys;
  for (std::size_t i = 0; i < join.keys.size(); ++i) {
    if (i != 0) keys.append(", ");
    appendColumnName(keys, *join.keys[i].first);
  }
  term.joins.append(" LEFT JOIN (SELECT ").append(keys).append(", COUNT(*) AS \"__kestrum_n\" FROM ");
  // A many-to-many relation counts the row's pairs in its join table.
  appendTableName(term.joins, join.through != nullptr ? *join.through : *join.target);
  term.joins.append(" GROUP BY ").append(keys).append(") AS ").append(alias);
  appendOn(term.joins, join, alias, prev);
  term.value = "COALESCE(" + alias + ".\"__kestrum_n\", 0)";
  term.key = scope.key + f.name + "._count";
  out.push_back(std::move(term));
  return Ok();
}

// An entry naming relation field `f`: an object of the related model's
// entries for a to-one relation, {"_count": direction} for a to-many one.
Status readRelation(const OrderScope& scope, const schema::Field& f, const bj::value& v,
                    const ErrorPath& at, std::vector<OrderTerm>& out) {
  Result<RelationJoin> join = relationJoin(*scope.schema, *scope.model, f);
  if (!join) {
    return InvalidArgument("orderBy: " + relationText(*scope.model, f) + ": " + join.error().message(),
                           at);
  }
  const bj::object* entries = v.if_object();
  if (entries == nullptr) {
    std::string msg = "orderBy: ";
    msg.append(relationText(*scope.model, f));
    if (f.isList) {
      msg.append(" is a list of records; order by its _count ({\"_count\": \"asc\" | \"desc\"})");
    } else {
      msg.append(" takes an object naming fields of model '").append(join->target->name);
      msg.append("' ({\"field\": \"asc\" | \"desc\"})");
    }
    msg.append(", got ").append(shownValue(v));
    return InvalidArgument(std::move(msg), at);
  }
  if (f.isList) return readCount(scope, f, *join, *entries, at, out);
  if (entries->contains("_count")) {
    std::string msg = "orderBy: _count applies to a list of records; ";
    msg.append(relationText(*scope.model, f)).append(" is one record");
    return InvalidArgument(std::move(msg), under(at, "_count"));
  }
  OrderScope inner = scope;
  inner.model = join->target;
  inner.steps.push_back(*join);
  inner.key = scope.key + f.name + ".";
  return readGroup(inner, *entries, at, out);
}

// {"_sum": {"views": direction, ...}} in a groupBy orderBy: SUM("views");
// `_count` also takes "_all" for COUNT(*).
Status readAggregate(const OrderScope& scope, const AggregateKey& agg, const bj::value& v,
                     const ErrorPath& at, std::vector<OrderTerm>& out) {
  const bj::object* fields = v.if_object();
  if (fields == nullptr) {
    std::string msg = "orderBy: ";
    msg.append(agg.key).append(" takes an object of field names and directions, got ");
    msg.append(shownValue(v));
    return InvalidArgument(std::move(msg), at);
  }
  for (const auto& kv : *fields) {
    const std::string_view name = keyOf(kv);
    const ErrorPath p = under(at, name);
    OrderTerm term;
    term.key = std::string(agg.key) + "." + std::string(name);
    if (agg.key == "_count" && name == "_all") {
      KS_TRY(readSort("_count._all", kv.value(), p, term));
      term.expr = "COUNT(*)";
      out.push_back(std::move(term));
      continue;
    }
    const schema::Field* f = findField(*scope.model, name);
    if (Status st = checkAggregateField(*scope.model, agg, name, f, p); !st) {
      Error e = std::move(st).error();
      return InvalidArgument("orderBy: " + e.message(), p);
    }
    KS_TRY(readSort(std::string(agg.key) + " of " + fieldText(*scope.model, name), kv.value(), p, term));
    term.field = f;
    term.expr.append(agg.function).push_back('(');
    appendColumnName(term.expr, *f);
    term.expr.push_back(')');
    out.push_back(std::move(term));
  }
  return Ok();
}

// One entry of an orderBy object: `name` and what it orders by. `at` is
// the entry's path ("orderBy", [index,] name[, ...]).
Status readEntry(const OrderScope& scope, std::string_view name, const bj::value& v,
                 const ErrorPath& at, std::vector<OrderTerm>& out) {
  if (scope.source == OrderSource::kGroups && scope.steps.empty()) {
    for (const AggregateKey& agg : kAggregates) {
      if (agg.key == name) return readAggregate(scope, agg, v, at, out);
    }
  }
  if (name == "_searchRank" && scope.steps.empty() && scope.source == OrderSource::kRows &&
      findField(*scope.model, name) == nullptr) {
    // The text search rank (text_search.cpp); errors at their place in it.
    OrderTerm term;
    auto rank = readSearchRank(*scope.model, v, term.desc);
    if (!rank) {
      Error err = std::move(rank).error();
      for (auto step = at.rbegin(); step != at.rend(); ++step) err = std::move(err).atPath(*step);
      return err;
    }
    term.rank = std::move(rank).value();
    term.key = "_searchRank";
    out.push_back(std::move(term));
    return Ok();
  }
  const schema::Field* f = findField(*scope.model, name);
  if (f == nullptr) {
    std::string msg = "orderBy: field '";
    msg.append(name).append("' not found in model '").append(scope.model->name).append("'");
    return InvalidArgument(std::move(msg), at);
  }
  if (f->type.isModel && scope.source == OrderSource::kRows) return readRelation(scope, *f, v, at, out);
  if (!isScalarField(*f)) {
    return InvalidArgument("orderBy: " + fieldText(*scope.model, name) +
                               " is a relation; ordering by a relation is not supported",
                           at);
  }
  OrderTerm term;
  term.field = f;
  KS_TRY(readSort(fieldText(*scope.model, name), v, at, term));
  term.key = scope.key + f->name;
  if (scope.steps.empty() && mappedEnum(*scope.schema, *f) != nullptr) {
    appendTableName(term.table, *scope.model);
  }
  if (!scope.steps.empty()) {
    int number = 0;
    term.value = startRelationTerm(scope, term, number) + ".";
    appendColumnName(term.value, *f);
  }
  term.nullable = f->isOptional || !scope.steps.empty();
  out.push_back(std::move(term));
  return Ok();
}

Status readGroup(const OrderScope& scope, const bj::object& group, const ErrorPath& at,
                 std::vector<OrderTerm>& out) {
  for (const auto& kv : group) {
    KS_TRY(readEntry(scope, keyOf(kv), kv.value(), under(at, keyOf(kv)), out));
  }
  return Ok();
}

}  // namespace

void appendRowSource(std::string& out, const schema::Schema& s, const schema::Model& m,
                     const bj::value* orderBy) {
  std::vector<OrderTerm> terms;
  if (orderBy != nullptr && !parseOrderBy(s, m, *orderBy, terms)) terms.clear();
  const bool joined = std::any_of(terms.begin(), terms.end(),
                                  [](const OrderTerm& t) { return !t.valueColumn.empty(); });
  if (!joined) {
    appendTableName(out, m);
    return;
  }
  out.append("(SELECT ");
  appendTableName(out, m);
  out.append(".*");
  for (const OrderTerm& t : terms) {
    if (t.valueColumn.empty()) continue;
    out.append(", ").append(t.value).append(" AS ").append(t.expr);
  }
  out.append(" FROM ");
  appendTableName(out, m);
  for (const OrderTerm& t : terms) out.append(t.joins);
  out.append(") AS ");
  appendTableName(out, m);
}

OrderTerm OrderTerm::Column(const schema::Field& f, bool desc) {
  OrderTerm t;
  t.field = &f;
  t.desc = desc;
  t.key = f.name;
  t.nullable = f.isOptional;
  return t;
}

Status parseOrderBy(const schema::Schema& s, const schema::Model& m, const bj::value& orderBy,
                    std::vector<OrderTerm>& out, OrderSource source) {
  out.clear();
  int terms = 0;
  const OrderScope scope{&s, &m, &m, source, {}, {}, &terms};
  const ErrorPath root{std::string("orderBy")};
  if (const auto* group = orderBy.if_object()) return readGroup(scope, *group, root, out);
  if (const auto* list = orderBy.if_array()) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto* g = (*list)[i].if_object();
      if (g == nullptr) continue;  // elements that are not objects order nothing
      ErrorPath at = root;
      at.emplace_back(static_cast<int64_t>(i));
      KS_TRY(readGroup(scope, *g, at, out));
    }
  }
  return Ok();
}

void appendOrderValue(std::string& out, const OrderTerm& t) {
  if (t.expr.empty()) {
    if (!t.table.empty()) out.append(t.table).push_back('.');
    appendColumnName(out, *t.field);
  } else {
    out.append(t.expr);
  }
}

void appendOrderTerm(std::string& out, const OrderTerm& t) {
  appendOrderValue(out, t);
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
  KS_TRY(parseOrderBy(*ctx.schema, m, orderBy, terms));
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

Status appendOrderByClause(std::string& out, const schema::Schema& s, const schema::Model& m,
                           const bj::value& orderBy, std::vector<const schema::Field*>* fields,
                           OrderSource source) {
  std::vector<OrderTerm> terms;
  KS_TRY(parseOrderBy(s, m, orderBy, terms, source));
  KS_TRY(refuseSearchRank(terms));
  for (std::size_t i = 0; i < terms.size(); ++i) {
    out.append(i == 0 ? " ORDER BY " : ", ");
    appendOrderTerm(out, terms[i]);
    if (fields != nullptr && terms[i].expr.empty()) fields->push_back(terms[i].field);
  }
  return Ok();
}

Result<std::string> orderTerms(const schema::Schema& s, const schema::Model& m,
                               const bj::value* orderBy) {
  std::string out;
  if (orderBy == nullptr) return out;
  KS_TRY(appendOrderByClause(out, s, m, *orderBy));  // refuses _searchRank
  constexpr std::string_view kKeyword = " ORDER BY ";
  return out.empty() ? out : out.substr(kKeyword.size());
}

}  // namespace kestrum::builder::detail
