// The methods that run queries through the query engine: "query",
// "mutation", "db.executeRaw", "db.queryRaw", and the schema push
// "db.push".
#pragma once

#include <string>
#include <string_view>

#include "common/context.h"
#include "common/result.h"
#include "connector/connector.h"
#include "query/engine/engine.h"

namespace kestrum::protocol {

// "query" and "mutation": params {"model", "action", "args"}; the result
// {"data": <the action's result>}. Undecodable params fail with
// "<decodeMessage>: <fault>" ("invalid query params", "invalid mutation
// params"); the engine's errors pass unchanged.
Result<std::string> HandleQuery(engine::Engine& eng, const Context& ctx,
                                std::string_view params, std::string_view decodeMessage);

// "db.executeRaw": params {"query", "args"}; the result {"count": n}.
// Decoding and database errors are returned unchanged.
Result<std::string> HandleExecuteRaw(engine::Engine& eng, const Context& ctx,
                                     std::string_view params);
// "db.queryRaw": as "db.executeRaw"; the result is the list of rows.
Result<std::string> HandleQueryRaw(engine::Engine& eng, const Context& ctx,
                                   std::string_view params);

// "db.push": params {"schemaPath", "acceptDataLoss", "forceReset"} (the
// two flags are accepted and have no effect). Reads, parses and
// type-resolves the schema file, pushes it through a fresh query engine
// over `conn`, and answers {"message":"Successfully pushed N models and M
// enums","success":true}. Errors: "invalid db push params: ...", "failed
// to read schema: ...", "schema parse error: ...", "db push error: ...".
Result<std::string> HandleDbPush(connector::Connector& conn, const Context& ctx,
                                 std::string_view params);

}  // namespace kestrum::protocol
