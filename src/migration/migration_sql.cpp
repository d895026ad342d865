#include "migration/migration_sql.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "query/builder/builder.h"

namespace kestrum::migration {

namespace {

// Position of each model of `s` in creation order.
std::unordered_map<const schema::Model*, std::size_t> creationRanks(const schema::Schema& s) {
  // Keyed by address, not by name, so a lookup works just for pointers into the same schema object
  // that was ordered.
  std::unordered_map<const schema::Model*, std::size_t> rank;
  auto order = builder::OrderModelsForCreate(s);
  for (std::size_t i = 0; i < order.size(); ++i) rank.emplace(order[i], i);
  return rank;
}

bool isNumericType(const schema::Field& f) {
  const std::string& t = f.type.name;
  return !f.type.isEnum && (t == "Int" || t == "BigInt" || t == "Float" || t == "Decimal");
}

bool isTextType(const schema::Field& f) { return f.type.isEnum || f.type.name == "String"; }

// The USING clause of a type change between columns that are both lists or
// both not: none where the server has an assignment cast (to text, and
// between the numeric types), which keeps the statements that worked
// without one as they were; otherwise an explicit cast of the value
// (to_jsonb for a value that is not text becoming JSON).
std::string usingClause(const schema::Field& from, const schema::Field& to,
                        const std::string& column, std::string_view type) {
  if (isTextType(to) || (isNumericType(from) && isNumericType(to))) return "";
  if (to.type.name == "Json" && !to.isList && !isTextType(from)) {
    return " USING to_jsonb(" + column + ")";
  }
  return " USING " + column + "::" + std::string(type);
}

// Writes `note` as comment lines before `statement`. The server ends a
// line comment at a carriage return as at a newline, so both break the
// note's lines: a name holding either stays inside the comment.
void prependNote(std::string& statement, std::string_view note) {
  std::string out;
  while (!note.empty()) {
    const std::size_t end = note.find_first_of("\r\n");
    out.append("-- ").append(note.substr(0, end)).append("\n");
    note.remove_prefix(end == std::string_view::npos ? note.size() : end + 1);
  }
  statement.insert(0, out);
}

// Statements of one ALTER_FIELD entry, or an error.
Status alterField(const Diff& d, const builder::Builder& fromB, const builder::Builder& toB,
                  std::vector<std::string>& statements) {
  const schema::Model* oldModel = fromB.schema().GetModelByName(d.model);
  const schema::Model* newModel = toB.schema().GetModelByName(d.model);
  if (oldModel == nullptr || newModel == nullptr) {
    return Error("model '" + d.model + "' not found while altering field '" + d.field + "'");
  }
  const schema::Field* oldField = oldModel->GetFieldByName(d.field);
  const schema::Field* newField = newModel->GetFieldByName(d.field);
  if (oldField == nullptr || newField == nullptr) {
    return Error("field '" + d.field + "' not found in model '" + d.model +
                 "' while generating alter SQL");
  }
  if (!isSchemaColumnField(*oldField) || !isSchemaColumnField(*newField)) return Ok();
  const std::string column = builder::ColumnName(*newField);
  const std::string prefix =
      "ALTER TABLE " + builder::TableName(*newModel) + " ALTER COLUMN " + column;
  const std::string type(builder::ColumnType(*newField));
  if (oldField->isList != newField->isList) {
    // The server casts no value into an array or out of one by itself: a
    // value becomes the list of it, a list its first element.
    statements.push_back(prefix + " TYPE " + type + " USING " +
                         (newField->isList ? "CASE WHEN " + column + " IS NULL THEN NULL ELSE ARRAY[" +
                                                 column + "]::" + type + " END"
                                           : "(" + column + ")[1]::" + type));
  } else if (oldField->type.name != newField->type.name ||
             oldField->type.isEnum != newField->type.isEnum ||
             oldField->type.isScalar != newField->type.isScalar) {
    statements.push_back(prefix + " TYPE " + type + usingClause(*oldField, *newField, column, type));
  }
  const std::string oldDefault = fromB.BuildColumnDefault(*oldField);
  const std::string newDefault = toB.BuildColumnDefault(*newField);
  if (oldDefault != newDefault) {
    statements.push_back(prefix + (newDefault.empty() ? " DROP DEFAULT" : " SET DEFAULT " + newDefault));
  }
  const bool notNull = builder::IsNotNullColumn(*newField);
  if (builder::IsNotNullColumn(*oldField) != notNull) {
    // A column made required with a default the database computes first
    // gives that default to the rows holding NULL, as a column added with
    // it would; without one, SET NOT NULL fails over them (the risk check
    // refuses such a migration before it is written).
    if (notNull && !newDefault.empty()) {
      statements.push_back("UPDATE " + builder::TableName(*newModel) + " SET " + column + " = " +
                           newDefault + " WHERE " + column + " IS NULL");
    }
    statements.push_back(prefix + (notNull ? " SET NOT NULL" : " DROP NOT NULL"));
  }
  return Ok();
}

// The constraint or index named `name` of model `model` in the schema of
// `b`, with its model.
struct FoundConstraint {
  const schema::Model* model = nullptr;
  builder::TableConstraint constraint;
};

// For constraint and index entries `d.field` carries the constraint's name, not a field's. An
// unknown model and an unknown name end in the same error.
Result<FoundConstraint> findConstraint(const builder::Builder& b, const Diff& d) {
  FoundConstraint found;
  found.model = b.schema().GetModelByName(d.model);
  if (found.model != nullptr) {
    for (auto& c : b.TableConstraints(*found.model)) {
      if (c.name != d.field) continue;
      found.constraint = std::move(c);
      return found;
    }
  }
  return Error("constraint '" + d.field + "' of model '" + d.model + "' not found");
}

// The CREATE INDEX statements of a table that is created whole (its other
// constraints are part of its CREATE TABLE).
void appendIndexes(const builder::Builder& b, const schema::Model& m,
                   std::vector<std::string>& statements) {
  for (const auto& c : b.TableConstraints(m)) {
    if (c.kind == builder::ConstraintKind::kIndex) statements.push_back(b.BuildAddConstraint(m, c));
  }
}

// The statements that rename the table of `before` (a model as the old
// schema has it) to the table of `after` (the same model with its new
// table name): the table, then every constraint and index whose name
// PostgreSQL derived from the table, and the sequence of each serial
// column, so that the database holds the names a new table of that name
// would have. Names the schema gives stay.
void renameTable(const builder::Builder& beforeB, const schema::Model& before,
                 const builder::Builder& afterB, const schema::Model& after,
                 std::vector<std::string>& statements) {
  const std::string oldTable = builder::TableDBName(before);
  const std::string newTable = builder::TableDBName(after);
  const std::string table = builder::TableName(after);
  statements.push_back("ALTER TABLE " + builder::TableName(before) + " RENAME TO " + table);
  // Both lists come from the same fields and attributes, so they pair up
  // entry by entry.
  const auto oldList = beforeB.TableConstraints(before);
  const auto newList = afterB.TableConstraints(after);
  for (std::size_t i = 0; i < oldList.size() && i < newList.size(); ++i) {
    const builder::TableConstraint& was = oldList[i];
    const builder::TableConstraint& now = newList[i];
    if (was.named || was.name == now.name) continue;
    if (was.kind == builder::ConstraintKind::kIndex) {
      statements.push_back("ALTER INDEX " + builder::Quote(was.name) + " RENAME TO " +
                           builder::Quote(now.name));
    } else {
      statements.push_back("ALTER TABLE " + table + " RENAME CONSTRAINT " +
                           builder::Quote(was.name) + " TO " + builder::Quote(now.name));
    }
  }
  for (const auto& f : after.fields) {
    if (!isSchemaColumnField(f)) continue;
    const std::string_view type = builder::ColumnType(f);
    if (type != "SERIAL" && type != "BIGSERIAL") continue;
    const std::vector<std::string> column{builder::ColumnDBName(f)};
    statements.push_back(
        "ALTER SEQUENCE " + builder::Quote(builder::PostgresObjectName(oldTable, column, "seq")) +
        " RENAME TO " + builder::Quote(builder::PostgresObjectName(newTable, column, "seq")));
  }
}

// CASE <operand> WHEN 'old' THEN 'new' ... ELSE <operand> END.
std::string relabelled(const std::vector<std::pair<std::string, std::string>>& labels,
                       std::string_view operand) {
  std::string out = "CASE ";
  out.append(operand);
  for (const auto& [was, now] : labels) {
    out.append(" WHEN '").append(builder::EscapeStringLiteral(was)).append("' THEN '");
    out.append(builder::EscapeStringLiteral(now)).append("'");
  }
  out.append(" ELSE ").append(operand).append(" END");
  return out;
}

// Columns hold the labels of the members they were written with: where a
// member of `after` has another label than in `before`, every column of
// that enum in `to` has its rows relabelled, one statement per column so
// that labels trading places cannot meet half way.
void relabelEnumColumns(const schema::Enum& before, const schema::Enum& after,
                        const schema::Schema& to, std::vector<std::string>& statements) {
  std::vector<std::pair<std::string, std::string>> labels;
  for (const auto& v : after.values) {
    for (const auto& old : before.values) {
      if (old.name != v.name) continue;
      std::string was = builder::EnumValueDBName(old);
      std::string now = builder::EnumValueDBName(v);
      if (was != now) labels.emplace_back(std::move(was), std::move(now));
      break;
    }
  }
  if (labels.empty()) return;
  std::string list;
  for (const auto& l : labels) {
    if (!list.empty()) list.append(", ");
    list.append("'").append(builder::EscapeStringLiteral(l.first)).append("'");
  }
  for (const auto& m : to.models) {
    for (const auto& f : m.fields) {
      if (!f.type.isEnum || f.type.name != after.name) continue;
      const std::string column = builder::ColumnName(f);
      std::string sql = "UPDATE " + builder::TableName(m) + " SET " + column + " = ";
      if (f.isList) {
        sql.append("ARRAY(SELECT ").append(relabelled(labels, "\"__kestrum_e\""));
        sql.append(" FROM unnest(").append(column).append(") WITH ORDINALITY AS ");
        sql.append("\"__kestrum_u\"(\"__kestrum_e\", \"__kestrum_n\") ORDER BY \"__kestrum_n\")");
        sql.append(" WHERE ").append(column).append(" && ARRAY[").append(list).append("]::TEXT[]");
      } else {
        sql.append(relabelled(labels, column)).append(" WHERE ").append(column);
        sql.append(" IN (").append(list).append(")");
      }
      statements.push_back(std::move(sql));
    }
  }
}

}  // namespace

// Two statements A and B give "A;", a blank line and "B;" with a final newline; an empty list
// gives an empty string without a stray semicolon.
std::string joinStatements(const std::vector<std::string>& statements) {
  std::string out;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (i > 0) out.append(";\n\n");
    out.append(statements[i]);
  }
  if (!statements.empty()) out.append(";\n");
  return out;
}

