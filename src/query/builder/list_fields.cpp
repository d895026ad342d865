// Filters on and updates of list fields (`tags String[]`), whose columns
// are arrays of the element type: the list is always one array parameter.
#include "query/builder/build_context.h"

namespace kestrum::builder::detail {

namespace {

// `v` as a list: itself when it is one, else the list of it.
bj::array listOf(const bj::value& v) {
  if (const bj::array* a = v.if_array()) return *a;
  return bj::array{v};
}

// The array parameter of list `v` for field `f`, cast to the column's type
// (functions and operators over arrays take no type from an untyped one).
void addList(BuildContext& ctx, const schema::Field& f, const bj::value& v) {
  bj::value list = boundValue(*ctx.schema, f, bj::value(listOf(v)));
  ctx.addArrayParam(std::move(list.as_array()));
  ctx.sql.append("::");
  ctx.sql.append(ColumnType(f));
}

}  // namespace

void bindFieldValue(BuildContext& ctx, const schema::Field& f, const bj::value& v) {
  bj::value bound = boundValue(*ctx.schema, f, v);
  if (f.isList && bound.is_array()) {
    ctx.addArrayParam(std::move(bound.as_array()));
  } else {
    ctx.addParam(std::move(bound));
  }
}

void appendListAssignment(BuildContext& ctx, const schema::Field& f, const bj::value& v) {
  appendColumnName(ctx.sql, f);
  ctx.sql.append(" = ");
  const bj::object* op = v.if_object();
  const bj::value* push = op != nullptr ? op->if_contains("push") : nullptr;
  if (push != nullptr) {
    // array_cat keeps the elements there (none for NULL) and adds these.
    ctx.sql.append("array_cat(");
    appendColumnName(ctx.sql, f);
    ctx.sql.append(", ");
    addList(ctx, f, *push);
    ctx.sql.push_back(')');
    return;
  }
  const bj::value* set = op != nullptr ? op->if_contains("set") : nullptr;
  bindFieldValue(ctx, f, set != nullptr ? *set : v);
}

Status appendListCondition(BuildContext& ctx, const schema::Field& f, std::string_view name,
                           const bj::value& v) {
  std::string& sql = ctx.sql;
  if (name == "has") {
    // An element equal to v; a NULL element never is. Written as
    // containment of the one-element list, not as "v = ANY(col)": = ANY is
    // NULL for a list holding a NULL element and no v, so that NOT of it
    // would leave such a row out as well. Array containment is true or
    // false for every list that is not NULL, like the other list
    // operators, so NOT of any list filter is its complement over those.
    if (v.is_null()) {
      sql.append("FALSE");
      return Ok();
    }
    appendColumnName(sql, f);
    sql.append(" @> ");
    addList(ctx, f, bj::value(bj::array{v}));
  } else if (name == "hasSome" || name == "hasEvery") {
    if (!v.is_array()) {
      std::string msg = "'";
      return Error(msg.append(name).append("' requires an array"));
    }
    appendColumnName(sql, f);
    sql.append(name == "hasSome" ? " && " : " @> ");
    addList(ctx, f, v);
  } else if (name == "isEmpty") {
    if (!v.is_bool()) return Error("'isEmpty' requires a boolean");
    sql.append("cardinality(");
    appendColumnName(sql, f);
    sql.append(v.get_bool() ? ") = 0" : ") > 0");
  } else if (name == "equals") {
    appendColumnName(sql, f);
    if (v.is_null()) {
      sql.append(" IS NULL");
      return Ok();
    }
    if (!v.is_array()) return Error("'equals' on a list field requires an array");
    sql.append(" = ");
    addList(ctx, f, v);
  } else {
    std::string msg = "unknown operator '";
    msg.append(name).append("' for list field '").append(f.name).append("'");
    return Error(std::move(msg));
  }
  return Ok();
}

}  // namespace kestrum::builder::detail
