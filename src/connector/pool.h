// Our own connection pool.
//
// The pool knows connections only through the tiny PoolConn interface and
// makes new ones through a Dialer, so its rules (limits, waiting, idle and
// lifetime closing, statistics) are independent of libpq and testable with
// fake connections.
//
// Rules:
//   - at most maxOpenConns connections exist, idle, in use or being dialled;
//     a caller that finds them all in use queues (first come, first served)
//     until one is given back, a slot frees up, the pool closes, its
//     Context is cancelled ("context canceled") or the acquire timeout has
//     passed (ExhaustedError); when maxWaiting callers queue already, it
//     fails at once instead (ExhaustedError as well): a connection held by
//     an open transaction may never come back, and a wait must not be;
//   - at most maxIdleConns (never more than maxOpenConns) are kept idle; a
//     connection given back beyond that is closed (maxIdleClosed);
//   - a connection older than the lifetime, or idle longer than the idle
//     time, is closed when it would be handed out, when it is given back
//     (lifetime only) or by the cleaner (maxLifetimeClosed,
//     maxIdleTimeClosed);
//   - one cleaner thread per pool, started with it and joined by Close;
//   - the pool lock is never held while dialling, probing, closing or
//     running a statement.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "connector/connector.h"

namespace kestrum::connector {

// One connection as the pool sees it. Destroying it closes it. Both checks
// run without the pool lock, on the thread that owns the connection.
class PoolConn {
 public:
  virtual ~PoolConn() = default;
  // Called before an idle connection is handed out: false when it is known
  // to be unusable (peer gone, broken). May probe the socket; no round trip.
  virtual bool CheckAlive() = 0;
  // Called when the connection is given back: false when it must not serve
  // another caller (broken, inside a transaction, mid-statement).
  virtual bool Reusable() const = 0;
};

// Opens a new connection; honours cancellation of `ctx`.
using Dialer = std::function<Result<std::unique_ptr<PoolConn>>(const Context& ctx)>;

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    PoolConfig config;  // applied (defaults for 0 and less) by the pool
    // The cleaner never wakes more often than this.
    std::chrono::milliseconds cleanerMinPeriod{1000};
    // Time source for ages and idle times; steady_clock when empty.
    std::function<Clock::time_point()> clock;
  };

  // A connection handed out by Acquire. Giving it back happens in the
  // destructor (or reset()): it returns to the pool when the connection is
  // Reusable() and the pool is open, otherwise it is closed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { reset(); }

    PoolConn& conn() const { return *conn_; }
    explicit operator bool() const { return conn_ != nullptr; }
    // True when the connection came from the idle list rather than being
    // dialled for this caller.
    bool reused() const { return reused_; }
    void reset();

   private:
    friend class Pool;
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<PoolConn> conn_;
    Clock::time_point createdAt_;
    bool reused_ = false;
  };

  // Starts the cleaner thread. Use Create: leases keep the pool alive.
  static std::shared_ptr<Pool> Create(Options opts, Dialer dial);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection for the caller, idle or newly dialled, waiting while the
  // pool is full. Errors: "context canceled", "connection pool is closed",
  // ExhaustedError, or the dialler's error.
  Result<Lease> Acquire(const Context& ctx);

  // Closes idle connections, fails waiters and later Acquire calls, stops
  // the cleaner. Connections in use are closed when given back; Close does
  // not wait for them (an open transaction may hold one indefinitely).
  // Idempotent.
  void Close();

  PoolStats Stats() const;
  // Connections leased out right now.
  int64_t InUse() const;
  const PoolConfig& config() const { return cfg_; }

  static Error ClosedError() {
    return Error("connection pool is closed", ErrorKind::kConnectionLost);
  }
  // No connection within the acquire timeout (`waitedMs` > 0, kind
  // kTimeout), or none free while the most callers allowed wait already
  // (`waitedMs` == 0, kind kPoolExhausted).
  Error ExhaustedError(int64_t waitedMs) const;

 private:
  struct Entry {
    std::unique_ptr<PoolConn> conn;
    Clock::time_point createdAt;
    Clock::time_point idleSince;
  };
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<PoolConn> handed;  // a connection given to this waiter
    Clock::time_point handedCreatedAt;
    bool slotGranted = false;  // numOpen_ already counts a dial for it
    bool closed = false;
    bool cancelled = false;
  };
  enum class CloseReason { kNone, kLifetime, kIdleTime };

  Pool(Options opts, Dialer dial);
  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  CloseReason expiry(const Entry& e, Clock::time_point t) const;
  Result<Lease> dialFor(const Context& ctx);
  Lease makeLease(std::unique_ptr<PoolConn> c, Clock::time_point createdAt, bool reused);
  void release(std::unique_ptr<PoolConn> c, Clock::time_point createdAt);
  // Under mu_: one open connection fewer; a waiting caller may dial in its
  // place.
  void dropOpenLocked();
  // Under mu_: removes `w` from the queue if it is still there.
  void unqueueLocked(Waiter* w);
  void cleanerLoop();

  const PoolConfig cfg_;
  const Dialer dial_;
  const std::function<Clock::time_point()> clock_;
  const std::chrono::milliseconds maxLifetime_;
  const std::chrono::milliseconds maxIdleTime_;
  const std::chrono::milliseconds cleanerMinPeriod_;

  mutable std::mutex mu_;
  std::vector<Entry> idle_;  // most recently returned at the back
  std::deque<Waiter*> waiters_;
  int64_t numOpen_ = 0;  // idle + in use + being dialled
  bool closed_ = false;
  int64_t waitCount_ = 0;
  Clock::duration waitDuration_{0};
  int64_t maxIdleClosed_ = 0;
  int64_t maxIdleTimeClosed_ = 0;
  int64_t maxLifetimeClosed_ = 0;

  std::condition_variable cleanerCv_;
  std::thread cleaner_;
};

}  // namespace kestrum::connector
