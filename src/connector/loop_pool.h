// The connections of the event loop: a StatementPort over at most
// maxOpenConns pipelined LoopConnections, and connections reserved whole
// for one caller (an interactive transaction).
//
// Where a statement goes: to a connection with nothing on it, if one is
// open or being opened; otherwise to a new connection while fewer than
// the limit exist; otherwise into the pipeline of the unreserved
// connection with the fewest statements on it, where it waits behind them
// on the server without holding anything of ours but its place in the
// list. So a few connections carry any number of statements in flight,
// and no statement waits for a connection to be given back.
//
// Reserve hands out a connection with nothing on it (or a new one) for
// the caller alone, as a LoopLease; its statements run on that connection
// only and no other statement is put there until the lease is given back.
// When every connection is reserved (or, for Reserve, none is free),
// callers wait in one first-come queue, holding no thread, until they can
// be served or the pool's acquire timeout passes ("no database connection
// free: all N of the pool are in use and none was given back within T
// ms", ErrorKind::kPoolExhausted). While anyone waits, later callers
// queue behind them.
//
// Idle connections (unreserved, nothing on them) beyond maxIdleConns are
// closed as they become idle; a connection idle longer than the idle time
// or older than the lifetime is closed by a timer of the loop that looks
// at most once a second, when it next becomes idle (lifetime), or when it
// would be handed out.
// The closing counters of PoolStats count them as Pool does.
//
// A lost connection completes everything on it (LoopConnection) and is
// dropped; a lease on it answers every later statement with
// kConnectionLost, and its slot is free for others at once. Loop thread
// only; Close and the destructor must not run within a completion.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "connector/connector.h"
#include "connector/loop_connection.h"
#include "connector/loop_statement.h"
#include "event_loop/event_loop.h"

namespace kestrum::connector {

class LoopPool;
struct ConnSettings;

// One connection reserved for its holder. Giving it back (destruction)
// returns the connection to the pool when it is Reusable (open, nothing
// on it, no transaction block left open); otherwise the connection is
// closed, and statements still on it are completed as lost.
class LoopLease final : public StatementPort {
 public:
  ~LoopLease() override;
  LoopLease(const LoopLease&) = delete;
  LoopLease& operator=(const LoopLease&) = delete;

  // On the reserved connection; once it is lost: kConnectionLost ("the
  // connection to the server was lost; the statement was not sent").
  void Submit(LoopStatement st, LoopCompletion done) override;
  // Whether the connection is still there.
  bool Alive() const { return conn_ != nullptr; }
  static Error NotSentError() {
    return Error("the connection to the server was lost; the statement was not sent",
                 ErrorKind::kConnectionLost);
  }
  // The client's own SQL runs on the lease: whatever it changes in the
  // session (settings, role, temporary tables, prepared statements,
  // listeners, advisory locks) is reset (LoopConnection::ResetSession)
  // when the lease is given back, before anyone else's statement.
  void MarkClientState() { clientState_ = true; }

 private:
  friend class LoopPool;
  LoopLease(LoopPool& pool, LoopConnection& conn, std::weak_ptr<int> poolAlive)
      : pool_(pool), conn_(&conn), poolAlive_(std::move(poolAlive)) {}
  LoopPool& pool_;
  LoopConnection* conn_;  // null once lost
  std::weak_ptr<int> poolAlive_;
  bool clientState_ = false;
};

class LoopPool final : public StatementPort {
 public:
  using LeaseCompletion = std::function<void(Result<std::unique_ptr<LoopLease>>)>;

  // No connection is made before the first statement. Errors: "invalid
  // connection string: ..." (ParseConnSettings).
  static Result<std::unique_ptr<LoopPool>> Create(event_loop::EventLoop& loop, std::string dsn,
                                                  PoolConfig cfg);
  // Closes every connection; what is still on them is completed as lost.
  ~LoopPool() override;
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  void Submit(LoopStatement st, LoopCompletion done) override;
  // `done` gets the lease (possibly within the call) or the queue's error.
  void Reserve(LeaseCompletion done);

  // Asks the server to cancel the statement running on every connection
  // with statements on it. PQcancel blocks for a round trip of its own, so
  // each request is sent from a thread of its own, off the loop; `done`
  // runs on the loop once every request has been delivered or has failed.
  // The statements cancelled complete with the server's error ("ERROR:
  // canceling statement due to user request (SQLSTATE 57014)"); those
  // behind them in a pipeline still run.
  void CancelRunning(std::function<void()> done);

