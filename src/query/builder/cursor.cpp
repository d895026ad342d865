// The keyset-pagination statement: the records after a cursor.
//
// A page is cut from a total order, so that no record is skipped or read
// twice however many records share a value: the requested orderBy, then,
// unless it already holds a unique field set, the primary key fields it
// lacks as tie-break. A cursor that names exactly the fields of that order
// (what the engine answers as nextCursor) seeks past its values in that
// order; the seek is by values alone, so it still works when the cursor's
// record is gone. Any other cursor is compared key by key, every key with
// the one operator of the order's direction.
#include <algorithm>

#include "query/builder/build_context.h"

namespace kestrum::builder {

namespace {

bool hasTerm(const std::vector<detail::OrderTerm>& terms, std::string_view key) {
  return std::any_of(terms.begin(), terms.end(),
                     [key](const detail::OrderTerm& t) { return t.key == key; });
}

// Whether `terms` orders by the own column of `f`.
bool hasColumn(const std::vector<detail::OrderTerm>& terms, const schema::Field* f) {
  return std::any_of(terms.begin(), terms.end(), [f](const detail::OrderTerm& t) {
    return t.expr.empty() && t.field == f;
  });
}

// The total order of a cursor page over `m` (see the top of this file). A
// field (or relation path) named twice keeps its first term, the later ones
// change nothing.
// A unique constraint counts only when all its fields are required: NULLs
// are never equal to each other, so a nullable unique column may hold
// many. The key sorts in the direction of the last term (ascending when
// there is none); it is never NULL.
// Errors of parseOrderBy.
Result<std::vector<detail::OrderTerm>> cursorOrder(const Builder& b, const schema::Model& m,
                                                   const bj::object& args) {
  std::vector<detail::OrderTerm> read;
  if (const bj::value* orderBy = args.if_contains("orderBy")) {
    KS_TRY(detail::parseOrderBy(b.schema(), m, *orderBy, read));
    KS_TRY(detail::refuseSearchRank(read));
  }
  std::vector<detail::OrderTerm> terms;
  for (detail::OrderTerm& t : read) {
    if (!hasTerm(terms, t.key)) terms.push_back(std::move(t));
  }
  const std::vector<TableConstraint> keys = b.TableConstraints(m);
  for (const TableConstraint& c : keys) {
    if (c.kind != ConstraintKind::kPrimaryKey && c.kind != ConstraintKind::kUnique) continue;
    const bool total = !c.fields.empty() &&
                       std::all_of(c.fields.begin(), c.fields.end(), [&](const schema::Field* f) {
                         return !f->isOptional && hasColumn(terms, f);
                       });
    if (total) return terms;
  }
  const bool desc = !terms.empty() && terms.back().desc;
  for (const TableConstraint& c : keys) {
    if (c.kind != ConstraintKind::kPrimaryKey) continue;
    for (const schema::Field* f : c.fields) {
      if (!hasColumn(terms, f)) terms.push_back(detail::OrderTerm::Column(*f, desc));
    }
    break;
  }
  return terms;
}

// Whether `cursor` names exactly the fields of `order`, each once.
bool namesOrder(const bj::object& cursor, const std::vector<detail::OrderTerm>& order) {
  if (order.empty() || cursor.size() != order.size()) return false;
  return std::all_of(order.begin(), order.end(), [&](const detail::OrderTerm& t) {
    return cursor.contains(t.key);
  });
}

std::string_view afterOperator(const detail::OrderTerm& t) { return t.desc ? " < " : " > "; }

// Whether any value of term `t` comes after the cursor value `v`: after a
// NULL only when NULLs sort first.
bool hasAfter(const detail::OrderTerm& t, const bj::value& v) { return !v.is_null() || t.nullsFirst(); }

// The cursor value `v` of term `t` bound as a parameter (a count as it
// is).
void bindValue(detail::BuildContext& ctx, const detail::OrderTerm& t, const bj::value& v) {
  ctx.addParam(t.field != nullptr ? detail::boundValue(*ctx.schema, *t.field, v) : v);
}

// The rows whose value of `t` comes after `v` (hasAfter holds): past the
// value, and the NULLs when they sort last and the term may be NULL.
void appendAfter(detail::BuildContext& ctx, const detail::OrderTerm& t, const bj::value& v) {
  std::string& sql = ctx.sql;
  if (v.is_null()) {
    detail::appendOrderValue(sql, t);
    sql.append(" IS NOT NULL");
    return;
  }
  const bool orNull = t.nullable && !t.nullsFirst();
  if (orNull) sql.push_back('(');
  detail::appendOrderValue(sql, t);
  sql.append(afterOperator(t));
  bindValue(ctx, t, v);
  if (orNull) {
    sql.append(" OR ");
    detail::appendOrderValue(sql, t);
    sql.append(" IS NULL)");
  }
}

// The rows whose value of `t` equals `v`, NULL included.
void appendEqual(detail::BuildContext& ctx, const detail::OrderTerm& t, const bj::value& v) {
  detail::appendOrderValue(ctx.sql, t);
  if (v.is_null()) {
    ctx.sql.append(" IS NULL");
    return;
  }
  ctx.sql.append(" = ");
  bindValue(ctx, t, v);
}

// The rows after the cursor in `order`. When every term sorts one way over
// a required column and no value is NULL, this is one row comparison
// ("a" > $1 for one term, ("a", "b") > ($1, $2) for more), which an index
// over the columns serves. Otherwise it is the expanded form, a row being
// after the cursor when it ties on the first i terms and comes after on
// the next one: ("a" > $1 OR ("a" = $2 AND "b" < $3)), with NULLs placed
// as each term sorts them (a row comparison over a NULL is NULL, never
// true). A value is bound once per place it is written.
void appendSeek(detail::BuildContext& ctx, const std::vector<detail::OrderTerm>& order,
                const bj::object& cursor) {
  std::string& sql = ctx.sql;
  const bool rowForm = std::all_of(order.begin(), order.end(), [&](const detail::OrderTerm& t) {
    return t.desc == order.front().desc && !t.nullable && !cursor.at(t.key).is_null();
  });
  if (rowForm && order.size() == 1) {
    appendAfter(ctx, order.front(), cursor.at(order.front().key));
    return;
  }
  if (rowForm) {
    sql.push_back('(');
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i != 0) sql.append(", ");
      detail::appendOrderValue(sql, order[i]);
    }
    sql.append(")").append(afterOperator(order.front())).append("(");
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i != 0) sql.append(", ");
      bindValue(ctx, order[i], cursor.at(order[i].key));
    }
    sql.push_back(')');
    return;
  }
  const auto places = std::count_if(order.begin(), order.end(), [&](const detail::OrderTerm& t) {
    return hasAfter(t, cursor.at(t.key));
  });
  sql.push_back('(');
  bool any = false;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const bj::value& v = cursor.at(order[i].key);
    if (!hasAfter(order[i], v)) continue;
    if (any) sql.append(" OR ");
    any = true;
    const bool group = i != 0 && places > 1;
    if (group) sql.push_back('(');
    for (std::size_t j = 0; j < i; ++j) {
      appendEqual(ctx, order[j], cursor.at(order[j].key));
      sql.append(" AND ");
    }
    appendAfter(ctx, order[i], v);
    if (group) sql.push_back(')');
  }
  if (!any) sql.append("FALSE");  // the cursor holds the last place of the order
  sql.push_back(')');
}

