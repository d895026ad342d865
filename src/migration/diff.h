// Comparison of two schemas into a list of differences.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "schema/model.h"

namespace kestrum::migration {

// The kinds of difference.
enum class DiffType {
  kCreateModel,
  kDropModel,
  kAddField,
  kDropField,
  kAlterField,
  kCreateEnum,
  kDropEnum,
  // The values of an enum changed (added, removed or reordered).
  kAlterEnum,
  // A key, unique constraint or foreign key (ADD/DROP_CONSTRAINT) or an index
  // (ADD/DROP_INDEX) of a table present in both schemas, named by `field`;
  // a changed definition is a drop and an add. An entry that names none is
  // reported by GenerateMigrationSQL as unsupported.
  kAddConstraint,
  kDropConstraint,
  kAddIndex,
  kDropIndex,
  // The table of a model present in both schemas changed its name (its
  // @@map): a rename, which takes the constraints, indexes and sequences
  // named after the table along.
  kRenameModel,
};

// The text of a kind in the JSON form: "CREATE_MODEL", "DROP_MODEL",
// "ADD_FIELD", "DROP_FIELD", "ALTER_FIELD", "CREATE_ENUM", "DROP_ENUM",
// "ALTER_ENUM", "ADD_CONSTRAINT", "DROP_CONSTRAINT", "ADD_INDEX",
// "DROP_INDEX", "RENAME_MODEL".
std::string_view DiffTypeText(DiffType t);

struct Diff {
  DiffType type = DiffType::kCreateModel;
  std::string model;    // model name, or the enum name for the enum kinds
  std::string field;    // field name for the field kinds; the constraint
                        // or index name for theirs
  std::string details;  // a sentence for people
  std::string sql;      // left empty by DiffSchemas
  // A comment GenerateMigrationSQL writes before the entry's first
  // statement (in a down script: what the step cannot bring back); left
  // empty by DiffSchemas and not part of the JSON form.
  std::string note{};
};

// Writes {"type", "model" (when set), "field" (when set), "details", "sql"}.
void WriteDiffJSON(json::JsonWriter& w, const Diff& d);

// Whether the field has a column: its type is a scalar or an enum (lists
// of them included).
bool isSchemaColumnField(const schema::Field& f);

// `from` with the model names of `to` where a model changed its name but
// kept its table: a model that `to` lacks, whose table is the table of a
// model that `from` lacks, takes that model's name (and relation fields
// pointing at it follow). The table is the same, so its rows stay and
// only its columns, constraints and indexes are compared; anything else
// that `to` lacks is a dropped model, and a new model a created one.
schema::Schema WithModelNamesOf(const schema::Schema& from, const schema::Schema& to);

// WithModelNamesOf(from, to) with the table names that `to` gives its
// models: every model of `from` whose name `to` has too (its last
// declaration) takes that model's @@map name. This is the old schema as the database holds it once the
// RENAME_MODEL entries have run; fields, constraints and indexes are
// compared, and altered, against it, so that a renamed table's derived
// names and the foreign keys pointing at it are no changes of their own.
schema::Schema WithTableNamesOf(const schema::Schema& from, const schema::Schema& to);

// The differences from `from` (nullptr: no previous schema) to `to`, both
// with resolved field types, grouped in this order: CREATE_MODEL,
// DROP_MODEL, RENAME_MODEL (a model of both whose table name changed;
// model holds its name, details the two table names), the field entries
// of each model present in both (its ADD_FIELD, then DROP_FIELD, then
// ALTER_FIELD entries), the constraint entries of each model present in
// both (its DROP_CONSTRAINT and
// DROP_INDEX, then ADD_CONSTRAINT and ADD_INDEX entries), CREATE_ENUM,
// DROP_ENUM, ALTER_ENUM. ALTER_FIELD covers the column type, nullability
// and default. Keys and constraints that a column carries in its
// definition (field @id, @unique) come and go with an added or dropped
// column and have no entries of their own; so do those over a dropped
// column. Within each group entries follow declaration order (of `to`, or
// of `from` for the drop kinds), so the same change always yields the same
// list. Where a name repeats, its last declaration is the one compared, at
// the place of that declaration. Fields, constraints and indexes are
// compared against WithTableNamesOf(from, to). Never fails.
std::vector<Diff> DiffSchemas(const schema::Schema* from, const schema::Schema& to);

}  // namespace kestrum::migration