Result<std::string> GenerateMigrationSQL(const std::vector<Diff>& diffs,
                                         const schema::Schema& original, const schema::Schema& to,
                                         std::string_view dialect) {
  builder::Builder b{std::string(dialect), to};
  // Table renames run first; every other statement meets the renamed
  // tables under their new names, so the old schema is read with those
  // (and a model that changed its name but kept its table under its new
  // name).
  schema::Schema from = WithModelNamesOf(original, to);
  for (const Diff& d : diffs) {
    if (d.type != DiffType::kRenameModel) continue;
    const schema::Model* next = to.GetModelByName(d.model);
    if (next == nullptr) continue;
    for (auto& m : from.models) {
      if (m.name == d.model) m.dbName = next->dbName;
    }
  }
  const builder::Builder fromB{std::string(dialect), from};
  const builder::Builder originalB{std::string(dialect), original};
  std::vector<std::string> renames;
  std::vector<std::string> statements;
  std::vector<std::string> unsupported;
  // Constraints and indexes are dropped before anything else (before the
  // columns they use change or go) and added after everything else (once
  // their columns, and the tables their foreign keys name, exist).
  std::vector<std::string> dropFirst;
  std::vector<std::string> addLast;
  // New tables are gathered and placed, in creation order, where the first
  // CREATE_MODEL entry stands.
  std::vector<const schema::Model*> created;
  std::unordered_map<const schema::Model*, std::string_view> createdNotes;
  std::optional<std::size_t> createdAt;

  for (const Diff& d : diffs) {
    const std::size_t firstOfEntry = statements.size();
    switch (d.type) {
      case DiffType::kCreateModel:
        if (!createdAt) createdAt = statements.size();
        for (const auto& m : to.models) {
          if (m.name != d.model) continue;
          created.push_back(&m);
          if (!d.note.empty()) createdNotes[&m] = d.note;
        }
        break;
      case DiffType::kDropModel: {
        const schema::Model* m = from.GetModelByName(d.model);
        std::string table =
            m ? builder::TableName(*m) : builder::Quote(builder::ToSnakeCase(d.model));
        statements.push_back("DROP TABLE IF EXISTS " + table + " CASCADE");
        break;
      }
      case DiffType::kAddField: {
        const schema::Model* m = to.GetModelByName(d.model);
        if (m == nullptr) {
          return Error("model '" + d.model + "' not found while adding field '" + d.field + "'");
        }
        const schema::Field* f = m->GetFieldByName(d.field);
        if (f == nullptr) {
          return Error("field '" + d.field + "' not found in model '" + d.model + "'");
        }
        if (!isSchemaColumnField(*f)) continue;
        statements.push_back("ALTER TABLE " + builder::TableName(*m) + " ADD COLUMN " +
                             b.BuildColumnDefinition(*f));
        break;
      }
      case DiffType::kDropField: {
        const schema::Model* m = from.GetModelByName(d.model);
        if (m == nullptr) {
          return Error("model '" + d.model + "' not found while dropping field '" + d.field + "'");
        }
        const schema::Field* f = m->GetFieldByName(d.field);
        if (f != nullptr && !isSchemaColumnField(*f)) continue;
        std::string column =
            f ? builder::ColumnName(*f) : builder::Quote(builder::ToSnakeCase(d.field));
        statements.push_back("ALTER TABLE " + builder::TableName(*m) + " DROP COLUMN IF EXISTS " +
                             column);
        break;
      }
      case DiffType::kAlterField:
        KS_TRY(alterField(d, fromB, b, statements));
        break;
      case DiffType::kCreateEnum:
        for (const auto& e : to.enums) {
          if (e.name == d.model) statements.push_back(b.BuildCreateEnum(e));
        }
        break;
      case DiffType::kDropEnum: {
        const schema::Enum* e = from.GetEnumByName(d.model);
        std::string name =
            builder::Quote(e ? builder::EnumDBName(*e) : builder::ToSnakeCase(d.model));
        statements.push_back("DROP TYPE IF EXISTS " + name);
        break;
      }
      case DiffType::kAlterEnum:
        // Enum columns are TEXT, so the type can be made anew with its new
        // values in their new order.
        for (const auto& e : to.enums) {
          if (e.name != d.model) continue;
          statements.push_back("DROP TYPE IF EXISTS " + builder::Quote(builder::EnumDBName(e)));
          statements.push_back(b.BuildCreateEnum(e));
          if (const schema::Enum* before = from.GetEnumByName(d.model)) {
            relabelEnumColumns(*before, e, to, statements);
          }
        }
        break;
      case DiffType::kDropConstraint:
      case DiffType::kDropIndex: {
        if (d.type == DiffType::kDropIndex && d.field.empty()) {
          unsupported.push_back(d.details);
          break;
        }
        KS_ASSIGN_OR_RETURN(auto found, findConstraint(fromB, d));
        dropFirst.push_back(fromB.BuildDropConstraint(*found.model, found.constraint));
        break;
      }
      case DiffType::kRenameModel: {
        const schema::Model* before = original.GetModelByName(d.model);
        const schema::Model* after = to.GetModelByName(d.model);
        if (before == nullptr || after == nullptr) {
          return Error("model '" + d.model + "' not found while renaming its table");
        }
        renameTable(originalB, *before, b, *after, renames);
        break;
      }
      case DiffType::kAddConstraint:
      case DiffType::kAddIndex: {
        if (d.type == DiffType::kAddIndex && d.field.empty()) {
          unsupported.push_back(d.details);
          break;
        }
        KS_ASSIGN_OR_RETURN(auto found, findConstraint(b, d));
        addLast.push_back(b.BuildAddConstraint(*found.model, found.constraint));
        break;
      }
    }
    if (!d.note.empty() && statements.size() > firstOfEntry) {
      prependNote(statements[firstOfEntry], d.note);
    }
  }

  if (!unsupported.empty()) {
    std::string list;
    for (std::size_t i = 0; i < unsupported.size(); ++i) {
      if (i > 0) list.append(", ");
      list.append(unsupported[i]);
    }
    return Error("unsupported schema changes: " + list);
  }

  if (!created.empty()) {
    const auto rank = creationRanks(to);
    auto rankOf = [&](const schema::Model* m) {
      auto it = rank.find(m);
      return it == rank.end() ? rank.size() : it->second;
    };
    std::stable_sort(created.begin(), created.end(),
                     [&](const schema::Model* a, const schema::Model* c) {
                       return rankOf(a) < rankOf(c);
                     });
    std::vector<std::string> tables;
    tables.reserve(created.size());
    for (const schema::Model* m : created) {
      tables.push_back(b.BuildCreateTable(*m));
      if (auto note = createdNotes.find(m); note != createdNotes.end()) {
        prependNote(tables.back(), note->second);
      }
    }
    statements.insert(statements.begin() + static_cast<std::ptrdiff_t>(*createdAt),
                      std::make_move_iterator(tables.begin()), std::make_move_iterator(tables.end()));
    for (const schema::Model* m : created) appendIndexes(b, *m, addLast);
  }
  statements.insert(statements.begin(), std::make_move_iterator(dropFirst.begin()),
                    std::make_move_iterator(dropFirst.end()));
  statements.insert(statements.begin(), std::make_move_iterator(renames.begin()),
                    std::make_move_iterator(renames.end()));
  statements.insert(statements.end(), std::make_move_iterator(addLast.begin()),
                    std::make_move_iterator(addLast.end()));

  if (statements.empty()) {
    return Error("schema changes were detected but no SQL statements were generated");
  }
  return joinStatements(statements);
}

// Enums come first, then tables in creation order, then the indexes of all tables. Unlike
// GenerateMigrationSQL, an empty schema is no error and gives an empty string.
std::string buildFullSchemaSQL(const schema::Schema& s, std::string_view dialect) {
  builder::Builder b{std::string(dialect), s};
  std::vector<std::string> statements;
  statements.reserve(s.enums.size() + s.models.size());
  for (const auto& e : s.enums) statements.push_back(b.BuildCreateEnum(e));
  const auto order = builder::OrderModelsForCreate(s);
  for (const schema::Model* m : order) statements.push_back(b.BuildCreateTable(*m));
  for (const schema::Model* m : order) appendIndexes(b, *m, statements);
  return joinStatements(statements);
}

}  // namespace kestrum::migration
