// Write statements: create, createMany, update, updateMany, delete,
// deleteMany, upsert.
#include <algorithm>
#include <optional>
#include <utility>

#include "query/builder/build_context.h"

namespace kestrum::builder {

namespace {

std::string noScalarField(std::string_view what, const schema::Model& m) {
  std::string msg(what);
  msg.append(" has no scalar field of model '").append(m.name).append("'");
  return msg;
}

// Tells an absent key from a JSON null: the first gives nullptr, the second a pointer to a null
// value, so a null in the data still counts as given. The pointer goes into `obj` and is valid no
// longer than it.
const bj::value* valueOf(const bj::object& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->value();
}

// The values a created row writes, in declaration order: the scalar fields
// `data` gives, and the fields it leaves out that the engine fills in
// (detail::engineDefault). Fields left out otherwise get their column
// default.
std::vector<std::pair<const schema::Field*, bj::value>> insertedValues(const schema::Model& m,
                                                                       const bj::object& data) {
  std::vector<std::pair<const schema::Field*, bj::value>> out;
  for (const auto& f : m.fields) {
    if (!detail::isScalarField(f)) continue;
    if (const bj::value* v = valueOf(data, f.name)) {
      out.emplace_back(&f, *v);
    } else if (std::optional<bj::value> d = detail::engineDefault(f)) {
      out.emplace_back(&f, std::move(*d));
    }
  }
  return out;
}

// " (<cols>) VALUES (<$..>)" for the values of insertedValues, or
// " DEFAULT VALUES" when there are none.
void appendInsertValues(detail::BuildContext& ctx, const schema::Model& m, const bj::object& data) {
  std::string& sql = ctx.sql;
  const auto values = insertedValues(m, data);
  if (values.empty()) {
    sql.append(" DEFAULT VALUES");
    return;
  }
  sql.append(" (");
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) sql.append(", ");
    detail::appendColumnName(sql, *values[i].first);
  }
  sql.append(") VALUES (");
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) sql.append(", ");
    detail::bindFieldValue(ctx, *values[i].first, values[i].second);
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
    // No column name or equals sign is written for a list field before this call, so
    // appendListAssignment has to supply the whole assignment.
    if (f.isList) {
      detail::appendListAssignment(ctx, f, *v);
      continue;
    }
    detail::appendColumnName(ctx.sql, f);
    ctx.sql.append(" = ");
    // The left side is already written, so this adds only the right one: as first parameter,
    // {increment: 2} on n gives "n" = "t"."n" + $1, and a plain 2 gives "n" = $1.
    KS_TRY(detail::appendAssignedValue(ctx, m, f, *v));
  }
  return any;
}

// The unique field set that args["where"] holds for the single-record
// write `action` (Builder::CheckUniqueWhere), refused at ["where"].
Result<std::vector<const schema::Field*>> uniqueWhere(const Builder& b, std::string_view action,
                                                      const schema::Model& m, const bj::object& args,
                                                      std::vector<std::string_view>* keys = nullptr) {
  auto set = b.CheckUniqueWhere(action, m, valueOf(args, "where"), keys);
  if (!set) return std::move(set).error().atPath(std::string("where"));
  return set;
}

