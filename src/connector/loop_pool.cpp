#include "connector/loop_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "connector/conn_settings.h"
#include "connector/loop_connection.h"
#include "connector/pg_handles.h"
#include "connector/pool.h"

namespace kestrum::connector {

LoopLease::~LoopLease() {
  if (conn_ != nullptr && !poolAlive_.expired()) pool_.released(*this);
}

void LoopLease::Submit(LoopStatement st, LoopCompletion done) {
  if (conn_ == nullptr) {
    done(Error("the connection to the server was lost; the statement was not sent",
               ErrorKind::kConnectionLost));
    return;
  }
  conn_->Submit(std::move(st), std::move(done));
}

Result<std::unique_ptr<LoopPool>> LoopPool::Create(event_loop::EventLoop& loop, std::string dsn,
                                                   PoolConfig cfg) {
  KS_ASSIGN_OR_RETURN(ConnSettings parsed, ParseConnSettings(std::move(dsn)));
  auto settings = std::make_shared<const ConnSettings>(std::move(parsed));
  return std::unique_ptr<LoopPool>(new LoopPool(loop, std::move(settings), cfg.Applied()));
}

LoopPool::LoopPool(event_loop::EventLoop& loop, std::shared_ptr<const ConnSettings> settings,
                   PoolConfig cfg)
    : loop_(loop), settings_(std::move(settings)), cfg_(cfg) {}

LoopPool::~LoopPool() {
  Close();
  for (std::thread& t : cancellers_) t.join();
}

void LoopPool::CancelRunning(std::function<void()> done) {
  struct Round {
    std::size_t left = 1;  // one for the loop below, so that done runs once
    std::function<void()> done;
  };
  auto round = std::make_shared<Round>();
  round->done = std::move(done);
  auto settle = [round] {
    if (--round->left == 0 && round->done) round->done();
  };
  for (Slot& s : slots_) {
    if (s.conn->Pending() == 0) continue;
    PgCancelHandle key = s.conn->CancelKey();
    if (!key) continue;
    ++round->left;
    event_loop::EventLoop* loop = &loop_;
    try {
      // The thread keeps nothing of the round once it has posted: what
      // the round holds is only ever touched, and freed, on the loop.
      cancellers_.emplace_back(
          [loop, settle, k = std::shared_ptr<PGcancel>(key.release(), PgCancelCloser())]() mutable {
            char errbuf[256];
            // A failed request changes nothing: the statement runs on.
            (void)PQcancel(k.get(), errbuf, sizeof errbuf);
            loop->Post(std::move(settle));
          });
    } catch (const std::system_error&) {
      settle();
    }
  }
  settle();
}

void LoopPool::Close() {
  closed_ = true;
  std::deque<Waiter> waiters;
  waiters.swap(waiters_);
  for (Waiter& w : waiters) {
    loop_.CancelTimer(w.timer);
    if (w.reserve) w.leaseDone(Pool::ClosedError());
    else w.statementDone(Pool::ClosedError());
  }
  // Taken out first: completions run while the connections go and may
  // submit again, which the closed pool refuses.
  std::vector<Slot> slots;
  slots.swap(slots_);
  for (Slot& s : slots) {
    if (s.lease != nullptr) s.lease->conn_ = nullptr;
  }
  slots.clear();
}

Error LoopPool::exhausted() const {
  return Error("no database connection free: all " + std::to_string(cfg_.maxOpenConns) +
                   " of the pool are in use and none was given back within " +
                   std::to_string(cfg_.acquireTimeoutMs) + " ms",
               ErrorKind::kPoolExhausted);
}

PoolStats LoopPool::Stats() const {
  PoolStats s;
  s.maxOpenConnections = cfg_.maxOpenConns;
  s.openConnections = static_cast<int64_t>(slots_.size());
  for (const Slot& slot : slots_) {
    if (slot.lease != nullptr || slot.conn->Pending() > 0) ++s.inUse;
  }
  s.idle = s.openConnections - s.inUse;
  s.waitCount = waitCount_;
  s.waitDurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(waitDuration_).count();
  return s;
}

std::size_t LoopPool::PendingCount() const {
  std::size_t n = 0;
  for (const Slot& s : slots_) n += s.conn->Pending();
  return n;
}

std::vector<int> LoopPool::BackendPids() const {
  std::vector<int> pids;
  for (const Slot& s : slots_) pids.push_back(s.conn->BackendPid());
  return pids;
}

LoopPool::Slot* LoopPool::slotOf(const LoopConnection& c) {
  for (Slot& s : slots_) {
    if (s.conn.get() == &c) return &s;
  }
  return nullptr;
}

LoopConnection& LoopPool::open() {
  std::weak_ptr<int> alive = alive_;
  slots_.push_back(Slot{std::make_unique<LoopConnection>(
      loop_, settings_,
      [this, alive](LoopConnection& c) {
        if (!alive.expired()) dropLost(c);
      },
      [this, alive](LoopConnection&) {
        if (!alive.expired()) serveWaiters();
      })});
  return *slots_.back().conn;
}

LoopConnection* LoopPool::forStatement() {
  LoopConnection* least = nullptr;
  for (Slot& s : slots_) {
    if (s.lease != nullptr || s.conn->state() == LoopConnection::State::kLost) continue;
    if (s.conn->Pending() == 0) return s.conn.get();
    if (least == nullptr || s.conn->Pending() < least->Pending()) least = s.conn.get();
  }
  if (static_cast<int64_t>(slots_.size()) < cfg_.maxOpenConns) return &open();
  return least;
}

LoopConnection* LoopPool::forLease() {
  for (Slot& s : slots_) {
    if (s.lease == nullptr && s.conn->state() != LoopConnection::State::kLost &&
        s.conn->Pending() == 0)
      return s.conn.get();
  }
  if (static_cast<int64_t>(slots_.size()) < cfg_.maxOpenConns) return &open();
  return nullptr;
}

std::unique_ptr<LoopLease> LoopPool::grant(LoopConnection& c) {
  std::unique_ptr<LoopLease> lease(new LoopLease(*this, c, alive_));
  slotOf(c)->lease = lease.get();
  return lease;
}

void LoopPool::released(LoopLease& lease) {
  Slot* s = slotOf(*lease.conn_);
  lease.conn_ = nullptr;
  if (s == nullptr) return;
  s->lease = nullptr;
  if (!s->conn->Reusable()) {
    // A transaction block left open, statements still on it, or a
    // connection gone bad: it serves no one else. Destroyed after this
    // turn's callbacks, since the holder may be inside one of them.
    std::shared_ptr<LoopConnection> gone(std::move(s->conn));
    slots_.erase(slots_.begin() + (s - slots_.data()));
    loop_.Defer([gone] {});
  }
  serveWaiters();
}

void LoopPool::enqueue(Waiter w) {
  w.id = nextWaiter_++;
  w.since = Clock::now();
  const uint64_t id = w.id;
  w.timer = loop_.AddTimer(std::chrono::milliseconds(cfg_.acquireTimeoutMs),
                           [this, id, alive = std::weak_ptr<int>(alive_)] {
                             if (!alive.expired()) expire(id);
                           });
  ++waitCount_;
  waiters_.push_back(std::move(w));
}

void LoopPool::expire(uint64_t id) {
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [id](const Waiter& w) { return w.id == id; });
  if (it == waiters_.end()) return;
  Waiter w = std::move(*it);
  waiters_.erase(it);
  waitDuration_ += Clock::now() - w.since;
  if (w.reserve) w.leaseDone(exhausted());
  else w.statementDone(exhausted());
  // Those behind it may fit where it did not.
  serveWaiters();
}

