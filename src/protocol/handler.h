// The full method set, served when the engine has a database.
#pragma once

#include <memory>

#include "connector/connector.h"
#include "protocol/server.h"
#include "schema/model.h"

namespace kestrum::protocol {

class EngineHandler;

// Builds the query and migration engines over `conn` and `s` and registers
// every method of the full set with `server`. `conn` and `s` must outlive
// the returned handler, which must outlive the server's read loop.
std::unique_ptr<EngineHandler> NewEngineHandler(Server& server, connector::Connector& conn,
                                                const schema::Schema& s);

}  // namespace kestrum::protocol
