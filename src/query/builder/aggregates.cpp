// Aggregate statements: aggregate and groupBy.
#include "query/builder/build_context.h"

namespace kestrum::builder {

namespace {

// The aggregate keys, in the order their parts are written, with their SQL
// functions.
struct AggregateKey {
  std::string_view key;
  std::string_view function;
};
constexpr AggregateKey kAggregates[] = {
    {"_count", "COUNT"}, {"_avg", "AVG"}, {"_sum", "SUM"}, {"_min", "MIN"}, {"_max", "MAX"},
};

void separate(std::string& sql, bool& any) {
  if (any) sql.append(", ");
  any = true;
}

// One part per entry of `fields` that is true and names a field:
// FUNC("col") as "_key_field". The alias carries the schema name and is
// quoted like any identifier. The smallest or largest value of an enum
// field whose members have labels is the label's (in the order filters
// and orderBy use), answered by its member's name.
void appendFieldAggregates(std::string& sql, const schema::Schema& s, const schema::Model& m,
                           const AggregateKey& agg, const bj::object& fields, bool& any) {
  for (const auto& kv : fields) {
    const auto* b = kv.value().if_bool();
    if (b == nullptr || !*b) continue;
    const schema::Field* f = detail::findField(m, detail::keyOf(kv));
    if (f == nullptr) continue;
    separate(sql, any);
    std::string value(agg.function);
    value.push_back('(');
    detail::appendColumnName(value, *f);
    value.push_back(')');
    const bool extreme = agg.key == "_min" || agg.key == "_max";
    const schema::Enum* e = extreme ? detail::mappedEnum(s, *f) : nullptr;
    if (e != nullptr) {
      detail::appendNameOf(sql, *e, value);
    } else {
      sql.append(value);
    }
    sql.append(" as \"");
    detail::appendEscapedIdent(sql, agg.key);
    sql.push_back('_');
    detail::appendEscapedIdent(sql, f->name);
    sql.push_back('"');
  }
}

// The aggregate parts of `args`; `countAllAlias` is what `_count: true`
// is called (nullptr: `_count: true` adds nothing beyond the object form).
void appendAggregates(std::string& sql, const schema::Schema& s, const schema::Model& m,
                      const bj::object& args, std::string_view countAllAlias, bool& any) {
  for (const auto& agg : kAggregates) {
    auto it = args.find(agg.key);
    if (it == args.end()) continue;
    const bj::value& v = it->value();
    if (agg.key == "_count" && v.is_bool() && v.get_bool()) {
      separate(sql, any);
      sql.append("COUNT(*) as \"").append(countAllAlias).push_back('"');
    } else if (const auto* fields = v.if_object()) {
      appendFieldAggregates(sql, s, m, agg, *fields, any);
    }
  }
}

}  // namespace

Result<BuiltQuery> Builder::BuildAggregate(std::string_view model, const bj::object& args) const {
  const schema::Model* m = getModel(model);
  if (m == nullptr) return Error(detail::modelNotFound(model));
  detail::BuildContext ctx(numbered_, *schema_);
  std::string& sql = ctx.sql;
  sql.append("SELECT ");
  bool any = false;
  appendAggregates(sql, *schema_, *m, args, "_count__all", any);
  if (!any) sql.append("COUNT(*) as \"_count__all\"");
  sql.append(" FROM ");
  detail::appendTableName(sql, *m);
  if (auto it = args.find("where"); it != args.end()) {
    KS_TRY(detail::appendCondition(ctx, *m, it->value(), " WHERE "));
  }
  return std::move(ctx).finish("aggregate");
}

Result<BuiltQuery> Builder::BuildGroupBy(std::string_view model, const bj::object& args) const {
  const schema::Model* m = getModel(model);
  if (m == nullptr) return Error(detail::modelNotFound(model));
  auto byIt = args.find("by");
  if (byIt == args.end() || !byIt->value().is_array()) {
    return Error("'groupBy' requires a 'by' argument");
  }
  std::vector<const schema::Field*> groupFields;
  for (const auto& e : byIt->value().get_array()) {
    std::string name;
    detail::appendTextForm(name, e);
    if (const schema::Field* f = detail::findField(*m, name)) groupFields.push_back(f);
  }
  if (groupFields.empty()) {
    std::string msg = "'groupBy' by names no field of model '";
    msg.append(m->name).append("'");
    return Error(std::move(msg));
  }

  detail::BuildContext ctx(numbered_, *schema_);
  std::string& sql = ctx.sql;
  sql.append("SELECT ");
  bool any = false;
  for (const schema::Field* f : groupFields) {
    separate(sql, any);
    detail::appendOutputColumn(sql, *schema_, *f);
  }
  appendAggregates(sql, *schema_, *m, args, "_count", any);
  sql.append(" FROM ");
  detail::appendTableName(sql, *m);
  if (auto it = args.find("where"); it != args.end()) {
    KS_TRY(detail::appendCondition(ctx, *m, it->value(), " WHERE "));
  }
  sql.append(" GROUP BY ");
  for (std::size_t i = 0; i < groupFields.size(); ++i) {
    if (i != 0) sql.append(", ");
    detail::appendColumnName(sql, *groupFields[i]);
  }
  if (auto it = args.find("having"); it != args.end()) {
    KS_TRY(detail::appendCondition(ctx, *m, it->value(), " HAVING "));
  }
  if (auto it = args.find("orderBy"); it != args.end()) {
    KS_TRY(detail::appendOrderByClause(sql, *ctx.schema, *m, it->value(), nullptr,
                                             detail::OrderSource::kGroups));
  }
  return std::move(ctx).finish("groupBy");
}

}  // namespace kestrum::builder
