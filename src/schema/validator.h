// Type resolution and validation of a parsed schema.
#pragma once

#include <string>
#include <vector>

#include "schema/model.h"

namespace kestrum::schema {

// One rule violation.
struct ValidationError {
  std::string message;
  std::string model;  // empty when no model is concerned
  std::string field;  // empty when no field is concerned

  // "Validation error in model '%s', field '%s': %s",
  // "Validation error in model '%s': %s" or "Validation error: %s",
  // depending on which names are set.
  std::string Error() const;
};

// Marks every non-scalar field type as an enum (first) or a model, in
// place. Flags are only set, never cleared, so running it twice changes
// nothing. Every user of a schema runs it right after Parse.
void ResolveFieldTypes(Schema& s);

// Every violation of the schema rules, in the order datasources, enums,
// models (each with its fields), relations; empty when the schema is
// valid. Never changes the schema. Expects a resolved schema (relations
// are found through the isModel flags). Besides keys, types and default
// functions, the rules cover what would otherwise fail only in the
// database or at run time: names declared twice, unknown attributes,
// literal defaults of the wrong type (default_rules.h), relation keys that
// cannot be foreign keys (relation_rules.h), and database names (@@map,
// @map) that are no valid identifier or that two models or two fields of
// a model share.
std::vector<ValidationError> Validate(const Schema& s);

}  // namespace kestrum::schema
