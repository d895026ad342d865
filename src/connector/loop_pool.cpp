/*
 * Spreads SQL statements over a bounded set of pipelined connections on one event loop and lends
 * single connections out as leases. Submit and Reserve take a connection from forStatement or
 * forLease when nobody is queued, and otherwise park the caller in waiters_, which serveWaiters
 * empties from the front when a lease comes back, a connection falls idle or is lost, or a waiter
 * times out. slots_ owns the connections and points at each lease holder while the lease points
 * back, so both links must be cut together. Timers and connection hooks test the alive_ token
 * before touching the pool.
 */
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
  // A lease may outlive the pool, and pool_ is a plain reference, so the weak token is tested
  // before it is used. A null conn_ means the pool has already unlinked this lease, in Close or
  // dropLost.
  if (conn_ != nullptr && !poolAlive_.expired()) pool_.released(*this);
}

void LoopLease::Submit(LoopStatement st, LoopCompletion done) {
  if (conn_ == nullptr) {
    done(NotSentError());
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
  // The join can block for as long as a cancel request still under way takes. These threads post
  // to the loop, so the loop must outlive the pool.
  for (std::thread& t : cancellers_) t.join();
}

void LoopPool::CancelRunning(std::function<void()> done) {
  struct Round {
    std::size_t left = 1;  // one for the loop below, so that done runs once
    std::function<void()> done;
  };
  auto round = std::make_shared<Round>();
  round->done = std::move(done);
  // With two busy connections left goes 1, 2, 3; the settle after the loop makes it 2 and the two
  // posted ones bring it to 0. With none busy, done runs before CancelRunning returns. settle
  // holds the round, not the pool.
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
  if (cleaner_ != 0) loop_.CancelTimer(cleaner_);
  cleaner_ = 0;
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
    // Unlinked here, the lease answers later statements with NotSentError and its destructor
    // leaves the pool alone.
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
  s.maxIdleClosed = maxIdleClosed_;
  s.maxIdleTimeClosed = maxIdleTimeClosed_;
  s.maxLifetimeClosed = maxLifetimeClosed_;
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

// The connection sits behind a unique_ptr, so the returned reference stays good when slots_ grows
// or shifts; a Slot pointer does not.
LoopConnection& LoopPool::open() {
  std::weak_ptr<int> alive = alive_;
  const Clock::time_point now = Clock::now();
  slots_.push_back(Slot{std::make_unique<LoopConnection>(
                            loop_, settings_,
                            [this, alive](LoopConnection& c,
                                          std::vector<LoopConnection::Unsent> unsent) {
                              if (!alive.expired()) dropLost(c, std::move(unsent));
                            },
                            [this, alive](LoopConnection& c) {
                              if (alive.expired()) return;
                              // Waiters go first: becameIdle might otherwise close, under the idle
                              // bound, the very connection a waiter could have used.
                              serveWaiters();
                              becameIdle(c);
                            }),
                        nullptr, now, now});
  armCleaner();
  return *slots_.back().conn;
}

bool LoopPool::idle(const Slot& s) {
  return s.lease == nullptr && s.conn->Pending() == 0 &&
         s.conn->state() != LoopConnection::State::kLost;
}

LoopPool::CloseReason LoopPool::expiry(const Slot& s, Clock::time_point now) const {
  // Lifetime is tested first, so a connection past both limits is counted in maxLifetimeClosed_
  // alone.
  if (now - s.createdAt >= std::chrono::milliseconds(cfg_.connMaxLifetimeMs)) return CloseReason::kLifetime;
  if (now - s.idleSince >= std::chrono::milliseconds(cfg_.connMaxIdleTimeMs)) return CloseReason::kIdleTime;
  return CloseReason::kNone;
}

// The slot goes at once, which frees room under maxOpenConns, while the connection lives on in the
// deferred closure. Erasing shifts later slots down, so Slot pointers and higher indexes are stale
// afterwards.
void LoopPool::closeSlot(std::size_t i) {
  std::shared_ptr<LoopConnection> gone(std::move(slots_[i].conn));
  slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(i));
  loop_.Defer([gone] {});
}

void LoopPool::becameIdle(LoopConnection& c) {
  Slot* s = slotOf(c);
  // Taken again meanwhile (serveWaiters), or not idle after all.
  if (s == nullptr || !idle(*s)) return;
  const Clock::time_point now = Clock::now();
  s->idleSince = now;
  const auto i = static_cast<std::size_t>(s - slots_.data());
  if (now - s->createdAt >= std::chrono::milliseconds(cfg_.connMaxLifetimeMs)) {
    ++maxLifetimeClosed_;
    closeSlot(i);
    return;
  }
  // The count includes this connection. With maxIdleConns 2 and maxOpenConns 10, the third
  // connection to fall idle makes it 3 and is closed; the other two stay.
  int64_t idleCount = 0;
  for (const Slot& o : slots_) idleCount += idle(o) ? 1 : 0;
  if (idleCount > std::min(cfg_.maxIdleConns, cfg_.maxOpenConns)) {
    ++maxIdleClosed_;
    closeSlot(i);
  }
}

void LoopPool::armCleaner() {
  // A nonzero cleaner_ means a timer is pending. With limits of 1800000 and 300000 ms it fires
  // after 300 s, with a limit of 200 ms after 1 s. It fires once: clean arms it again only while
  // slots remain, otherwise the next open does.
  if (cleaner_ != 0 || closed_) return;
  // As Pool's cleaner: the shorter of the two limits, at least a second.
  const auto period = std::max<Clock::duration>(
      std::chrono::milliseconds(std::min(cfg_.connMaxLifetimeMs, cfg_.connMaxIdleTimeMs)),
      std::chrono::seconds(1));
  cleaner_ = loop_.AddTimer(period, [this, alive = std::weak_ptr<int>(alive_)] {
    if (alive.expired()) return;
    cleaner_ = 0;
    clean();
  });
}

void LoopPool::dropExpiredIdle() {
  const Clock::time_point now = Clock::now();
  // Runs from the back because closeSlot erases: only slots already looked at move.
  for (std::size_t i = slots_.size(); i-- > 0;) {
    if (!idle(slots_[i])) continue;
    CloseReason why = expiry(slots_[i], now);
    if (why == CloseReason::kNone) continue;
    ++(why == CloseReason::kLifetime ? maxLifetimeClosed_ : maxIdleTimeClosed_);
    closeSlot(i);
  }
}

void LoopPool::clean() {
  dropExpiredIdle();
  if (!slots_.empty()) armCleaner();
}

LoopConnection* LoopPool::forStatement() {
  // An idle connection past its time is not handed out (as Pool does).
  dropExpiredIdle();
  LoopConnection* least = nullptr;
  for (Slot& s : slots_) {
    if (s.lease != nullptr || s.conn->state() == LoopConnection::State::kLost) continue;
    if (s.conn->Pending() == 0) return s.conn.get();
    if (least == nullptr || s.conn->Pending() < least->Pending()) least = s.conn.get();
  }
  // Reached only when no unreserved connection is free of statements. At a limit of 2, with 3 and
  // 1 statements pending, the second connection is returned; on a tie the earlier slot wins.
  if (static_cast<int64_t>(slots_.size()) < cfg_.maxOpenConns) return &open();
  return least;
}

LoopConnection* LoopPool::forLease() {
  dropExpiredIdle();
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
  const bool reset = lease.clientState_;
  if (s == nullptr) return;
  s->lease = nullptr;
  LoopConnection& c = *s->conn;
  if (!c.Reusable()) {
    // A transaction block left open, statements still on it, or a
    // connection gone bad: it serves no one else. Destroyed after this
    // turn's callbacks, since the holder may be inside one of them.
    closeSlot(static_cast<std::size_t>(s - slots_.data()));
    serveWaiters();
    return;
  }
  // The reset is issued before the queue is served, so a waiter's statement is submitted to this
  // connection after it.
  if (reset) c.ResetSession();
  serveWaiters();
  becameIdle(c);
}

void LoopPool::enqueue(Waiter w) {
  w.id = nextWaiter_++;
  w.since = Clock::now();
  const uint64_t id = w.id;
  // The timer carries the id and not a pointer, since the Waiter is moved into the queue and later
  // out of it. Once the waiter has been served, expire finds no such id and does nothing.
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
  // A lease given back inside leaseDone leads here again; the nested call returns and the outer
  // loop carries on with the queue.
  if (serving_ || closed_) return;
  serving_ = true;
  while (!waiters_.empty()) {
    // The front waiter is popped only once a connection is found for it. If there is none the loop
    // stops, even when a later waiter could be served, which keeps the queue first come, first
    // served.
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

void LoopPool::dropLost(LoopConnection& c, std::vector<LoopConnection::Unsent> unsent) {
  Slot* s = slotOf(c);
  if (s == nullptr) return;
  const bool leased = s->lease != nullptr;
  if (leased) s->lease->conn_ = nullptr;
  // Destroyed once the loss has run its course: the hook runs within the
  // connection's own call stack.
  closeSlot(static_cast<std::size_t>(s - slots_.data()));
  for (LoopConnection::Unsent& u : unsent) {
    // A lease's statements belong to its transaction: nowhere else to go.
    if (leased) u.done(LoopLease::NotSentError());
    else Submit(std::move(u.st), std::move(u.done));
  }
  // Its slot is free: a waiter may open a connection in its place.
  serveWaiters();
}

void LoopPool::Submit(LoopStatement st, LoopCompletion done) {
  if (closed_) {
    done(Pool::ClosedError());
    return;
  }
  // A newcomer must not overtake a waiter, so a connection is sought only when the queue is empty.
  // st and done are moved only on the path that returns, and are intact for the Waiter below.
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
