/*
 * Lends connections to callers and bounds how many exist by counting slots in numOpen_, which
 * covers dials under way too. Acquire takes an idle connection, else reserves a slot and dials,
 * else queues a Waiter. A connection coming back through a Lease goes to the first waiter or the
 * idle list, or is closed, and a freed slot passes to the next waiter. Shared state changes under
 * mu_, while connections are moved out of it and destroyed after unlocking.
 */
#include "connector/pool.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/log.h"

namespace kestrum::connector {

namespace {

// Waits beyond a century are a century: the deadline must stay within the
// clock's range.
constexpr int64_t kMaxWaitMs = int64_t{100} * 365 * 24 * 3600 * 1000;

// Logs that `n` connections were closed and why; called without the lock.
void logClosed(std::string_view reason, std::size_t n = 1) {
  if (n == 0 || !log::Enabled(log::Level::kInfo)) return;
  log::Line(log::Level::kInfo, "connection closed")
      .Str("reason", reason)
      .Int("count", static_cast<int64_t>(n))
      .Write();
}

std::string_view reasonName(bool lifetime) { return lifetime ? "lifetime" : "idle time"; }

}  // namespace

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // The connection held so far goes back to its pool first; without the self check, a
    // self-assignment would give back the lease's own connection.
    reset();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    createdAt_ = o.createdAt_;
    reused_ = o.reused_;
  }
  return *this;
}

void Pool::Lease::reset() {
  // release runs while pool_ still holds its reference, since this lease may be the last owner and
  // dropping it then destroys the pool.
  if (conn_) pool_->release(std::move(conn_), createdAt_);
  pool_.reset();
}

std::shared_ptr<Pool> Pool::Create(Options opts, Dialer dial) {
  std::shared_ptr<Pool> p(new Pool(std::move(opts), std::move(dial)));
  // The thread gets a raw pointer: a shared one would keep the pool alive while the loop runs, so
  // ~Pool could never stop it.
  p->cleaner_ = std::thread([raw = p.get()] { raw->cleanerLoop(); });
  return p;
}

Pool::Pool(Options opts, Dialer dial)
    : cfg_(opts.config.Applied()),
      dial_(std::move(dial)),
      clock_(std::move(opts.clock)),
      maxLifetime_(cfg_.connMaxLifetimeMs),
      maxIdleTime_(cfg_.connMaxIdleTimeMs),
      cleanerMinPeriod_(opts.cleanerMinPeriod) {}

Pool::~Pool() { Close(); }

Pool::CloseReason Pool::expiry(const Entry& e, Clock::time_point t) const {
  // Lifetime is tested first, so a connection past both limits counts as lifetime; an age equal to
  // the limit is already expired.
  if (t - e.createdAt >= maxLifetime_) return CloseReason::kLifetime;
  if (t - e.idleSince >= maxIdleTime_) return CloseReason::kIdleTime;
  return CloseReason::kNone;
}

Pool::Lease Pool::makeLease(std::unique_ptr<PoolConn> c, Clock::time_point createdAt,
                            bool reused) {
  Lease l;
  l.pool_ = shared_from_this();
  l.conn_ = std::move(c);
  l.createdAt_ = createdAt;
  l.reused_ = reused;
  return l;
}

// With a limit of 10, 10 open and one waiter, the count goes to 9 and straight back to 10, the
// slot now being the waiter's to dial on. As a freed slot never lies open while someone queues, a
// new Acquire cannot overtake the queue.
void Pool::dropOpenLocked() {
  --numOpen_;
  if (closed_ || waiters_.empty() || numOpen_ >= cfg_.maxOpenConns) return;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  ++numOpen_;
  w->slotGranted = true;
  // Notified under mu_: once the lock is free, the waiter may return and take its condition
  // variable with it.
  w->cv.notify_one();
}