// A cursor the client wrote: "<col> > $k" for every key ("<" when the
// order says DESC anywhere, see extractCursorDirection), joined by AND.
Status appendKeyComparisons(detail::BuildContext& ctx, const schema::Model& m, const bj::object& args,
                            const bj::object& cursor, std::size_t start) {
  std::string& sql = ctx.sql;
  const std::string_view op = extractCursorDirection(args) == "DESC" ? " < " : " > ";
  for (const auto& kv : cursor) {
    const schema::Field* f = detail::findField(m, detail::keyOf(kv));
    if (f == nullptr) {
      std::string msg = "cursor field '";
      msg.append(detail::keyOf(kv)).append("' not found in model '").append(m.name).append("'");
      return Error(std::move(msg));
    }
    if (sql.size() != start) sql.append(" AND ");
    detail::appendColumnName(sql, *f);
    sql.append(op);
    ctx.addParam(detail::boundValue(*ctx.schema, *f, kv.value()));
  }
  return Ok();
}

}  // namespace

std::vector<CursorKey> Builder::CursorOrderKeys(const schema::Model& m,
                                                const bj::object& args) const {
  std::vector<CursorKey> out;
  // An orderBy that cannot be read orders nothing here: the statement's
  // build refuses it.
  Result<std::vector<detail::OrderTerm>> order = cursorOrder(*this, m, args);
  if (!order) return out;
  for (const detail::OrderTerm& t : *order) {
    if (t.expr.empty()) {
      out.push_back(CursorKey{t.key, t.field, ColumnDBName(*t.field)});
    } else {
      out.push_back(CursorKey{t.key, nullptr, t.valueColumn});
    }
  }
  return out;
}

