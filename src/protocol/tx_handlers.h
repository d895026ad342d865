// The interactive-transaction methods of the full method set:
// "transaction.begin", "transaction.commit", "transaction.rollback",
// "transaction.query" and "transaction.mutation".
#pragma once

#include "protocol/server.h"
#include "query/engine/engine.h"

namespace kestrum::protocol {

// Registers the five methods with `server`, bound to `eng`, which must
// outlive the server's read loop.
//
//   "transaction.begin"    {"isolationLevel", "timeout"}  -> {"txId": id}
//   "transaction.commit"   {"txId"}                       -> {"success":true}
//   "transaction.rollback" {"txId"}                       -> {"success":true}
//   "transaction.query"    {"txId", "model", "action", "args"} -> {"data": result}
//   "transaction.mutation" as "transaction.query"
//
// Undecodable params fail with "invalid transaction <verb> params: <fault>"
// ("timeout" must be an integral JSON number); the engine's errors pass
// unchanged ("transaction '<id>' not found", "failed to begin transaction:
// ...").
void RegisterTransactionMethods(Server& server, engine::Engine& eng);

}  // namespace kestrum::protocol
