// The schema methods, served with and without a database, and the reduced
// method set of an engine without a database.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "protocol/server.h"
#include "schema/model.h"

namespace kestrum::protocol {

// Which method set a schema handler belongs to: the reduced set returns
// decoding and file errors without a prefix, the full set wraps them.
enum class MethodSet { kReduced, kFull };

// "schema.parse": params {"action", "schemaPath", "schema"}; the schema
// text wins over the path, neither means empty text. A parse failure is a
// result {"valid":false,"errors":[message]}; otherwise
// {"schema":{...},"valid":true}. Full set prefixes: "invalid schema
// params: ", "failed to read schema file: ".
Result<std::string> HandleSchemaParse(std::string_view params, MethodSet set);

// "schema.validate" (full set only): as "schema.parse", then validation;
// violations give {"valid":false,"errors":[...]} without the schema.
// Prefixes: "invalid schema params: ", "failed to read schema: ".
Result<std::string> HandleSchemaValidate(std::string_view params);

// "schema.getJSON": `s` in its JSON form; params are not read.
Result<std::string> HandleSchemaGetJSON(const schema::Schema& s);

// Registers the reduced method set, in this order: "schema.parse",
// "schema.getJSON" and a "ping" that answers
// {"db":"disconnected","status":"pong"}. `s` must outlive the server.
void RegisterReducedMethods(Server& server, const schema::Schema& s);

}  // namespace kestrum::protocol
