// Batched statements that load related records for many parents at once.
#include "query/builder/build_context.h"

namespace kestrum::builder {

namespace {

struct RelationSpec {
  std::string_view fieldMessage;  // "FK field" or "reference field"
  bool withTakeSkip;
};

Result<BuiltQuery> buildRelation(const Builder& b, bool numbered, std::string_view targetModel,
                                 std::string_view keyField, const bj::array& parentValues,
                                 const bj::object& nestedArgs, const RelationSpec& spec) {
  const schema::Model* m = b.getModel(targetModel);
  if (m == nullptr) {
    std::string msg = "relation target model '";
    msg.append(targetModel).append("' not found");
    return Error(std::move(msg));
  }
  const schema::Field* key = detail::findField(*m, keyField);
  if (key == nullptr) {
    std::string msg(spec.fieldMessage);
    msg.append(" '").append(keyField).append("' not found in model '").append(targetModel).append("'");
    return Error(std::move(msg));
  }

  detail::BuildContext ctx(numbered, b.schema());
  std::string& sql = ctx.sql;
  const std::string keyColumn = ColumnName(*key);
  std::vector<const schema::Field*> columns;
  detail::selectedFields(*m, nestedArgs, columns);
  // The key column is always fetched, so that the loader can match the
  // related rows to their parents.
  bool hasKey = false;
  for (const schema::Field* f : columns) {
    if (f == key || ColumnName(*f) == keyColumn) {
      hasKey = true;
      break;
    }
  }
  sql.append("SELECT ");
  if (!hasKey) sql.append(keyColumn).append(", ");
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i != 0) sql.append(", ");
    detail::appendColumnName(sql, *columns[i]);
  }
  sql.append(" FROM ");
  detail::appendTableName(sql, *m);
  sql.append(" WHERE ");
  if (parentValues.empty()) {
    sql.append("FALSE");  // an empty IN list is not SQL; no parent, no row
  } else {
    // All parent keys in one array parameter typed by the key column: any
    // number of parents, one statement text.
    sql.append(keyColumn).append(" = ANY(");
    ctx.addArrayParam(bj::array(parentValues));
    sql.push_back(')');
  }
  if (auto it = nestedArgs.find("where"); it != nestedArgs.end()) {
    KS_TRY(detail::appendCondition(ctx, *m, it->value(), " AND "));
  }
  if (auto it = nestedArgs.find("orderBy"); it != nestedArgs.end()) {
    detail::appendOrderByClause(sql, *m, it->value());
  }
  if (spec.withTakeSkip) {
    if (auto it = nestedArgs.find("take"); it != nestedArgs.end()) {
      sql.append(" LIMIT ");
      ctx.addParam(detail::limitValue(it->value()));
    }
    if (auto it = nestedArgs.find("skip"); it != nestedArgs.end()) {
      sql.append(" OFFSET ");
      ctx.addParam(detail::limitValue(it->value()));
    }
  }
  return std::move(ctx).finish("relationQuery");
}

}  // namespace

Result<BuiltQuery> Builder::BuildRelationQuery(std::string_view targetModel,
                                               std::string_view fkField,
                                               const bj::array& parentIDs,
                                               const bj::object& nestedArgs) const {
  return buildRelation(*this, numbered_, targetModel, fkField, parentIDs, nestedArgs,
                       RelationSpec{"FK field", true});
}

Result<BuiltQuery> Builder::BuildBelongsToQuery(std::string_view targetModel,
                                                std::string_view refField,
                                                const bj::array& parentFKValues,
                                                const bj::object& nestedArgs) const {
  return buildRelation(*this, numbered_, targetModel, refField, parentFKValues, nestedArgs,
                       RelationSpec{"reference field", false});
}

}  // namespace kestrum::builder
