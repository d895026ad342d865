// Distinct reads: one row per distinct combination of the `distinct`
// fields, the first in the requested order.
//
// PostgreSQL's DISTINCT ON keeps the first row of each group in the
// statement's ORDER BY, which must start with the distinct columns. So a
// read with an order picks its rows in a subquery ordered by the distinct
// columns and then the requested order, and the outer statement orders
// them by the requested order alone, with LIMIT, OFFSET and cursor
// conditions applied after the distinct step.
#include "query/builder/build_context.h"

namespace kestrum::builder::detail {

namespace {

Error distinctError(const schema::Model& m, std::string_view name, std::string_view what) {
  std::string msg = "distinct: field '";
  msg.append(name).append("' ").append(what).append(" model '").append(m.name).append("'");
  return Error(std::move(msg));
}

Status addDistinctField(const schema::Model& m, const bj::value& v,
                        std::vector<const schema::Field*>& out) {
  const auto* name = v.if_string();
  if (name == nullptr) return Error("distinct takes a field name or a list of field names");
  const std::string_view n(name->data(), name->size());
  const schema::Field* f = findField(m, n);
  if (f == nullptr) return distinctError(m, n, "not found in");
  if (!isScalarField(*f)) return distinctError(m, n, "is a relation of");
  out.push_back(f);
  return Ok();
}

void appendColumnList(std::string& sql, const std::vector<const schema::Field*>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) sql.append(", ");
    appendColumnName(sql, *fields[i]);
  }
}

}  // namespace

Status readDistinct(const schema::Model& m, const bj::object& args,
                    std::vector<const schema::Field*>& out) {
  out.clear();
  auto it = args.find("distinct");
  if (it == args.end()) return Ok();
  if (const auto* list = it->value().if_array()) {
    for (const auto& v : *list) KS_TRY(addDistinctField(m, v, out));
    return Ok();
  }
  return addDistinctField(m, it->value(), out);
}

void appendDistinctOn(std::string& sql, const std::vector<const schema::Field*>& distinct) {
  sql.append("DISTINCT ON (");
  appendColumnList(sql, distinct);
  sql.append(") ");
}

Status appendDistinctSource(BuildContext& ctx, const schema::Model& m,
                            const std::vector<const schema::Field*>& distinct,
                            const bj::value* where, const bj::value* orderBy,
                            std::string_view orderTerms) {
  std::string& sql = ctx.sql;
  sql.append("(SELECT ");
  appendDistinctOn(sql, distinct);
  sql.append("* FROM ");
  appendRowSource(sql, *ctx.schema, m, orderBy);
  if (where != nullptr) KS_TRY(appendCondition(ctx, m, *where, " WHERE "));
  sql.append(" ORDER BY ");
  appendColumnList(sql, distinct);
  if (!orderTerms.empty()) sql.append(", ").append(orderTerms);
  sql.append(") AS ");
  appendTableName(sql, m);
  return Ok();
}

}  // namespace kestrum::builder::detail
