// The JSON form of a schema, as the `parse` command and the schema methods
// write it.
//
// Records are written member by member in declared order. Optional members
// (envVarName, properties, output, attributes, dbName, defaultValue,
// documentation, args, funcName, funcArgs) are left out when empty; the
// lists that are always written (the four of the schema, a model's fields,
// an enum's values) are written as null when empty; DefaultValue.value is
// always written. Maps are written with their keys in ascending byte order.
#pragma once

#include <string>

#include "common/json.h"
#include "common/result.h"
#include "schema/model.h"

namespace kestrum::schema {

// Writes `s` as one JSON value. A NaN or infinite float among argument
// values marks the writer failed (check w.failed()).
void WriteSchema(json::JsonWriter& w, const Schema& s);

// The JSON text of `s`, compact or (indent) in the two-space indented form.
// Fails with a "marshal error: ..." (ErrorKind::kMarshal) when the writer
// failed.
Result<std::string> SchemaToJson(const Schema& s, bool indent = false);

}  // namespace kestrum::schema
