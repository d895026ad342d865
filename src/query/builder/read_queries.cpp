// Read statements: findMany, findUnique (and findFirst), count.
#include "query/builder/build_context.h"

namespace kestrum::builder {

namespace {

// [LIMIT $n] [OFFSET $m] from "take" (when `withTake`) and "skip"; a
// value that is not a number is ignored (detail::checkedLimit).
Status appendLimits(detail::BuildContext& ctx, const bj::object& args, bool withTake) {
  // Each value becomes a parameter at the moment its clause is written, so this has to run after
  // the filter and the ordering have added theirs.
  std::string& sql = ctx.sql;
  if (withTake) {
    if (auto it = args.find("take"); it != args.end()) {
      KS_ASSIGN_OR_RETURN(const std::optional<int64_t> take, detail::checkedLimit("take", it->value()));
      // The keyword is written only once a value is known, so an ignored "take" leaves no dangling
      // LIMIT.
      if (take) {
        sql.append(" LIMIT ");
        ctx.addParam(bj::value(*take));
      }
    }
  }
  if (auto it = args.find("skip"); it != args.end()) {
    KS_ASSIGN_OR_RETURN(const std::optional<int64_t> skip, detail::checkedLimit("skip", it->value()));
    if (skip) {
      sql.append(" OFFSET ");
      ctx.addParam(bj::value(*skip));
    }
  }
  return Ok();
}

// SELECT <columns> FROM <table> [WHERE] [ORDER BY] [LIMIT] [OFFSET];
// `withTake` false leaves "take" out (findUnique writes its own LIMIT 1).
// With "distinct" and an order, the rows come from the distinct subquery
// (detail::appendDistinctSource); without an order, DISTINCT ON keeps any
// one row of each group.
Status buildSelect(detail::BuildContext& ctx, const schema::Model& m, const bj::object& args,
                   bool withTake) {
  std::vector<const schema::Field*> distinct;
  KS_TRY(detail::readDistinct(m, args, distinct));
  std::string& sql = ctx.sql;
  const bj::value* orderBy = args.if_contains("orderBy");
  const bj::value* where = args.if_contains("where");
  if (!distinct.empty()) {
    // Fails on an order by _searchRank, which orderTerms refuses. An orderBy that yields no terms,
    // such as {}, gives an empty string and falls through to the DISTINCT ON form below.
    KS_ASSIGN_OR_RETURN(const std::string order, detail::orderTerms(*ctx.schema, m, orderBy));
    if (!order.empty()) {
      sql.append("SELECT ");
      detail::appendSelectColumns(sql, *ctx.schema, m, args);
      sql.append(" FROM ");
      KS_TRY(detail::appendDistinctSource(ctx, m, distinct, where, orderBy, order));
      // The order is repeated outside because SQL does not promise that a subquery's row order
      // survives. The limits follow it, so they count rows left after duplicates are dropped.
      sql.append(" ORDER BY ").append(order);
      return appendLimits(ctx, args, withTake);
    }
  }
  sql.append("SELECT ");
  if (!distinct.empty()) detail::appendDistinctOn(sql, distinct);
  detail::appendSelectColumns(sql, *ctx.schema, m, args);
  sql.append(" FROM ");
  // Takes orderBy because ordering by a relation needs joined value columns that the ORDER BY
  // below refers to by name. If orderBy is invalid this writes the plain table, and
  // appendOrderByClause then returns the error.
  detail::appendRowSource(sql, *ctx.schema, m, orderBy);
  if (where != nullptr) KS_TRY(detail::appendCondition(ctx, m, *where, " WHERE "));
  if (orderBy != nullptr) KS_TRY(detail::appendOrderByClause(ctx, m, *orderBy));
  return appendLimits(ctx, args, withTake);
}

}  // namespace

Result<BuiltQuery> Builder::BuildFindMany(std::string_view model, const bj::object& args) const {
  const schema::Model* m = getModel(model);
  if (m == nullptr) return Error(detail::modelNotFound(model));
  detail::BuildContext ctx(numbered_, *schema_);
  KS_TRY(buildSelect(ctx, *m, args, true));
  return std::move(ctx).finish("findMany");
}

Result<BuiltQuery> Builder::BuildFindUnique(std::string_view model, const bj::object& args) const {
  const schema::Model* m = getModel(model);
  if (m == nullptr) return Error(detail::modelNotFound(model));
  detail::BuildContext ctx(numbered_, *schema_);
  KS_TRY(buildSelect(ctx, *m, args, false));
  // "skip" may already have written an OFFSET; PostgreSQL accepts LIMIT and OFFSET in either
  // order.
  ctx.sql.append(" LIMIT 1");
  return std::move(ctx).finish("findUnique");
}

// Reads only "distinct" and "where"; ordering and limits in the arguments have no effect on the
// count. With "distinct" it counts the rows of a SELECT DISTINCT subquery: rows with values a, a,
// NULL, NULL count as 2, since DISTINCT treats NULLs as equal and COUNT(*) counts the NULL row
// too.
Result<BuiltQuery> Builder::BuildCount(std::string_view model, const bj::object& args) const {
  const schema::Model* m = getModel(model);
  if (m == nullptr) return Error(detail::modelNotFound(model));
  std::vector<const schema::Field*> distinct;
  KS_TRY(detail::readDistinct(*m, args, distinct));
  detail::BuildContext ctx(numbered_, *schema_);
  std::string& sql = ctx.sql;
  sql.append("SELECT COUNT(*) as count FROM ");
  if (!distinct.empty()) {
    sql.append("(SELECT DISTINCT ");
    for (std::size_t i = 0; i < distinct.size(); ++i) {
      if (i != 0) sql.append(", ");
      detail::appendColumnName(sql, *distinct[i]);
    }
    sql.append(" FROM ");
  }
  detail::appendTableName(sql, *m);
  // Written before the subquery is closed, so rows are filtered before duplicates are dropped and
  // the filter can use columns that are not in the distinct list.
  if (auto it = args.find("where"); it != args.end()) {
    KS_TRY(detail::appendCondition(ctx, *m, it->value(), " WHERE "));
  }
  if (!distinct.empty()) {
    sql.append(") AS ");
    detail::appendTableName(sql, *m);
  }
  return std::move(ctx).finish("count");
}

}  // namespace kestrum::builder