// The field values of an update's data, when it has data (buildUpdate
// refuses it otherwise).
Status checkUpdateData(const Builder& b, const schema::Model& m, const bj::object& args) {
  const bj::value* data = valueOf(args, "data");
  if (data == nullptr || !data->is_object()) return Ok();
  return detail::underArg(detail::checkWriteData(b, m, data->get_object()), std::string("data"));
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
  KS_TRY(detail::underArg(detail::checkWriteData(*this, *m, data->get_object()), std::string("data")));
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
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (const bj::object* obj = rows[i].if_object()) {
      Status st = detail::underArg(detail::checkWriteData(*this, *m, *obj), static_cast<int64_t>(i));
      KS_TRY(detail::underArg(std::move(st), std::string("data")));
    }
  }

  // The rows as written: each row's values (insertedValues: what it gives
  // and the ids the engine makes for it), keyed by field. The columns are
  // every field that some row writes, in declaration order.
  std::vector<std::vector<std::pair<const schema::Field*, bj::value>>> written;
  written.reserve(rows.size());
  std::vector<bool> named(m->fields.size(), false);
  for (const auto& row : rows) {
    const bj::object* obj = row.if_object();
    if (obj == nullptr) continue;  // elements after the first that are not objects
    written.push_back(insertedValues(*m, *obj));
    for (const auto& [f, v] : written.back()) {
      named[static_cast<std::size_t>(f - m->fields.data())] = true;
    }
  }
  std::vector<const schema::Field*> columns;
  for (std::size_t i = 0; i < m->fields.size(); ++i) {
    if (named[i]) columns.push_back(&m->fields[i]);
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
  // cells[r * columns + i]: the value row r gives column i, or nullptr when
  // it leaves the column out.
  std::vector<std::size_t> columnOf(m->fields.size(), 0);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    columnOf[static_cast<std::size_t>(columns[i] - m->fields.data())] = i;
  }
  std::vector<const bj::value*> cells(written.size() * columns.size(), nullptr);
  for (std::size_t r = 0; r < written.size(); ++r) {
    for (const auto& [f, v] : written[r]) {
      cells[r * columns.size() + columnOf[static_cast<std::size_t>(f - m->fields.data())]] = &v;
    }
  }
  auto cell = [&](std::size_t r, std::size_t i) { return cells[r * columns.size() + i]; };

  // A row that leaves a column out gets the column's default, as a create
  // would. For a column without a default that is NULL, written as a
  // value. A column with a default the statement can write (a literal, an
  // enum value, now(), uuid(): the expression of its DEFAULT clause) is
  // written as CASE WHEN <given> THEN <value> ELSE <that expression> END,
  // with one more array per such column telling, row by row, whether the
  // row gave it: an explicit null stays NULL, and the expression is
  // evaluated only for the rows that leave the column out. The defaults
  // only the database knows (autoincrement's sequence, dbgenerated, a
  // default set outside the schema) cannot be written so: such a column
  // takes the VALUES form below, with DEFAULT in the cells left out.
  enum class Missing { kNone, kNull, kExpression, kDefault };
  std::vector<Missing> missing(columns.size(), Missing::kNone);
  std::vector<std::string> defaults(columns.size());
  bool valuesForm = false;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const schema::Field& f = *columns[i];
    if (f.isList) valuesForm = true;
    bool left = false;
    for (std::size_t r = 0; r < written.size() && !left; ++r) left = cell(r, i) == nullptr;
    if (!left) continue;
    if (!f.defaultValue) {
      missing[i] = Missing::kNull;
      continue;
    }
    defaults[i] = BuildColumnDefault(f);
    if (defaults[i].empty() || f.isList) {
      missing[i] = Missing::kDefault;
      valuesForm = true;
    } else {
      missing[i] = Missing::kExpression;
    }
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
    for (std::size_t r = 0; r < written.size(); ++r) {
      if (r != 0) sql.append(", ");
      sql.append("(DEFAULT)");
    }
  } else if (valuesForm) {
    // A list column's values are arrays, which one array per column could
    // not hold (unnest would flatten them), and a default only the
    // database knows can only be asked for by DEFAULT: a row of
    // parameters per element, each list one array parameter, DEFAULT in
    // a cell the row leaves out.
    sql.append(") VALUES ");
    for (std::size_t r = 0; r < written.size(); ++r) {
      if (r != 0) sql.append(", ");
      sql.push_back('(');
      for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i != 0) sql.append(", ");
        if (const bj::value* v = cell(r, i)) {
          detail::bindFieldValue(ctx, *columns[i], *v);
        } else {
          sql.append("DEFAULT");
        }
      }
      sql.push_back(')');
    }
  } else {
    // One array per column, cast to the column's type and taken apart
    // row by row by unnest: one statement of fixed text and as many
    // parameters as columns (and given-flags) whatever the number of
    // rows, so it is written whole or not at all.
    std::vector<bj::array> values(columns.size());
    std::vector<bj::array> given(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
      values[i].reserve(written.size());
      for (std::size_t r = 0; r < written.size(); ++r) {
        const bj::value* v = cell(r, i);
        values[i].push_back(v != nullptr ? detail::boundValue(*schema_, *columns[i], *v) : bj::value(nullptr));
        if (missing[i] == Missing::kExpression) given[i].push_back(v != nullptr);
      }
    }
    const bool flagged = std::find(missing.begin(), missing.end(), Missing::kExpression) != missing.end();
    sql.append(") SELECT ");
    if (!flagged) {
      sql.push_back('*');
    } else {
      for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i != 0) sql.append(", ");
        const std::string c = "u.c" + std::to_string(i + 1);
        if (missing[i] != Missing::kExpression) {
          sql.append(c);
          continue;
        }
        sql.append("CASE WHEN u.g").append(std::to_string(i + 1)).append(" THEN ").append(c);
        sql.append(" ELSE CAST(").append(defaults[i]).append(" AS ");
        sql.append(detail::columnValueType(*columns[i])).append(") END");
      }
    }
    sql.append(" FROM unnest(");
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i != 0) sql.append(", ");
      ctx.addArrayParam(std::move(values[i]));
      sql.append("::");
      sql.append(detail::columnValueType(*columns[i]));
      sql.append("[]");
    }
    if (flagged) {
      for (std::size_t i = 0; i < columns.size(); ++i) {
        if (missing[i] != Missing::kExpression) continue;
        sql.append(", ");
        ctx.addArrayParam(std::move(given[i]));
        sql.append("::BOOLEAN[]");
      }
    }
    sql.push_back(')');
    if (flagged) {
      sql.append(" AS u(");
      for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i != 0) sql.append(", ");
        sql.append("c").append(std::to_string(i + 1));
      }
      for (std::size_t i = 0; i < columns.size(); ++i) {
        if (missing[i] == Missing::kExpression) sql.append(", g").append(std::to_string(i + 1));
      }
      sql.push_back(')');
    }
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
  KS_ASSIGN_OR_RETURN(BuiltQuery q, buildUpdate(*schema_, *m, args, numbered_, true));
  KS_TRY(uniqueWhere(*this, "update", *m, args));
  return q;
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
  KS_ASSIGN_OR_RETURN(BuiltQuery q, buildDelete(*schema_, *m, args, numbered_, true));
  KS_TRY(uniqueWhere(*this, "delete", *m, args));
  return q;
}

