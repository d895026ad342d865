// Renames in a development migration: a field, model, enum or enum value
// that the request says was renamed becomes RENAME statements instead of a
// drop and an add, so its data stays.
//
// The plan of a migration with renames is
//   RenameStatements(before, ApplyRenames(before, ...))   then
//   GenerateMigrationSQL(DiffSchemas(renamed, after), renamed, after)
// where `renamed` is the previous schema with the new names: the rename
// statements bring the database to `renamed`, and the differences that are
// left (a renamed column that also changes type, say) follow as usual.
// Reversing the renames gives the down script's last statements.
//
// Objects named after a renamed table or column (keys, unique
// constraints, foreign keys and indexes the schema does not name, serial
// sequences) are renamed with it. An enum column is TEXT, so renaming a
// value also updates the rows that hold it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "migration/diff.h"
#include "schema/model.h"

namespace kestrum::migration {

// One entry of the request's "renames", as given: `kind` "model", "enum",
// "field" or "enumValue" (empty: "field" when `model` is given, "enumValue"
// when `enumName` is), `model` the field's model and `enumName` the
// value's enum, as named in the new schema.
struct RenameHint {
  std::string kind;
  std::string model;
  std::string enumName;
  std::string from;
  std::string to;
};

enum class RenameKind { kModel, kField, kEnum, kEnumValue };

// A checked rename from the schema `before` to the schema `after`. For a
// field (value) `ownerBefore` and `ownerAfter` name its model (enum) in
// each; `from` and `to` name the thing itself.
struct Rename {
  RenameKind kind = RenameKind::kField;
  std::string ownerBefore;
  std::string ownerAfter;
  std::string from;
  std::string to;
};

// Checks the hints against the previous schema `before` and the new one
// `after` (kinds first, then the models, then the rest, so a field of a
// renamed model is named by the model's new name). Refusals are
// InvalidArgument with the path ["renames", i, key]: an unknown kind, a
// name that is not in its schema, a new name that the previous schema
// already uses, or a thing renamed twice.
Result<std::vector<Rename>> ResolveRenames(const std::vector<RenameHint>& hints,
                                           const schema::Schema& before,
                                           const schema::Schema& after);

// The renames from `after` back to `before`.
std::vector<Rename> ReverseRenames(const std::vector<Rename>& renames);

// `before` with the renames made: the renamed things take the names of
// their counterparts in `after` (their database names too), and the
// references to them (field types, attribute field lists, @relation
// fields and references) follow.
schema::Schema ApplyRenames(const schema::Schema& before, const schema::Schema& after,
                            const std::vector<Rename>& renames);

// `renamed` with the database names of `before` for the renamed tables
// and columns: the schema names of the differences, the names the
// database has until the rename statements run (for measuring risks
// beforehand).
schema::Schema KeepDatabaseNames(const schema::Schema& renamed, const schema::Schema& before,
                                 const std::vector<Rename>& renames);

// The statements that bring a database of `before` to `renamed`
// (ApplyRenames of `before`): tables, then columns, then the objects named
// after them, then enum types, then enum values. None without renames.
std::vector<std::string> RenameStatements(const schema::Schema& before,
                                          const schema::Schema& renamed,
                                          const std::vector<Rename>& renames,
                                          std::string_view dialect);

// A drop and an add that may be a rename the request did not name: a field
// dropped and one of the same type added in one model, a model dropped and
// one created whose columns have the same types in the same order, an enum
// dropped and one of the same values created. The hint that would make it a rename.
struct RenameCandidate {
  RenameKind kind = RenameKind::kField;
  std::string model;  // of a field
  std::string from;
  std::string to;
};

std::vector<RenameCandidate> FindRenameCandidates(const std::vector<Diff>& diffs,
                                                  const schema::Schema& before,
                                                  const schema::Schema& after);

// "model", "field", "enum" or "enumValue".
std::string_view RenameKindText(RenameKind k);

}  // namespace kestrum::migration