  // After Close every statement and reservation is refused with
  // "connection pool is closed"; waiters are answered so, and the
  // connections are gone (a lease still held answers kConnectionLost).
  void Close();

  // openConnections: open or being opened; inUse: reserved or with
  // statements on them; waitCount and waitDurationMs: callers that queued
  // and how long they waited; the closing counters as above.
  PoolStats Stats() const;
  // Statements submitted and not yet completed.
  std::size_t PendingCount() const;
  // Callers in the queue.
  std::size_t WaitingCount() const { return waiters_.size(); }
  // The server process of each open connection (0 while connecting); for
  // tests that end one from outside.
  std::vector<int> BackendPids() const;

 private:
  friend class LoopLease;
  using Clock = std::chrono::steady_clock;
  struct Slot {
    std::unique_ptr<LoopConnection> conn;
    LoopLease* lease = nullptr;  // the holder of a reserved connection
    Clock::time_point createdAt;
    Clock::time_point idleSince;  // when it last had nothing on it
  };
  enum class CloseReason { kNone, kLifetime, kIdleTime };
  struct Waiter {
    uint64_t id = 0;
    bool reserve = false;
    LoopStatement st;
    LoopCompletion statementDone;
    LeaseCompletion leaseDone;
    Clock::time_point since;
    event_loop::EventLoop::TimerId timer = 0;
  };

  LoopPool(event_loop::EventLoop& loop, std::shared_ptr<const ConnSettings> settings,
           PoolConfig cfg);
  // The connection for an unreserved statement, or null when every
  // connection is reserved and no more may be opened.
  LoopConnection* forStatement();
  // A connection the caller may have alone, or null.
  LoopConnection* forLease();
  LoopConnection& open();
  Slot* slotOf(const LoopConnection& c);
  std::unique_ptr<LoopLease> grant(LoopConnection& c);
  void released(LoopLease& lease);
  void enqueue(Waiter w);
  // Serves the queue from its front as far as it can.
  void serveWaiters();
  void expire(uint64_t id);
  // The connection is gone; what waited on it unsent goes elsewhere, or,
  // for a lease, is answered lost.
  void dropLost(LoopConnection& c, std::vector<LoopConnection::Unsent> unsent);
  // The connection became idle (nothing on it, not reserved): kept, or
  // closed by the idle bound or its age.
  void becameIdle(LoopConnection& c);
  // Closes the connection of `slots_[i]` after this turn's callbacks.
  void closeSlot(std::size_t i);
  void armCleaner();
  void clean();
  // Closes the idle connections past their idle time or lifetime.
  void dropExpiredIdle();
  CloseReason expiry(const Slot& s, Clock::time_point now) const;
  static bool idle(const Slot& s);
  Error exhausted() const;

  event_loop::EventLoop& loop_;
  std::shared_ptr<const ConnSettings> settings_;
  const PoolConfig cfg_;
  std::vector<Slot> slots_;
  std::deque<Waiter> waiters_;
  uint64_t nextWaiter_ = 1;
  bool serving_ = false;  // serveWaiters runs (it is not re-entered)
  bool closed_ = false;
  int64_t waitCount_ = 0;
  Clock::duration waitDuration_{0};
  int64_t maxIdleClosed_ = 0;
  int64_t maxIdleTimeClosed_ = 0;
  int64_t maxLifetimeClosed_ = 0;
  event_loop::EventLoop::TimerId cleaner_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  // The threads of CancelRunning; joined by the destructor.
  std::vector<std::thread> cancellers_;
};

// co_await ReserveConnection(pool): the lease, or the queue's error.
class ReserveAwaiter {
 public:
  explicit ReserveAwaiter(LoopPool& pool) : pool_(pool) {}
  bool await_ready() const noexcept { return false; }
  // Does not suspend when the pool answers within Reserve.
  bool await_suspend(std::coroutine_handle<> h) {
    inReserve_ = true;
    pool_.Reserve([this, h](Result<std::unique_ptr<LoopLease>> r) {
      out_.emplace(std::move(r));
      if (!inReserve_) h.resume();
    });
    inReserve_ = false;
    return !out_.has_value();
  }
  Result<std::unique_ptr<LoopLease>> await_resume() { return std::move(*out_); }

 private:
  LoopPool& pool_;
  bool inReserve_ = false;
  std::optional<Result<std::unique_ptr<LoopLease>>> out_;
};

inline ReserveAwaiter ReserveConnection(LoopPool& pool) { return ReserveAwaiter(pool); }

}  // namespace kestrum::connector
