// Aggregate statements: aggregate and groupBy.
#include "query/builder/build_context.h"

namespace kestrum::builder {

namespace detail {

// Builds the SQL of aggregate and groupBy statements by appending to one text from left to right.
// Both builders resolve the model first, then `appendAggregates` walks the known aggregate keys
// and passes each object form to `appendFieldAggregates`, which has every requested field checked
// here before writing it. A single `any` flag travels through these calls so that commas fall only
// between parts. Filters bind their values as they are written, so the clause order also fixes the
// placeholder order. On an error the local build context is dropped together with its partial
// text.
Status checkAggregateField(const schema::Model& m, const AggregateKey& agg, std::string_view name,
                           const schema::Field* f, ErrorPath at) {
  // The message grows alongside the checks, so each failure only adds its own ending to the shared
  // start, and a field that passes discards it.
  std::string msg(agg.key);
  msg.append(": field '").append(name);
  if (f == nullptr) {
    msg.append("' not found in model '").append(m.name).append("'");
    return InvalidArgument(std::move(msg), std::move(at));
  }
  msg.append("' of model '").append(m.name).append("'");
  if (!isScalarField(*f)) {
    msg.append(" is a relation");
    return InvalidArgument(std::move(msg), std::move(at));
  }
  const std::string& type = f->type.name;
  if (agg.key == "_sum" || agg.key == "_avg") {
    // Types are compared by name, so enums are excluded explicitly: an enum that happened to be
    // called Decimal would otherwise count as a number.
    const bool number = !f->type.isEnum && (type == "Int" || type == "BigInt" || type == "Float" ||
                                            type == "Decimal");
    if (number && !f->isList) return Ok();
    msg.append(" is ").append(type).append(f->isList ? "[]" : "").append("; ").append(agg.key);
    msg.append(" takes a number field (Int, BigInt, Float, Decimal)");
    return InvalidArgument(std::move(msg), std::move(at));
  }
  if (agg.key == "_min" || agg.key == "_max") {
    // Lists and enums pass whatever their type name: Boolean is refused, while Boolean[] is
    // accepted.
    const bool unordered =
        !f->type.isEnum && !f->isList && (type == "Boolean" || type == "Json" || type == "Bytes");
    if (!unordered) return Ok();
    msg.append(" is ").append(type).append("; ").append(agg.key);
    msg.append(" takes a field whose values order");
    return InvalidArgument(std::move(msg), std::move(at));
  }
  return Ok();
}

}  // namespace detail

namespace {

using detail::AggregateKey;
using detail::kAggregates;

void separate(std::string& sql, bool& any) {
  if (any) sql.append(", ");
  any = true;
}

// One part per entry of `fields` that is true: FUNC("col") as
// "_key_field"; a field the aggregate cannot take is refused
// (detail::checkAggregateField, at [key, field]). The alias carries the
// schema name and is quoted like any identifier. The smallest or largest
// value of an enum field whose members have labels is the label's (in the
// order filters and orderBy use), answered by its member's name.
Status appendFieldAggregates(std::string& sql, const schema::Schema& s, const schema::Model& m,
                             const AggregateKey& agg, const bj::object& fields, bool& any) {
  for (const auto& kv : fields) {
    // Anything but a literal true is passed over before the name is looked up, so {"nope": false}
    // is no error while {"nope": true} is.
    const auto* b = kv.value().if_bool();
    if (b == nullptr || !*b) continue;
    const std::string_view name = detail::keyOf(kv);
    // `_count: {_all: true}` names no column: the statement's own count
    // (aggregate's default) stands for it, as before.
    if (agg.key == "_count" && name == "_all") continue;
    const schema::Field* f = detail::findField(m, name);
    KS_TRY(detail::checkAggregateField(m, agg, name, f, {std::string(agg.key), std::string(name)}));
    separate(sql, any);
    // Built apart from `sql` because `appendNameOf` needs the call as an operand that it repeats
    // inside its CASE expression.
    std::string value(agg.function);
    value.push_back('(');
    detail::appendColumnName(value, *f);
    value.push_back(')');
    // Only these two return one of the field's own values; a count of an enum field is a number
    // and has no label to translate.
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
  return Ok();
}

// The aggregate parts of `args`; `countAllAlias` is what `_count: true`
// is called (nullptr: `_count: true` adds nothing beyond the object form).
Status appendAggregates(std::string& sql, const schema::Schema& s, const schema::Model& m,
                        const bj::object& args, std::string_view countAllAlias, bool& any) {
  // Walking the table rather than `args` fixes the column order: {"_max": ..., "_count": ...}
  // still writes the count first. Keys outside the table are ignored here.
  for (const auto& agg : kAggregates) {
    auto it = args.find(agg.key);
    if (it == args.end()) continue;
    const bj::value& v = it->value();
    // The boolean form exists for `_count` alone; {"_sum": true} matches neither branch and adds
    // nothing.
    if (agg.key == "_count" && v.is_bool() && v.get_bool()) {
      separate(sql, any);
      sql.append("COUNT(*) as \"").append(countAllAlias).push_back('"');
    } else if (const auto* fields = v.if_object()) {
      KS_TRY(appendFieldAggregates(sql, s, m, agg, *fields, any));
    }
  }
  return Ok();
}

}  // namespace

Result<BuiltQuery> Builder::BuildAggregate(std::string_view model, const bj::object& args) const {
  const schema::Model* m = getModel(model);
  if (m == nullptr) return Error(detail::modelNotFound(model));
  detail::BuildContext ctx(numbered_, *schema_);
  std::string& sql = ctx.sql;
  sql.append("SELECT ");
  bool any = false;
  KS_TRY(appendAggregates(sql, *schema_, *m, args, "_count__all", any));
  // Reached for {} or {"_count": {"_all": true}}, where no part was written and the select list
  // would otherwise be empty.
  if (!any) sql.append("COUNT(*) as \"_count__all\"");
  sql.append(" FROM ");
  detail::appendTableName(sql, *m);
  if (auto it = args.find("where"); it != args.end()) {
    KS_TRY(detail::appendCondition(ctx, *m, it->value(), " WHERE "));
  }
  // `finish` moves the text and arguments out, so `sql` must not be used afterwards. It also
  // reports an array that was bound as a single value.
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
    // Unknown names are dropped, so ["status", "nope"] groups by status alone; the call fails only
    // when no name is left.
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
  // Group columns come first and there is at least one, so the select list is never empty and
  // needs no default count.
  for (const schema::Field* f : groupFields) {
    separate(sql, any);
    detail::appendOutputColumn(sql, *schema_, *f);
  }
  KS_TRY(appendAggregates(sql, *schema_, *m, args, "_count", any));
  sql.append(" FROM ");
  detail::appendTableName(sql, *m);
  if (auto it = args.find("where"); it != args.end()) {
    KS_TRY(detail::appendCondition(ctx, *m, it->value(), " WHERE "));
  }
  sql.append(" GROUP BY ");
  for (std::size_t i = 0; i < groupFields.size(); ++i) {
    if (i != 0) sql.append(", ");
    // Groups by the stored column, even where the select list wraps it in a CASE that turns labels
    // into member names; that expression depends only on the grouped column.
    detail::appendColumnName(sql, *groupFields[i]);
  }
  if (auto it = args.find("having"); it != args.end()) {
    // Shares the context with the where filter, so numbering continues: after a where that binds
    // $1, the first having value is $2.
    KS_TRY(detail::appendCondition(ctx, *m, it->value(), " HAVING "));
  }
  if (auto it = args.find("orderBy"); it != args.end()) {
    KS_TRY(detail::appendOrderByClause(sql, *ctx.schema, *m, it->value(), nullptr,
                                             detail::OrderSource::kGroups));
  }
  return std::move(ctx).finish("groupBy");
}

}  // namespace kestrum::builder
