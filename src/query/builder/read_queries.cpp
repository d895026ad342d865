// Read statements: findMany, findUnique (and findFirst), count.
#include "query/builder/build_context.h"

namespace kestrum::builder {

namespace {

// SELECT <columns> FROM <table> [WHERE] [ORDER BY] [LIMIT] [OFFSET];
// `withTake` false leaves "take" out (findUnique writes its own LIMIT 1).
Status buildSelect(detail::BuildContext& ctx, const schema::Model& m, const bj::object& args,
                   bool withTake) {
  std::string& sql = ctx.sql;
  sql.append("SELECT ");
  detail::appendSelectColumns(sql, m, args);
  sql.append(" FROM ");
  detail::appendTableName(sql, m);
  if (auto it = args.find("where"); it != args.end()) {
    KS_TRY(detail::appendCondition(ctx, m, it->value(), " WHERE "));
  }
  if (auto it = args.find("orderBy"); it != args.end()) {
    detail::appendOrderByClause(sql, m, it->value());
  }
  if (withTake) {
    if (auto it = args.find("take"); it != args.end()) {
      sql.append(" LIMIT ");
      ctx.addParam(detail::limitValue(it->value()));
    }
  }
  if (auto it = args.find("skip"); it != args.end()) {
    sql.append(" OFFSET ");
    ctx.addParam(detail::limitValue(it->value()));
  }
  return Ok();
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
  ctx.sql.append(" LIMIT 1");
  return std::move(ctx).finish("findUnique");
}

Result<BuiltQuery> Builder::BuildCount(std::string_view model, const bj::object& args) const {
  const schema::Model* m = getModel(model);
  if (m == nullptr) return Error(detail::modelNotFound(model));
  detail::BuildContext ctx(numbered_, *schema_);
  ctx.sql.append("SELECT COUNT(*) as count FROM ");
  detail::appendTableName(ctx.sql, *m);
  if (auto it = args.find("where"); it != args.end()) {
    KS_TRY(detail::appendCondition(ctx, *m, it->value(), " WHERE "));
  }
  return std::move(ctx).finish("count");
}

}  // namespace kestrum::builder
