// The state shared by the handlers of the full method set.
//
// Built once by NewEngineHandler and never changed afterwards, so handlers
// read it from many request threads without locks.
#pragma once

#include <functional>
#include <memory>

#include "connector/connector.h"
#include "migration/engine.h"
#include "protocol/server.h"
#include "query/engine/engine.h"
#include "schema/model.h"

namespace kestrum::protocol {

class EngineHandler {
 public:
  // The query engine runs queries, mutations, raw SQL and interactive
  // transactions over `conn` and `s`; the migration engine runs migrations
  // over `conn`.
  EngineHandler(Server& server, connector::Connector& conn, const schema::Schema& s)
      : server_(server),
        queryEngine_(engine::NewEngine(conn, s)),
        migEngine_(migration::NewEngine(conn)),
        conn_(conn),
        schema_(s) {}

  Server& server() { return server_; }
  engine::Engine& queryEngine() { return *queryEngine_; }
  migration::Engine& migEngine() { return *migEngine_; }
  connector::Connector& conn() { return conn_; }
  const schema::Schema& schema() const { return schema_; }

  // Ends the process; "shutdown" calls it with status 0 after closing the
  // pool. Defaults to _exit, which neither waits for requests in progress
  // nor runs destructors. Tests replace it.
  std::function<void(int status)> exitProcess;

 private:
  Server& server_;
  std::unique_ptr<engine::Engine> queryEngine_;
  std::unique_ptr<migration::Engine> migEngine_;
  connector::Connector& conn_;
  const schema::Schema& schema_;
};

}  // namespace kestrum::protocol
