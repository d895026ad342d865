// The keyset-pagination statement: the records after a cursor.
#include "query/builder/build_context.h"

namespace kestrum::builder {

Result<BuiltQuery> Builder::BuildFindManyCursorPaginated(std::string_view model,
                                                         const bj::object& args) const {
  const schema::Model* m = getModel(model);
  if (m == nullptr) return Error(detail::modelNotFound(model));
  std::vector<const schema::Field*> distinct;
  KS_TRY(detail::readDistinct(*m, args, distinct));
  detail::BuildContext ctx(numbered_, *schema_);
  std::string& sql = ctx.sql;
  sql.append("SELECT ");
  detail::appendSelectColumns(sql, *m, args);
  sql.append(" FROM ");
  const bj::value* where = args.if_contains("where");
  // With distinct the where is applied in the distinct subquery, and the
  // cursor after it, like take.
  if (!distinct.empty()) {
    KS_ASSIGN_OR_RETURN(const std::string order, detail::orderTerms(*m, args.if_contains("orderBy")));
    KS_TRY(detail::appendDistinctSource(ctx, *m, distinct, where, order));
    where = nullptr;
  } else {
    detail::appendTableName(sql, *m);
  }

  const std::size_t mark = sql.size();
  sql.append(" WHERE ");
  const std::size_t start = sql.size();
  if (where != nullptr) {
    KS_TRY(detail::underArg(detail::compileWhere(ctx, *m, *where), std::string("where")));
  }
  if (auto it = args.find("cursor"); it != args.end()) {
    if (const auto* cursor = it->value().if_object(); cursor != nullptr && !cursor->empty()) {
      const std::string_view op = extractCursorDirection(args) == "DESC" ? " < " : " > ";
      for (const auto& kv : *cursor) {
        const schema::Field* f = detail::findField(*m, detail::keyOf(kv));
        if (f == nullptr) {
          std::string msg = "cursor field '";
          msg.append(detail::keyOf(kv)).append("' not found in model '").append(m->name).append("'");
          return Error(std::move(msg));
        }
        if (sql.size() != start) sql.append(" AND ");
        detail::appendColumnName(sql, *f);
        sql.append(op);
        ctx.addParam(detail::boundValue(*f, kv.value()));
      }
    }
  }
  if (sql.size() == start) sql.resize(mark);

  if (auto it = args.find("orderBy"); it != args.end()) {
    KS_TRY(detail::appendOrderByClause(sql, *m, it->value()));
  }
  if (auto it = args.find("take"); it != args.end()) {
    sql.append(" LIMIT ");
    ctx.addParam(detail::limitValue(it->value()));
  }
  return std::move(ctx).finish("findManyCursorPaginated");
}

}  // namespace kestrum::builder
