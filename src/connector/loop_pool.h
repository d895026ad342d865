// The connections of the event loop: a StatementPort over at most
// maxOpenConns pipelined LoopConnections.
//
// Where a statement goes: to a connection with nothing on it, if one is
// open or being opened; otherwise to a new connection while fewer than
// the limit exist; otherwise into the pipeline of the connection with the
// fewest statements on it, where it waits behind them on the server
// without holding anything of ours but its place in the list. So a few
// connections carry any number of statements in flight, and no statement
// waits for a connection to be given back.
//
// A lost connection completes everything on it (LoopConnection) and is
// dropped; the next statement opens another. Loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "connector/connector.h"
#include "connector/loop_statement.h"
#include "event_loop/event_loop.h"

namespace kestrum::connector {

class LoopConnection;
struct ConnSettings;

class LoopPool final : public StatementPort {
 public:
  // No connection is made before the first statement. Errors: "invalid
  // connection string: ..." (ParseConnSettings).
  static Result<std::unique_ptr<LoopPool>> Create(event_loop::EventLoop& loop, std::string dsn,
                                                  PoolConfig cfg);
  // Closes every connection; what is still on them is completed as lost.
  ~LoopPool() override;
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  void Submit(LoopStatement st, LoopCompletion done) override;

  // After Close every statement is refused with "connection pool is
  // closed" and the connections are gone.
  void Close();

  // Connections open or being opened.
  std::size_t OpenCount() const { return conns_.size(); }
  // Statements submitted and not yet completed.
  std::size_t PendingCount() const;
  // The server process of each open connection (0 while connecting); for
  // tests that end one from outside.
  std::vector<int> BackendPids() const;

 private:
  LoopPool(event_loop::EventLoop& loop, std::shared_ptr<const ConnSettings> settings,
           PoolConfig cfg);
  LoopConnection& pick();
  void dropLost(LoopConnection& c);

  event_loop::EventLoop& loop_;
  std::shared_ptr<const ConnSettings> settings_;
  const PoolConfig cfg_;
  std::vector<std::unique_ptr<LoopConnection>> conns_;
  bool closed_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kestrum::connector
