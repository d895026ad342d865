// Where an action's statements run: on the connection pool (a
// connector::Connector), or on one open interactive transaction (a
// connector::Tx); the executors of the action table are written once,
// against connector::Statements, and the relation step runs in both. The
// two settings differ only in their messages:
//   - on the pool, a failure to convert a result into rows is reported as
//     a reading fault ("scan error: ...");
//   - within a transaction, every failure of a statement, reading
//     included, takes the action's own statement message.
#pragma once

#include <string_view>

#include "common/result.h"
#include "connector/connector.h"

namespace kestrum::engine {

// The message of a failed statement of an action: "<prefix>: <cause>"; on
// the pool, a conversion fault of the result (ErrorKind::kScan) reads
// "<scanPrefix>: <cause>" instead when a scanPrefix is given.
Error StatementError(const connector::Statements& runner, Error cause, std::string_view prefix,
                     std::string_view scanPrefix);

}  // namespace kestrum::engine
