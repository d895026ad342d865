// Write statements: create, createMany, update, updateMany, delete,
// deleteMany, upsert.
#include <algorithm>

#include "query/builder/build_context.h"

namespace kestrum::builder {

namespace {

std::string noScalarField(std::string_view what, const schema::Model& m) {
  std::string msg(what);
  msg.append(" has no scalar field of model '").append(m.name).append("'");
  return msg;
}

const bj::value* valueOf(const bj::object& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->value();
}

// " (<cols>) VALUES (<$..>)" for the scalar fields of `data` in declaration
// order, or " DEFAULT VALUES" when it names none.
void appendInsertValues(detail::BuildContext& ctx, const schema::Model& m, const bj::object& data) {
  std::string& sql = ctx.sql;
  const std::size_t mark = sql.size();
  sql.append(" (");
  bool any = false;
  for (const auto& f : m.fields) {
    if (!detail::isScalarField(f) || !data.contains(f.name)) continue;
    if (any) sql.append(", ");
    any = true;
    detail::appendColumnName(sql, f);
  }
  if (!any) {
    sql.resize(mark);
    sql.append(" DEFAULT VALUES");
    return;
  }
  sql.append(") VALUES (");
  any = false;
  for (const auto& f : m.fields) {
    if (!detail::isScalarField(f)) continue;
    const bj::value* v = valueOf(data, f.name);
    if (v == nullptr) continue;
    if (any) sql.append(", ");
    any = true;
    detail::bindFieldValue(ctx, f, *v);
  }
  sql.push_back(')');
}

// "a = $n, b = $m" for the scalar fields of `data`; false when none.
Result<bool> appendAssignments(detail::BuildContext& ctx, const schema::Model& m,
                               const bj::object& data) {
  bool any = false;
  for (const auto& f : m.fields) {
    if (!detail::isScalarField(f)) continue;
    const bj::value* v = valueOf(data, f.name);
    if (v == nullptr) continue;
    if (any) ctx.sql.append(", ");
    any = true;
    if (f.isList) {
      detail::appendListAssignment(ctx, f, *v);
      continue;
    }
    detail::appendColumnName(ctx.sql, f);
    ctx.sql.append(" = ");
    KS_TRY(detail::appendAssignedValue(ctx, m, f, *v));
  }
  return any;
}

// The field values of an update's data, when it has data (buildUpdate
// refuses it otherwise).
Status checkUpdateData(const Builder& b, const schema::Model& m, const bj::object& args) {
  const bj::value* data = valueOf(args, "data");
  if (data == nullptr || !data->is_object()) return Ok();
  return detail::checkWriteData(b, m, data->get_object());
}

Result<BuiltQuery> buildUpdate(const schema::Schema& s, const schema::Model& m,
                               const bj::object& args, bool numbered, bool returning) {
  const std::string_view action = returning ? "update" : "updateMany";
  const bj::value* data = valueOf(args, "data");
  if (data == nullptr || !data->is_object()) {
    std::string msg = "'";
    msg.append(action).append("' requires a 'data' argument");
    return Error(std::move(msg));
  }
  detail::BuildContext ctx(numbered, s);
  ctx.sql.append("UPDATE ");
  detail::appendTableName(ctx.sql, m);
  ctx.sql.append(" SET ");
  KS_ASSIGN_OR_RETURN(const bool assigned, appendAssignments(ctx, m, data->get_object()));
  if (!assigned) {
    std::string what = "'";
    what.append(action).append("' data");
    return Error(noScalarField(what, m));
  }
  if (const bj::value* w = valueOf(args, "where")) {
    KS_TRY(detail::appendCondition(ctx, m, *w, " WHERE "));
  }
  if (returning) {
    ctx.sql.append(" RETURNING ");
    detail::appendSelectColumns(ctx.sql, s, m, args);
  }
  return std::move(ctx).finish(action);
}

Result<BuiltQuery> buildDelete(const schema::Schema& s, const schema::Model& m,
                               const bj::object& args, bool numbered, bool returning) {
  detail::BuildContext ctx(numbered, s);
  ctx.sql.append("DELETE FROM ");
  detail::appendTableName(ctx.sql, m);
  if (const bj::value* w = valueOf(args, "where")) {
    KS_TRY(detail::appendCondition(ctx, m, *w, " WHERE "));
  }
  if (returning) {
    ctx.sql.append(" RETURNING ");
    detail::appendSelectColumns(ctx.sql, s, m, args);
  }
  return std::move(ctx).finish(returning ? "delete" : "deleteMany");
}

}  // namespace

Result<BuiltQuery> Builder::BuildCreate(std::string_view model, const bj::object& args) const {
  const schema::Model* m = getModel(model);
  if (m == nullptr) return Error(detail::modelNotFound(model));
  const bj::value* data = valueOf(args, "data");
  if (data == nullptr || !data->is_object()) return Error("'create' requires a 'data' argument");
  KS_TRY(detail::checkWriteData(*this, *m, data->get_object()));
  detail::BuildContext ctx(numbered_, *schema_);
  ctx.sql.append("INSERT INTO ");
  detail::appendTableName(ctx.sql, *m);
  appendInsertValues(ctx, *m, data->get_object());
  ctx.sql.append(" RETURNING ");
  detail::appendSelectColumns(ctx.sql, *schema_, *m, args);
  return std::move(ctx).finish("create");
}

Result<BuiltQuery> Builder::BuildCreateMany(std::string_view model, const bj::object& args) const {
  const schema::Model* m = getModel(model);
  if (m == nullptr) return Error(detail::modelNotFound(model));
  const bj::value* data = valueOf(args, "data");
  if (data == nullptr || !data->is_array()) {
    return Error("'createMany' requires a 'data' array argument");
  }
  const bj::array& rows = data->get_array();
  if (rows.empty()) return BuiltQuery{"", {}, "createMany"};
  const bj::object* first = rows[0].if_object();
  if (first == nullptr) return Error("invalid data format in createMany");
  for (const auto& row : rows) {
    if (const bj::object* obj = row.if_object()) KS_TRY(detail::checkWriteData(*this, *m, *obj));
  }

  std::vector<const schema::Field*> columns;
  for (const auto& f : m->fields) {
    if (detail::isScalarField(f) && first->contains(f.name)) columns.push_back(&f);
  }
  // Rows of an element that names no column are written as DEFAULT in the
  // first scalar column, which gives every column its default.
  const schema::Field* defaultColumn = nullptr;
  if (columns.empty()) {
    for (const auto& f : m->fields) {
      if (detail::isScalarField(f)) {
        defaultColumn = &f;
        break;
      }
    }
    if (defaultColumn == nullptr) return Error(noScalarField("'createMany' data", *m));
  }

  detail::BuildContext ctx(numbered_, *schema_);
  std::string& sql = ctx.sql;
  sql.append("INSERT INTO ");
  detail::appendTableName(sql, *m);
  sql.append(" (");
  if (defaultColumn != nullptr) {
    detail::appendColumnName(sql, *defaultColumn);
  } else {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i != 0) sql.append(", ");
      detail::appendColumnName(sql, *columns[i]);
    }
  }
  if (defaultColumn != nullptr) {
    sql.append(") VALUES ");
    bool firstRow = true;
    for (const auto& row : rows) {
      if (!row.is_object()) continue;  // elements after the first that are not objects
      if (!firstRow) sql.append(", ");
      firstRow = false;
      sql.append("(DEFAULT)");
    }
  } else if (std::any_of(columns.begin(), columns.end(),
                         [](const schema::Field* f) { return f->isList; })) {
    // A list column's values are arrays, which one array per column could
    // not hold (unnest would flatten them): a row of parameters per
    // element, each list one array parameter. A row missing a column
    // writes NULL there.
    sql.append(") VALUES ");
    bool firstRow = true;
    for (const auto& row : rows) {
      const bj::object* obj = row.if_object();
      if (obj == nullptr) continue;  // elements after the first that are not objects
      if (!firstRow) sql.append(", ");
      firstRow = false;
      sql.push_back('(');
      for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i != 0) sql.append(", ");
        const bj::value* v = valueOf(*obj, columns[i]->name);
        detail::bindFieldValue(ctx, *columns[i], v != nullptr ? *v : bj::value(nullptr));
      }
      sql.push_back(')');
    }
  } else {
    // One array per column, cast to the column's type and taken apart
    // row by row by unnest: one statement of fixed text and as many
    // parameters as columns whatever the number of rows, so it is written
    // whole or not at all. A row missing a column writes NULL there.
    std::vector<bj::array> values(columns.size());
    for (auto& list : values) list.reserve(rows.size());
    for (const auto& row : rows) {
      const bj::object* obj = row.if_object();
      if (obj == nullptr) continue;  // elements after the first that are not objects
      for (std::size_t i = 0; i < columns.size(); ++i) {
        const bj::value* v = valueOf(*obj, columns[i]->name);
        values[i].push_back(v != nullptr ? detail::boundValue(*schema_, *columns[i], *v)
                                         : bj::value(nullptr));
      }
    }
    sql.append(") SELECT * FROM unnest(");
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i != 0) sql.append(", ");
      ctx.addArrayParam(std::move(values[i]));
      sql.append("::");
      sql.append(detail::columnValueType(*columns[i]));
      sql.append("[]");
    }
    sql.push_back(')');
  }
  if (const bj::value* skip = valueOf(args, "skipDuplicates")) {
    if (skip->is_bool() && skip->get_bool()) sql.append(" ON CONFLICT DO NOTHING");
  }
  return std::move(ctx).finish("createMany");
}