void Pool::unqueueLocked(Waiter* w) {
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

Result<Pool::Lease> Pool::Acquire(const Context& ctx) {
  if (ctx.cancelled()) return Context::CancelledError();
  // Declared before the lock so that connections found expired are closed
  // after the lock is released.
  std::vector<std::unique_ptr<PoolConn>> toClose;
  // Connections found expired, logged once the lock is gone.
  struct ExpiredLog {
    std::size_t lifetime = 0;
    std::size_t idleTime = 0;
    ~ExpiredLog() {
      logClosed(reasonName(true), lifetime);
      logClosed(reasonName(false), idleTime);
    }
  } expiredLog;
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (closed_) return ClosedError();
    if (!idle_.empty()) {
      Entry e = std::move(idle_.back());
      idle_.pop_back();
      CloseReason why = expiry(e, now());
      if (why != CloseReason::kNone) {
        ++(why == CloseReason::kLifetime ? maxLifetimeClosed_ : maxIdleTimeClosed_);
        dropOpenLocked();
        toClose.push_back(std::move(e.conn));
        ++(why == CloseReason::kLifetime ? expiredLog.lifetime : expiredLog.idleTime);
        continue;
      }
      // Off the idle list but still counted in numOpen_, so the slot stays taken while the
      // connection is probed without the lock.
      lk.unlock();
      toClose.clear();
      if (e.conn->CheckAlive()) return makeLease(std::move(e.conn), e.createdAt, true);
      // Destroyed before its slot is given up, so a dial in its place starts after this one is
      // gone. The loop then starts over, as the pool may have changed or closed while unlocked.
      e.conn.reset();
      logClosed("broken");
      lk.lock();
      dropOpenLocked();
      continue;
    }
    if (numOpen_ < cfg_.maxOpenConns) {
      ++numOpen_;
      lk.unlock();
      toClose.clear();
      return dialFor(ctx);
    }
    break;
  }

  if (cfg_.maxWaiting > 0 && static_cast<int64_t>(waiters_.size()) >= cfg_.maxWaiting) {
    lk.unlock();
    return ExhaustedError(0);
  }
  // Full: queue up. The cancel callback runs under the Context's lock and
  // takes mu_, so the registration is made and dropped without mu_ held.
  Waiter w;
  // The queue points into this stack frame, so w must be off it before returning: whoever hands
  // over, grants or closes removes it, and the timeout and cancel paths call unqueueLocked.
  waiters_.push_back(&w);
  ++waitCount_;
  const Clock::time_point start = Clock::now();
  lk.unlock();
  toClose.clear();
  Context::Registration reg = ctx.OnCancel([this, &w] {
    std::lock_guard<std::mutex> g(mu_);
    w.cancelled = true;
    w.cv.notify_one();
  });
  lk.lock();
  // Real time, whatever the clock of ages: the bound is the caller's.
  const Clock::time_point deadline =
      start + std::chrono::milliseconds(std::min(cfg_.acquireTimeoutMs, kMaxWaitMs));
  // The flags are set under mu_ and tested before the first sleep, so an event since the unlock
  // above is not lost. False means that none was set even at the deadline.
  const bool woken = w.cv.wait_until(
      lk, deadline, [&w] { return w.handed || w.slotGranted || w.closed || w.cancelled; });
  const Clock::duration waited = Clock::now() - start;
  waitDuration_ += waited;
  if (log::Enabled(log::Level::kInfo)) {
    const int64_t waitedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
    if (waitedMs >= log::PoolWaitMs()) {
      log::Line(log::Level::kInfo, "pool wait")
          .Num("waitedMs",
               static_cast<double>(
                   std::chrono::duration_cast<std::chrono::microseconds>(waited).count()) /
                   1000.0)
          .Str("outcome", !woken ? "timeout" : w.cancelled ? "cancelled"
                                            : w.closed      ? "pool closed"
                                                            : "ok")
          .Int("maxOpenConns", cfg_.maxOpenConns)
          .Write();
    }
  }
  if (!woken) {
    // Still queued, with nothing handed over: leaving is all there is.
    unqueueLocked(&w);
    lk.unlock();
    reg.reset();
    return ExhaustedError(cfg_.acquireTimeoutMs);
  }
  std::unique_ptr<PoolConn> handed = std::move(w.handed);
  // Cancellation wins even when a connection or slot arrived first; either must be passed on, or
  // the pool would count it as open for good.
  if (w.cancelled) {
    unqueueLocked(&w);
    if (w.slotGranted) dropOpenLocked();
    lk.unlock();
    reg.reset();
    if (handed) release(std::move(handed), w.handedCreatedAt);
    return Context::CancelledError();
  }
  lk.unlock();
  reg.reset();
  if (handed) return makeLease(std::move(handed), w.handedCreatedAt, true);
  if (w.slotGranted) return dialFor(ctx);
  return ClosedError();
}

