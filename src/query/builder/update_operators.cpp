// The value side of one assignment in an update: a plain value, or an
// operator object that sets the field or changes a number in place.
//
// `{increment: n}` becomes "<col>" = <table>."<col>" + $k, computed by the
// server from the row's current value, so concurrent updates never lose one
// another's change. The column is qualified by its table because the update
// of an upsert also sees the row proposed for insertion (EXCLUDED), under
// the same column names.
#include <cmath>

#include "query/builder/build_context.h"

namespace kestrum::builder::detail {

namespace {

struct NumberOperator {
  std::string_view name;
  std::string_view sqlOp;  // empty for set
};
constexpr NumberOperator kOperators[] = {
    {"set", ""},       {"increment", " + "}, {"decrement", " - "},
    {"multiply", " * "}, {"divide", " / "},
};

bool isNumberType(const schema::Field& f) {
  const std::string& t = f.type.name;
  return f.type.isScalar && (t == "Int" || t == "BigInt" || t == "Float" || t == "Decimal");
}

bool isWholeNumberType(const schema::Field& f) {
  return f.type.name == "Int" || f.type.name == "BigInt";
}

// Whether `v` is a JSON number that a column of `f`'s type takes as is: any
// number for Float and Decimal, a whole one for Int and BigInt.
bool fitsNumber(const schema::Field& f, const bj::value& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  if (!v.is_double()) return false;
  const double d = v.get_double();
  if (!std::isfinite(d)) return false;
  return !isWholeNumberType(f) || std::trunc(d) == d;
}

Error fieldError(const schema::Model& m, const schema::Field& f, std::string_view what) {
  std::string msg = "field '";
  msg.append(f.name).append("' of model '").append(m.name).append("': ").append(what);
  return Error(std::move(msg));
}

}  // namespace

Status appendAssignedValue(BuildContext& ctx, const schema::Model& m, const schema::Field& f,
                           const bj::value& v) {
  const bj::object* ops = v.if_object();
  // A Json field takes an object as its value; list fields have their own
  // update forms.
  if (ops == nullptr || f.type.name == "Json" || f.isList) {
    ctx.addParam(boundValue(*ctx.schema, f, v));
    return Ok();
  }
  if (ops->size() != 1) {
    return fieldError(m, f,
                      "an update object takes exactly one of set, increment, decrement, multiply, "
                      "divide");
  }
  const auto& kv = *ops->begin();
  const std::string_view name = keyOf(kv);
  const NumberOperator* op = nullptr;
  for (const auto& candidate : kOperators) {
    if (candidate.name == name) op = &candidate;
  }
  if (op == nullptr) {
    std::string what = "unknown update operator '";
    what.append(name).append("'");
    return fieldError(m, f, what);
  }
  if (op->sqlOp.empty()) {
    ctx.addParam(boundValue(*ctx.schema, f, kv.value()));
    return Ok();
  }
  if (!isNumberType(f)) {
    std::string what = "'";
    what.append(name).append("' applies only to Int, BigInt, Float and Decimal fields");
    return fieldError(m, f, what);
  }
  if (!fitsNumber(f, kv.value())) {
    std::string what = "'";
    what.append(name).append(isWholeNumberType(f) ? "' needs a whole number" : "' needs a number");
    return fieldError(m, f, what);
  }
  appendTableName(ctx.sql, m);
  ctx.sql.push_back('.');
  appendColumnName(ctx.sql, f);
  ctx.sql.append(op->sqlOp);
  ctx.addParam(kv.value());
  return Ok();
}

}  // namespace kestrum::builder::detail
