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
  // Recognised by GenerateMigrationSQL (reported as unsupported); never
  // made by DiffSchemas.
  kAddIndex,
  kDropIndex,
};

// The text of a kind in the JSON form: "CREATE_MODEL", "DROP_MODEL",
// "ADD_FIELD", "DROP_FIELD", "ALTER_FIELD", "CREATE_ENUM", "DROP_ENUM",
// "ADD_INDEX", "DROP_INDEX".
std::string_view DiffTypeText(DiffType t);

struct Diff {
  DiffType type = DiffType::kCreateModel;
  std::string model;    // model name, or the enum name for the enum kinds
  std::string field;    // field name for the field kinds
  std::string details;  // a sentence for people
  std::string sql;      // left empty by DiffSchemas
};

// Writes {"type", "model" (when set), "field" (when set), "details", "sql"}.
void WriteDiffJSON(json::JsonWriter& w, const Diff& d);

// Whether the field has a column: its type is a scalar or an enum (lists
// of them included).
bool isSchemaColumnField(const schema::Field& f);

// The differences from `from` (nullptr: no previous schema) to `to`, both
// with resolved field types, grouped in this order: CREATE_MODEL,
// DROP_MODEL, the field entries of each model present in both (its
// ADD_FIELD, then DROP_FIELD, then ALTER_FIELD entries), CREATE_ENUM,
// DROP_ENUM. Within each group entries follow declaration order (of `to`,
// or of `from` for the drop kinds), so the same change always yields the
// same list. Where a name repeats, its last declaration is the one
// compared, at the place of that declaration. Never fails.
std::vector<Diff> DiffSchemas(const schema::Schema* from, const schema::Schema& to);

}  // namespace kestrum::migration