Result<BuiltQuery> Builder::BuildFindManyCursorPaginated(std::string_view model,
                                                         const bj::object& args) const {
  const schema::Model* m = getModel(model);
  if (m == nullptr) return Error(detail::modelNotFound(model));
  std::vector<const schema::Field*> distinct;
  KS_TRY(detail::readDistinct(*m, args, distinct));
  detail::BuildContext ctx(numbered_, *schema_);
  std::string& sql = ctx.sql;
  KS_ASSIGN_OR_RETURN(const std::vector<detail::OrderTerm> order, cursorOrder(*this, *m, args));
  sql.append("SELECT ");
  detail::appendSelectColumns(sql, *schema_, *m, args);
  // The value of every relation term, for the next cursor.
  for (const detail::OrderTerm& t : order) {
    if (!t.valueColumn.empty()) sql.append(", ").append(t.expr);
  }
  sql.append(" FROM ");
  const bj::value* where = args.if_contains("where");
  // With distinct the where is applied in the distinct subquery, and the
  // cursor after it, like take.
  if (!distinct.empty()) {
    KS_ASSIGN_OR_RETURN(const std::string terms,
                        detail::orderTerms(*schema_, *m, args.if_contains("orderBy")));
    KS_TRY(detail::appendDistinctSource(ctx, *m, distinct, where, args.if_contains("orderBy"), terms));
    where = nullptr;
  } else {
    detail::appendRowSource(sql, *schema_, *m, args.if_contains("orderBy"));
  }

  const std::size_t mark = sql.size();
  sql.append(" WHERE ");
  const std::size_t start = sql.size();
  if (where != nullptr) {
    KS_TRY(detail::underArg(detail::compileWhere(ctx, *m, *where), std::string("where")));
  }
  if (auto it = args.find("cursor"); it != args.end()) {
    if (const auto* cursor = it->value().if_object(); cursor != nullptr && !cursor->empty()) {
      if (namesOrder(*cursor, order)) {
        if (sql.size() != start) sql.append(" AND ");
        appendSeek(ctx, order, *cursor);
      } else {
        KS_TRY(appendKeyComparisons(ctx, *m, args, *cursor, start));
      }
    }
  }
  if (sql.size() == start) sql.resize(mark);

  for (std::size_t i = 0; i < order.size(); ++i) {
    sql.append(i == 0 ? " ORDER BY " : ", ");
    detail::appendOrderTerm(sql, order[i]);
  }
  if (auto it = args.find("take"); it != args.end()) {
    sql.append(" LIMIT ");
    ctx.addParam(detail::limitValue(it->value()));
  }
  return std::move(ctx).finish("findManyCursorPaginated");
}

}  // namespace kestrum::builder