// With no `where` in the args the statement has no condition and deletes every row of the table.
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
  KS_TRY(detail::underArg(detail::checkWriteData(*this, *m, create->get_object()),
                          std::string("create")));
  KS_TRY(detail::underArg(detail::checkWriteData(*this, *m, update->get_object()),
                          std::string("update")));

  // The conflict target: the columns of the unique field set that `where`
  // names (a compound key {"a_b": {...}} standing for its fields); the
  // database inserts `create` or, when it collides with a record on that
  // key, updates that record.
  std::vector<std::string_view> keyArgs;
  KS_ASSIGN_OR_RETURN(const std::vector<const schema::Field*> key,
                      uniqueWhere(*this, "upsert", *m, args, &keyArgs));

  detail::BuildContext ctx(numbered_, *schema_);
  std::string& sql = ctx.sql;
  sql.append("INSERT INTO ");
  detail::appendTableName(sql, *m);
  appendInsertValues(ctx, *m, create->get_object());
  sql.append(" ON CONFLICT (");
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i != 0) sql.append(", ");
    detail::appendColumnName(sql, *key[i]);
  }
  sql.append(") DO UPDATE SET ");
  KS_ASSIGN_OR_RETURN(const bool assigned, appendAssignments(ctx, *m, update->get_object()));
  if (!assigned) {
    return Error(noScalarField("'upsert' update", *m));
  }
  // The other conditions of `where` narrow the update: a colliding record
  // they do not hold for is left as it is (and nothing is answered). They
  // are compiled over the table under an alias of its own, where the
  // columns of the proposed row (EXCLUDED) cannot be meant.
  // A key's own equality is the conflict itself; a key field given other
  // operators beside equals narrows with all of them. Keys naming neither
  // a field nor a compound key are passed over.
  bj::object narrowing;
  for (const auto& kv : where->get_object()) {
    const std::string_view k = detail::keyOf(kv);
    const schema::Field* f = detail::findField(*m, k);
    const bool logical = k == "AND" || k == "OR" || k == "NOT";
    if (std::find(keyArgs.begin(), keyArgs.end(), k) != keyArgs.end()) {
      const bj::object* ops = kv.value().if_object();
      if (f == nullptr || ops == nullptr || ops->size() == 1) continue;
    } else if (!logical && f == nullptr) {
      continue;
    }
    narrowing.emplace(kv.key(), kv.value());
  }
  if (!narrowing.empty()) {
    constexpr std::string_view kAlias = "\"__kestrum_w\"";
    const std::size_t mark = sql.size();
    sql.append(" WHERE EXISTS (SELECT 1 FROM ");
    detail::appendTableName(sql, *m);
    sql.append(" AS ").append(kAlias).append(" WHERE ").append(kAlias).append(".ctid = ");
    detail::appendTableName(sql, *m);
    sql.append(".ctid AND ");
    const std::size_t body = sql.size();
    KS_TRY(detail::underArg(
        detail::compileFilter(ctx, detail::FilterScope{m, m, std::string(kAlias), 0}, narrowing),
        std::string("where")));
    if (sql.size() == body) {
      sql.resize(mark);
    } else {
      sql.push_back(')');
    }
  }
  sql.append(" RETURNING ");
  detail::appendSelectColumns(sql, *schema_, *m, args);
  return std::move(ctx).finish("upsert");
}

}  // namespace kestrum::builder