void LoopPool::serveWaiters() {
  if (serving_ || closed_) return;
  serving_ = true;
  while (!waiters_.empty()) {
    LoopConnection* c = waiters_.front().reserve ? forLease() : forStatement();
    if (c == nullptr) break;
    Waiter w = std::move(waiters_.front());
    waiters_.pop_front();
    loop_.CancelTimer(w.timer);
    waitDuration_ += Clock::now() - w.since;
    if (w.reserve) w.leaseDone(grant(*c));
    else c->Submit(std::move(w.st), std::move(w.statementDone));
  }
  serving_ = false;
}

void LoopPool::dropLost(LoopConnection& c) {
  Slot* s = slotOf(c);
  if (s == nullptr) return;
  if (s->lease != nullptr) s->lease->conn_ = nullptr;
  // Destroyed once the loss has run its course: the hook runs within the
  // connection's own call stack.
  std::shared_ptr<LoopConnection> gone(std::move(s->conn));
  slots_.erase(slots_.begin() + (s - slots_.data()));
  loop_.Defer([gone] {});
  // Its slot is free: a waiter may open a connection in its place.
  serveWaiters();
}

void LoopPool::Submit(LoopStatement st, LoopCompletion done) {
  if (closed_) {
    done(Pool::ClosedError());
    return;
  }
  if (waiters_.empty()) {
    if (LoopConnection* c = forStatement()) {
      c->Submit(std::move(st), std::move(done));
      return;
    }
  }
  Waiter w;
  w.st = std::move(st);
  w.statementDone = std::move(done);
  enqueue(std::move(w));
}

void LoopPool::Reserve(LeaseCompletion done) {
  if (closed_) {
    done(Pool::ClosedError());
    return;
  }
  if (waiters_.empty()) {
    if (LoopConnection* c = forLease()) {
      done(grant(*c));
      return;
    }
  }
  Waiter w;
  w.reserve = true;
  w.leaseDone = std::move(done);
  enqueue(std::move(w));
}

}  // namespace kestrum::connector