Result<BuiltQuery> Builder::BuildUpdate(std::string_view model, const bj::object& args) const {
  const schema::Model* m = getModel(model);
  if (m == nullptr) return Error(detail::modelNotFound(model));
  KS_TRY(checkUpdateData(*this, *m, args));
  return buildUpdate(*schema_, *m, args, numbered_, true);
}

Result<BuiltQuery> Builder::BuildUpdateMany(std::string_view model, const bj::object& args) const {
  const schema::Model* m = getModel(model);
  if (m == nullptr) return Error(detail::modelNotFound(model));
  KS_TRY(checkUpdateData(*this, *m, args));
  return buildUpdate(*schema_, *m, args, numbered_, false);
}

Result<BuiltQuery> Builder::BuildDelete(std::string_view model, const bj::object& args) const {
  const schema::Model* m = getModel(model);
  if (m == nullptr) return Error(detail::modelNotFound(model));
  return buildDelete(*schema_, *m, args, numbered_, true);
}

Result<BuiltQuery> Builder::BuildDeleteMany(std::string_view model, const bj::object& args) const {
  const schema::Model* m = getModel(model);
  if (m == nullptr) return Error(detail::modelNotFound(model));
  return buildDelete(*schema_, *m, args, numbered_, false);
}

Result<BuiltQuery> Builder::BuildUpsert(std::string_view model, const bj::object& args) const {
  const schema::Model* m = getModel(model);
  if (m == nullptr) return Error(detail::modelNotFound(model));
  const bj::value* create = valueOf(args, "create");
  if (create == nullptr || !create->is_object()) {
    return Error("'upsert' requires a 'create' argument");
  }
  const bj::value* update = valueOf(args, "update");
  if (update == nullptr || !update->is_object()) {
    return Error("'upsert' requires an 'update' argument");
  }
  const bj::value* where = valueOf(args, "where");
  if (where == nullptr || !where->is_object()) {
    return Error("'upsert' requires a 'where' argument");
  }
  KS_TRY(detail::checkWriteData(*this, *m, create->get_object()));
  KS_TRY(detail::checkWriteData(*this, *m, update->get_object()));

  detail::BuildContext ctx(numbered_, *schema_);
  std::string& sql = ctx.sql;
  sql.append("INSERT INTO ");
  detail::appendTableName(sql, *m);
  appendInsertValues(ctx, *m, create->get_object());
  sql.append(" ON CONFLICT (");
  bool any = false;
  // The conflict target: the columns of the fields that `where` names,
  // a compound key ({"a_b": {...}}) standing for its fields.
  for (const auto& kv : where->get_object()) {
    std::vector<const schema::Field*> fields;
    if (const schema::Field* f = detail::findField(*m, detail::keyOf(kv))) {
      fields.push_back(f);
    } else if (kv.value().is_object()) {
      fields = CompoundKeyFields(*m, detail::keyOf(kv));
    }
    for (const schema::Field* f : fields) {
      if (any) sql.append(", ");
      any = true;
      detail::appendColumnName(sql, *f);
    }
  }
  if (!any) {
    std::string msg = "'upsert' where names no field of model '";
    msg.append(m->name).append("'");
    return Error(std::move(msg));
  }
  sql.append(") DO UPDATE SET ");
  KS_ASSIGN_OR_RETURN(const bool assigned, appendAssignments(ctx, *m, update->get_object()));
  if (!assigned) {
    return Error(noScalarField("'upsert' update", *m));
  }
  sql.append(" RETURNING ");
  detail::appendSelectColumns(sql, *schema_, *m, args);
  return std::move(ctx).finish("upsert");
}

}  // namespace kestrum::builder
