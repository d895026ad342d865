// The keyset-pagination statement: the records after a cursor.
#include "query/builder/build_context.h"

namespace kestrum::builder {

Result<BuiltQuery> Builder::BuildFindManyCursorPaginated(std::string_view model,
                                                         const bj::object& args) const {
  const schema::Model* m = getModel(model);
  if (m == nullptr) return Error(detail::modelNotFound(model));
  detail::BuildContext ctx(numbered_, *schema_);
  std::string& sql = ctx.sql;
  sql.append("SELECT ");
  detail::appendSelectColumns(sql, *m, args);
  sql.append(" FROM ");
  detail::appendTableName(sql, *m);

  const std::size_t mark = sql.size();
  sql.append(" WHERE ");
  const std::size_t start = sql.size();
  if (auto it = args.find("where"); it != args.end()) {
    KS_TRY(detail::compileWhere(ctx, *m, it->value()));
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
    detail::appendOrderByClause(sql, *m, it->value());
  }
  if (auto it = args.find("take"); it != args.end()) {
    sql.append(" LIMIT ");
    ctx.addParam(detail::limitValue(it->value()));
  }
  return std::move(ctx).finish("findManyCursorPaginated");
}

}  // namespace kestrum::builder