Result<Pool::Lease> Pool::dialFor(const Context& ctx) {
  // numOpen_ already counts this connection.
  auto r = dial_(ctx);
  if (!r) {
    std::lock_guard<std::mutex> g(mu_);
    dropOpenLocked();
    return std::move(r).error();
  }
  std::unique_ptr<PoolConn> c = std::move(r).value();
  int64_t open = 0;
  {
    std::unique_lock<std::mutex> lk(mu_);
    // Close cannot reach a connection still being dialled, so one that finishes later is counted
    // out and closed here.
    if (closed_) {
      dropOpenLocked();
      lk.unlock();
      c.reset();
      logClosed("pool closed");
      return ClosedError();
    }
    open = numOpen_;
  }
  if (log::Enabled(log::Level::kInfo)) {
    log::Line(log::Level::kInfo, "connection opened").Int("open", open).Write();
  }
  return makeLease(std::move(c), now(), false);
}

// An overaged connection is closed even with callers waiting; its slot then lets the first of them
// dial. One handed to a waiter keeps its slot, so numOpen_ does not change.
void Pool::release(std::unique_ptr<PoolConn> c, Clock::time_point createdAt) {
  const bool reusable = c->Reusable();
  const Clock::time_point t = now();
  // Closed (if at all) when the function returns, after the lock is gone;
  // logged after that too (declared first, so run last).
  std::string_view closedWhy;
  struct LogAtExit {
    std::string_view& why;
    ~LogAtExit() {
      if (!why.empty()) logClosed(why);
    }
  } logAtExit{closedWhy};
  std::unique_ptr<PoolConn> toClose;
  std::lock_guard<std::mutex> g(mu_);
  if (!reusable || closed_) {
    dropOpenLocked();
    toClose = std::move(c);
    closedWhy = closed_ ? "pool closed" : "not reusable";
  } else if (t - createdAt >= maxLifetime_) {
    ++maxLifetimeClosed_;
    dropOpenLocked();
    toClose = std::move(c);
    closedWhy = "lifetime";
  } else if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->handed = std::move(c);
    w->handedCreatedAt = createdAt;
    w->cv.notify_one();
  } else if (static_cast<int64_t>(idle_.size()) >=
             std::min(cfg_.maxIdleConns, cfg_.maxOpenConns)) {
    ++maxIdleClosed_;
    dropOpenLocked();
    toClose = std::move(c);
    closedWhy = "idle limit";
  } else {
    idle_.push_back(Entry{std::move(c), createdAt, t});
  }
}

void Pool::Close() {
  std::vector<Entry> idle;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    // With 5 open and 3 idle, 2 stay counted until their holders give them back or their dials
    // end.
    numOpen_ -= static_cast<int64_t>(idle.size());
    for (Waiter* w : waiters_) {
      w->closed = true;
      w->cv.notify_one();
    }
    waiters_.clear();
  }
  cleanerCv_.notify_all();
  // Joined without mu_, which the loop needs in order to see closed_ and leave; a thread cannot
  // join itself, hence the id check.
  if (cleaner_.joinable() && cleaner_.get_id() != std::this_thread::get_id()) cleaner_.join();
  const std::size_t closing = idle.size();
  idle.clear();
  logClosed("pool closed", closing);
}

