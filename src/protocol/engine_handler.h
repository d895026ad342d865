// The state shared by the handlers of the full method set.
//
// Built once by NewEngineHandler and never changed afterwards, so handlers
// read it from many request threads without locks.
#pragma once

#include <functional>

#include "connector/connector.h"
#include "protocol/server.h"
#include "schema/model.h"

namespace kestrum::protocol {

class EngineHandler {
 public:
  EngineHandler(Server& server, connector::Connector& conn, const schema::Schema& s)
      : server_(server), conn_(conn), schema_(s) {}

  Server& server() { return server_; }
  connector::Connector& conn() { return conn_; }
  const schema::Schema& schema() const { return schema_; }

  // Ends the process; "shutdown" calls it with status 0 after closing the
  // pool. Defaults to _exit, which neither waits for requests in progress
  // nor runs destructors. Tests replace it.
  std::function<void(int status)> exitProcess;

 private:
  Server& server_;
  connector::Connector& conn_;
  const schema::Schema& schema_;
};

}  // namespace kestrum::protocol