Error Pool::ExhaustedError(int64_t waitedMs) const {
  std::string m = "no database connection free: all " + std::to_string(cfg_.maxOpenConns) +
                  " of the pool are in use";
  if (waitedMs > 0) {
    m += " and none was given back within " + std::to_string(waitedMs) + " ms";
  } else {
    m += " and " + std::to_string(cfg_.maxWaiting) + " requests wait for one already";
  }
  return Error(std::move(m), waitedMs > 0 ? ErrorKind::kTimeout : ErrorKind::kPoolExhausted);
}

int64_t Pool::InUse() const {
  std::lock_guard<std::mutex> g(mu_);
  // Connections being dialled or probed count as in use, since they are in numOpen_ but not on the
  // idle list.
  return numOpen_ - static_cast<int64_t>(idle_.size());
}

PoolStats Pool::Stats() const {
  std::lock_guard<std::mutex> g(mu_);
  PoolStats s;
  s.maxOpenConnections = cfg_.maxOpenConns;
  s.openConnections = numOpen_;
  s.idle = static_cast<int64_t>(idle_.size());
  s.inUse = numOpen_ - s.idle;
  s.waitCount = waitCount_;
  // Summed in clock ticks and cut to milliseconds only here, so two waits of 0.6 ms report 1, not
  // 0.
  s.waitDurationMs = std::chrono::duration_cast<std::chrono::nanoseconds>(waitDuration_).count() /
                     1000000;
  s.maxIdleClosed = maxIdleClosed_;
  s.maxIdleTimeClosed = maxIdleTimeClosed_;
  s.maxLifetimeClosed = maxLifetimeClosed_;
  return s;
}

void Pool::cleanerLoop() {
  // With a lifetime of 30 minutes and an idle time of 5, the loop sleeps 5 minutes at most. An
  // idle connection with 40 s left shortens that to 40 s; one with 200 ms left, under a minimum
  // period of 1 s, to 1 s.
  const Clock::duration base = std::max<Clock::duration>(std::min(maxLifetime_, maxIdleTime_),
                                                         cleanerMinPeriod_);
  std::unique_lock<std::mutex> lk(mu_);
  while (!closed_) {
    // Sleep until the first idle connection expires, but at least the
    // minimum period and at most one full period.
    Clock::duration wait = base;
    const Clock::time_point t0 = now();
    for (const Entry& e : idle_) {
      Clock::duration left =
          std::min(e.createdAt + maxLifetime_ - t0, e.idleSince + maxIdleTime_ - t0);
      wait = std::min(wait, left);
    }
    wait = std::max<Clock::duration>(wait, cleanerMinPeriod_);
    // A returned connection does not wake the loop, so one may expire during the sleep; the check
    // in Acquire still keeps it from being handed out.
    cleanerCv_.wait_for(lk, wait, [this] { return closed_; });
    if (closed_) break;

    const Clock::time_point t = now();
    std::vector<std::unique_ptr<PoolConn>> expired;
    std::size_t lifetimeCount = 0;
    std::size_t idleTimeCount = 0;
    auto keep = idle_.begin();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      CloseReason why = expiry(*it, t);
      if (why == CloseReason::kNone) {
        // Survivors shift down in place: of A, B, C with B expired, C moves into B's place and the
        // erase below drops the tail. Their order must hold, as Acquire takes the most recently
        // returned from the back.
        if (keep != it) *keep = std::move(*it);
        ++keep;
        continue;
      }
      ++(why == CloseReason::kLifetime ? maxLifetimeClosed_ : maxIdleTimeClosed_);
      (why == CloseReason::kLifetime ? lifetimeCount : idleTimeCount) += 1;
      expired.push_back(std::move(it->conn));
    }
    idle_.erase(keep, idle_.end());
    for (std::size_t i = 0; i < expired.size(); ++i) dropOpenLocked();
    if (!expired.empty()) {
      lk.unlock();
      expired.clear();
      logClosed(reasonName(true), lifetimeCount);
      logClosed(reasonName(false), idleTimeCount);
      lk.lock();
    }
  }
}

}  // namespace kestrum::connector
