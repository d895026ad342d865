// Pool rules over fake connections: no server needed.
#include "connector/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrum::connector {
namespace {

using namespace std::chrono_literals;
using Clock = Pool::Clock;

// Shared record of what the fake connections went through.
struct FakeWorld {
  // Successful dials only. The new count also serves as the connection's id, so the first
  // connection dialled is 1.
  std::atomic<int> dialled{0};
  std::atomic<int> closed{0};
  // Kept by the threads of ConcurrentUseStaysWithinTheLimits themselves, as a count independent of
  // the pool's own statistics.
  std::atomic<int> inUse{0};
  std::atomic<int> maxInUse{0};
  // While set, the dial function made in PoolTest::make returns an error before it counts or
  // builds anything.
  std::atomic<bool> failDial{false};
};

// Being destroyed is what counts as being closed, so `closed` shows when the pool really lets go
// of a connection. The FakeWorld is not owned and must outlive every connection.
class FakeConn final : public PoolConn {
 public:
  FakeConn(FakeWorld* w, int id) : w_(w), id_(id) {}
  ~FakeConn() override { w_->closed++; }
  bool CheckAlive() override { return alive; }
  bool Reusable() const override { return reusable; }
  int id() const { return id_; }

  // The test sets these two through a lease to choose the answers the pool gets: `alive` for
  // CheckAlive, `reusable` for Reusable.
  bool alive = true;
  bool reusable = true;

 private:
  FakeWorld* w_;
  int id_;
};

// The cast is unchecked. It holds because the dial function in PoolTest::make builds nothing but
// FakeConn.
FakeConn& fake(const Pool::Lease& l) { return static_cast<FakeConn&>(l.conn()); }

// A clock the test moves by hand.
struct ManualClock {
  // Atomic because a test moves the time while the pool may be reading it from another thread.
  std::atomic<int64_t> ms{0};
  Clock::time_point now() const { return Clock::time_point(std::chrono::milliseconds(ms.load())); }
};

// The pool's clock and dial function capture the fixture, so no pool may outlive it. The tests
// keep their pools and leases as locals, which are gone before world_ and clock_ are destroyed.
class PoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<Pool> make(PoolConfig cfg, bool manualClock = false,
                             std::chrono::milliseconds cleanerMin = 1000ms) {
    Pool::Options o;
    o.config = cfg;
    o.cleanerMinPeriod = cleanerMin;
    if (manualClock) o.clock = [this] { return clock_.now(); };
    return Pool::Create(std::move(o), [this](const Context&) -> Result<std::unique_ptr<PoolConn>> {
      if (world_.failDial) return Error("could not connect to server: Connection refused",
                                        ErrorKind::kDatabase);
      int id = ++world_.dialled;
      return std::unique_ptr<PoolConn>(std::make_unique<FakeConn>(&world_, id));
    });
  }

  // For tests that expect success: a failure is recorded and an empty lease returned. Tests that
  // expect an error call Pool::Acquire directly.
  Pool::Lease acquire(Pool& p, const Context& ctx) {
    auto r = p.Acquire(ctx);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(r).value() : Pool::Lease();
  }

  // Waits (bounded) until `pred` holds.
  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    // The limit runs on real time even in tests that move the pool's clock by hand; a stopped
    // clock would never end the loop.
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    // One last look after the limit, in case the condition came true during the final sleep.
    return pred();
  }

  FakeWorld world_;
  ManualClock clock_;
  Context ctx_;
};

TEST(PoolConfigTest, DefaultsForZeroAndNegative) {
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{-300}}) {
    // The four values are the open limit, the idle limit, the lifetime and the idle time.
    // acquireTimeoutMs and maxWaiting keep their initial values here, and Applied() must still
    // yield 10000 and 0.
    PoolConfig c{v, v, v, v};
    PoolConfig a = c.Applied();
    EXPECT_EQ(a.maxOpenConns, 20);
    EXPECT_EQ(a.maxIdleConns, 20);
    EXPECT_EQ(a.connMaxLifetimeMs, 300000);
    EXPECT_EQ(a.connMaxIdleTimeMs, 60000);
    EXPECT_EQ(a.acquireTimeoutMs, 10000);
    EXPECT_EQ(a.maxWaiting, 0);
  }
  PoolConfig own = PoolConfig{3, 2, 1000, 500}.Applied();
  EXPECT_EQ(own.maxOpenConns, 3);
  EXPECT_EQ(own.maxIdleConns, 2);
  EXPECT_EQ(own.connMaxLifetimeMs, 1000);
  EXPECT_EQ(own.connMaxIdleTimeMs, 500);
}

// The idle limit left unset follows the effective open limit, whether that
// was set or defaulted; one that is set keeps its value.
TEST(PoolConfigTest, IdleLimitFollowsTheOpenLimitUnlessSet) {
  // Applied() does not lower a set idle limit to the open limit: 2 open with 10 idle comes back as
  // 2 and 10.
  const struct {
    int64_t open, idle, wantOpen, wantIdle;
  } cases[] = {{0, 0, 20, 20}, {32, 0, 32, 32}, {7, -1, 7, 7},
               {0, 5, 20, 5},  {32, 5, 32, 5},  {2, 10, 2, 10}};
  for (const auto& c : cases) {
    PoolConfig a = PoolConfig{c.open, c.idle, 0, 0}.Applied();
    EXPECT_EQ(a.maxOpenConns, c.wantOpen) << c.open << "/" << c.idle;
    EXPECT_EQ(a.maxIdleConns, c.wantIdle) << c.open << "/" << c.idle;
  }
}

TEST_F(PoolTest, ReusesAnIdleConnection) {
  auto p = make({});
  int first;
  {
    // The lease ends with this block, which gives the connection back, so the next acquire finds
    // it idle.
    auto l = acquire(*p, ctx_);
    first = fake(l).id();
    EXPECT_FALSE(l.reused());
    PoolStats s = p->Stats();
    EXPECT_EQ(s.maxOpenConnections, 20);
    EXPECT_EQ(s.openConnections, 1);
    EXPECT_EQ(s.inUse, 1);
    EXPECT_EQ(s.idle, 0);
  }
  auto l = acquire(*p, ctx_);
  EXPECT_EQ(fake(l).id(), first);
  EXPECT_TRUE(l.reused());
  EXPECT_EQ(world_.dialled, 1);
  l.reset();
  PoolStats s = p->Stats();
  EXPECT_EQ(s.openConnections, 1);
  EXPECT_EQ(s.inUse, 0);
  EXPECT_EQ(s.idle, 1);
}

TEST_F(PoolTest, CallersWaitAtTheOpenLimitAndAreCounted) {
  auto p = make({2, 2, 0, 0});
  auto a = acquire(*p, ctx_);
  auto b = acquire(*p, ctx_);
  auto waiter = std::async(std::launch::async, [&] {
    auto l = acquire(*p, ctx_);
    return fake(l).id();
  });
  // Seeing waitCount reach 1 proves that the other thread is queued before a connection is given
  // back. The sleep after it then guarantees at least 30 ms of waiting for the duration check.
  ASSERT_TRUE(eventually([&] { return p->Stats().waitCount == 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(waiter.wait_for(0ms), std::future_status::timeout);
  // Read before the reset, after which the lease no longer holds the connection.
  const int given = fake(a).id();
  a.reset();
  EXPECT_EQ(waiter.get(), given);  // handed over directly
  PoolStats s = p->Stats();
  // waitCount is a running total, not the present queue length: it stays 1 after the waiter has
  // been served.
  EXPECT_EQ(s.waitCount, 1);
  EXPECT_GE(s.waitDurationMs, 30);
  EXPECT_EQ(s.openConnections, 2);
  EXPECT_EQ(world_.dialled, 2);
}

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  auto p = make({1, 1, 0, 0});
  auto held = acquire(*p, ctx_);
  std::mutex mu;
  std::vector<int> order;
  auto waiter = [&](int who) {
    // `who` is captured by value because the thread outlives this call's parameter. The lock is
    // released before the lease, so with a single connection the first waiter has written its
    // number before the second can be served.
    return std::async(std::launch::async, [&, who] {
      auto l = acquire(*p, ctx_);
      std::lock_guard<std::mutex> g(mu);
      order.push_back(who);
    });
  };
  auto first = waiter(1);
  // The second thread starts only once the first is counted as waiting; otherwise thread
  // scheduling would decide the arrival order.
  ASSERT_TRUE(eventually([&] { return p->Stats().waitCount == 1; }));
  auto second = waiter(2);
  ASSERT_TRUE(eventually([&] { return p->Stats().waitCount == 2; }));
  held.reset();
  first.get();
  second.get();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(PoolTest, WaitEndsAtTheTimeoutAndTheQueueIsBounded) {
  PoolConfig cfg{1, 1, 0, 0};
  cfg.acquireTimeoutMs = 300;
  cfg.maxWaiting = 1;
  auto p = make(cfg);
  auto held = acquire(*p, ctx_);
  auto waiter = std::async(std::launch::async, [&] {
    // Taken before Acquire, so the measured time includes the whole wait and cannot fall short of
    // the 300 ms limit.
    const auto t0 = Clock::now();
    auto r = p->Acquire(ctx_);
    return std::make_tuple(r ? std::string("a lease") : r.error().message(),
                           r ? ErrorKind::kGeneric : r.error().kind(), Clock::now() - t0);
  });
  // The waiter must fill the single queue place first, or the call below would itself wait instead
  // of being refused.
  ASSERT_TRUE(eventually([&] { return p->Stats().waitCount == 1; }));
  // The queue is full: the next caller fails at once.
  auto r = p->Acquire(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "no database connection free: all 1 of the pool are in use and 1 requests wait for "
            "one already");
  EXPECT_EQ(r.error().kind(), ErrorKind::kPoolExhausted);
  auto [msg, kind, waited] = waiter.get();
  EXPECT_EQ(kind, ErrorKind::kTimeout);
  EXPECT_EQ(msg,
            "no database connection free: all 1 of the pool are in use and none was given back "
            "within 300 ms");
  EXPECT_GE(waited, 300ms);
  // The waiter has left the queue: the connection given back is kept idle
  // and serves the next caller.
  held.reset();
  PoolStats s = p->Stats();
  EXPECT_EQ(s.openConnections, 1);
  EXPECT_EQ(s.idle, 1);
  auto again = acquire(*p, ctx_);
  EXPECT_TRUE(again.reused());
  EXPECT_EQ(world_.dialled, 1);
}

TEST_F(PoolTest, CancelledWaiterStopsWaiting) {
  auto p = make({1, 1, 0, 0});
  auto held = acquire(*p, ctx_);
  // A context of its own, so cancelling it leaves ctx_ usable.
  Context waitCtx;
  auto waiter = std::async(std::launch::async, [&] { return p->Acquire(waitCtx); });
  ASSERT_TRUE(eventually([&] { return p->Stats().waitCount == 1; }));
  waitCtx.Cancel();
  // The error must be the cancellation. A waiter that Cancel did not wake would sit out the
  // default 10000 ms and end with a timeout instead.
  auto r = waiter.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled);
  // The connection given back later goes to the idle list, not to the
  // departed waiter.
  held.reset();
  EXPECT_EQ(p->Stats().idle, 1);
  EXPECT_EQ(p->Stats().openConnections, 1);
}

TEST_F(PoolTest, CancelledContextGetsNothing) {
  auto p = make({});
  Context c;
  c.Cancel();
  // The pool is empty and could dial at once, yet the context is checked first: no connection is
  // made.
  auto r = p->Acquire(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_EQ(world_.dialled, 0);
}

// Connections given back after `taken` were in use at once: the idle bound
// (by default the open bound) keeps some and closes the rest; taking as
// many again dials only for those closed.
TEST_F(PoolTest, IdleBoundWhenGivingBack) {
  const struct {
    PoolConfig cfg;
    int taken;
    int64_t idle;
  } cases[] = {
      {{5, 2, 0, 0}, 4, 2},   // the surplus over the idle bound is closed
      {{2, 10, 0, 0}, 2, 2},  // an idle bound above the open bound
      {{}, 20, 20},           // the defaults keep every connection
      {{32, 0, 0, 0}, 32, 32},
      {{0, 5, 0, 0}, 8, 5},  // a set idle bound keeps its meaning
  };
  for (const auto& c : cases) {
    const std::string at = std::to_string(c.cfg.maxOpenConns) + "/" +
                           std::to_string(c.cfg.maxIdleConns);
    auto p = make(c.cfg);
    // All cases share world_, so each one counts from its own starting values.
    const int dialled = world_.dialled, closed = world_.closed;
    // The leases of a round end together. For limits 5 and 2 with 4 taken, round one dials 4 and
    // closes 2; round two reuses 2, dials 2 and closes 2. That makes 2 * 4 - 2 = 6 dials and 2 *
    // (4 - 2) = 4 closings.
    for (int round = 0; round < 2; ++round) {
      std::vector<Pool::Lease> ls;
      for (int i = 0; i < c.taken; ++i) ls.push_back(acquire(*p, ctx_));
    }
    PoolStats s = p->Stats();
    EXPECT_EQ(s.idle, c.idle) << at;
    EXPECT_EQ(s.openConnections, c.idle) << at;
    EXPECT_EQ(s.maxIdleClosed, 2 * (c.taken - c.idle)) << at;
    EXPECT_EQ(world_.closed - closed, 2 * (c.taken - c.idle)) << at;
    EXPECT_EQ(world_.dialled - dialled, 2 * c.taken - c.idle) << at;
  }
}

TEST_F(PoolTest, ExpiryWhenHandingOut) {
  struct Case { int64_t advanceMs; int64_t lifetimeClosed; int64_t idleTimeClosed; };
  const Case cases[] = {
      {999, 0, 0},    // still young enough and not idle too long
      {1000, 0, 1},   // idle time reached
      {5000, 1, 0},   // lifetime wins over idle time
  };
  for (const auto& c : cases) {
    // The previous case's lease and pool are gone by now, so their closings cannot leak into these
    // counts.
    world_.dialled = 0;
    world_.closed = 0;
    clock_.ms = 0;
    auto p = make({5, 5, 5000, 1000}, true);
    acquire(*p, ctx_).reset();
    clock_.ms = c.advanceMs;
    // Both limits include their end point: idle for exactly 1000 ms is too long. At 5000 ms both
    // limits are reached, but only the lifetime is counted, so one connection never adds to both
    // totals.
    auto l = acquire(*p, ctx_);
    PoolStats s = p->Stats();
    EXPECT_EQ(s.maxLifetimeClosed, c.lifetimeClosed) << c.advanceMs;
    EXPECT_EQ(s.maxIdleTimeClosed, c.idleTimeClosed) << c.advanceMs;
    EXPECT_EQ(s.openConnections, 1) << c.advanceMs;
    EXPECT_EQ(world_.dialled, 1 + c.lifetimeClosed + c.idleTimeClosed) << c.advanceMs;
  }
}

TEST_F(PoolTest, LifetimeCheckedWhenGivenBack) {
  auto p = make({5, 5, 1000, 60000}, true);
  auto l = acquire(*p, ctx_);
  // The connection is exactly as old as its lifetime allows and far below the idle time of 60000
  // ms. It is closed on return instead of being kept idle.
  clock_.ms = 1000;
  l.reset();
  PoolStats s = p->Stats();
  EXPECT_EQ(s.maxLifetimeClosed, 1);
  EXPECT_EQ(s.openConnections, 0);
  EXPECT_EQ(world_.closed, 1);
}

TEST_F(PoolTest, CleanerClosesExpiredIdleConnections) {
  auto p = make({5, 5, 60000, 1000}, true, 5ms);
  {
    auto a = acquire(*p, ctx_);
    auto b = acquire(*p, ctx_);
  }
  // The manual clock still stands at 0, so nothing can have expired yet, however often the cleaner
  // has run.
  ASSERT_EQ(p->Stats().idle, 2);
  clock_.ms = 1000;
  // No Acquire follows, so these closings do not come from the check made when handing out. The
  // cleaner runs on real time, hence the polling.
  ASSERT_TRUE(eventually([&] { return p->Stats().idle == 0; }));
  PoolStats s = p->Stats();
  EXPECT_EQ(s.maxIdleTimeClosed, 2);
  EXPECT_EQ(s.openConnections, 0);
  EXPECT_EQ(world_.closed, 2);
}

TEST_F(PoolTest, CleanerUsesRealTimeByDefault) {
  // The idle time is 40 ms of real time, with a cleaner period of at least 10 ms; the test only
  // has to wait.
  auto p = make({5, 5, 60000, 40}, false, 10ms);
  acquire(*p, ctx_).reset();
  ASSERT_TRUE(eventually([&] { return p->Stats().maxIdleTimeClosed == 1; }));
  EXPECT_EQ(p->Stats().openConnections, 0);
}

TEST_F(PoolTest, DeadIdleConnectionIsReplaced) {
  auto p = make({});
  {
    auto l = acquire(*p, ctx_);
    // `reusable` stays true, so the pool takes the connection back and finds it dead only when it
    // is wanted again.
    fake(l).alive = false;  // dies while idle
  }
  auto l = acquire(*p, ctx_);
  EXPECT_EQ(fake(l).id(), 2);
  EXPECT_FALSE(l.reused());
  EXPECT_EQ(world_.closed, 1);
  EXPECT_EQ(p->Stats().openConnections, 1);
}

TEST_F(PoolTest, UnusableConnectionIsClosedAndFreesASlotForAWaiter) {
  auto p = make({1, 1, 0, 0});
  auto held = acquire(*p, ctx_);
  auto waiter = std::async(std::launch::async, [&] {
    auto l = acquire(*p, ctx_);
    return fake(l).id();
  });
  ASSERT_TRUE(eventually([&] { return p->Stats().waitCount == 1; }));
  // Closing the returned connection must also wake the waiter. With a limit of 1, id 2 proves that
  // it did not receive the unusable connection.
  fake(held).reusable = false;
  held.reset();
  EXPECT_EQ(waiter.get(), 2);  // dialled a fresh one in the freed slot
  EXPECT_EQ(world_.closed, 1);
  EXPECT_EQ(p->Stats().openConnections, 1);
}

TEST_F(PoolTest, DialFailurePassesThroughAndFreesTheSlot) {
  auto p = make({1, 1, 0, 0});
  world_.failDial = true;
  auto r = p->Acquire(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not connect to server: Connection refused");
  EXPECT_EQ(r.error().kind(), ErrorKind::kDatabase);
  EXPECT_EQ(p->Stats().openConnections, 0);
  world_.failDial = false;
  // With a limit of 1, a slot still held by the failed dial would leave this call waiting until it
  // timed out.
  auto l = acquire(*p, ctx_);
  EXPECT_EQ(p->Stats().openConnections, 1);
}

TEST_F(PoolTest, CloseFailsWaitersAndLaterCallsAndClosesReturns) {
  auto p = make({1, 1, 0, 0});
  auto held = acquire(*p, ctx_);
  auto waiter = std::async(std::launch::async, [&] { return p->Acquire(ctx_); });
  ASSERT_TRUE(eventually([&] { return p->Stats().waitCount == 1; }));
  // Close wakes the waiter with an error but leaves the leased connection open: the holder may
  // still be using it. That connection is closed when its lease ends.
  p->Close();
  auto w = waiter.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "connection pool is closed");
  auto later = p->Acquire(ctx_);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "connection pool is closed");
  EXPECT_EQ(world_.closed, 0);
  held.reset();
  EXPECT_EQ(world_.closed, 1);
  EXPECT_EQ(p->Stats().openConnections, 0);
  p->Close();  // idempotent
}

TEST_F(PoolTest, CloseClosesIdleConnections) {
  auto p = make({});
  {
    auto a = acquire(*p, ctx_);
    auto b = acquire(*p, ctx_);
  }
  // Both connections are idle by now, so Close itself destroys them.
  p->Close();
  EXPECT_EQ(world_.closed, 2);
  PoolStats s = p->Stats();
  EXPECT_EQ(s.openConnections, 0);
  EXPECT_EQ(s.idle, 0);
}

TEST_F(PoolTest, LeaseOutlivesItsOwnerHandle) {
  auto p = make({});
  auto l = acquire(*p, ctx_);
  std::weak_ptr<Pool> weak = p;
  p.reset();
  EXPECT_FALSE(weak.expired());  // the lease keeps the pool alive
  // The lease was the last owner, so ending it frees the pool together with its connection.
  l.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(world_.closed, 1);
}

TEST_F(PoolTest, ConcurrentUseStaysWithinTheLimits) {
  auto p = make({3, 2, 0, 0});
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto r = p->Acquire(ctx_);
        if (!r) {
          failures++;
          continue;
        }
        // Counted only while the lease is held: raised after Acquire and lowered before the lease
        // ends with the iteration. Lowering it later could let another thread count the same
        // connection and show more than 3.
        int now = ++world_.inUse;
        int seen = world_.maxInUse.load();
        // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends
        // once this value is stored or another thread has stored one at least as high.
        while (now > seen && !world_.maxInUse.compare_exchange_weak(seen, now)) {
        }
        if ((i + t) % 7 == 0) fake(*r).reusable = false;  // some get closed
        if (i % 50 == 0) std::this_thread::yield();
        --world_.inUse;
      }
    });
  }
  for (auto& t : ts) t.join();
  // Eight threads share three connections, so up to five may wait. None may be refused, which
  // shows that a maxWaiting of 0 does not mean an empty queue.
  EXPECT_EQ(failures, 0);
  EXPECT_LE(world_.maxInUse, 3);
  PoolStats s = p->Stats();
  EXPECT_EQ(s.inUse, 0);
  EXPECT_LE(s.openConnections, 2);
  EXPECT_EQ(s.openConnections, s.idle);
  // Every connection dialled is either closed or still open, so none was lost or counted twice.
  EXPECT_EQ(world_.dialled - world_.closed, s.openConnections);
}

TEST_F(PoolTest, ConcurrentCancellationAndClose) {
  auto p = make({2, 2, 0, 0});
  std::vector<std::thread> ts;
  std::vector<std::unique_ptr<Context>> ctxs;
  // Each thread gets its own context, so three can be cancelled while the others carry on until
  // Close.
  for (int t = 0; t < 6; ++t) ctxs.push_back(std::make_unique<Context>());
  std::atomic<int> ok{0}, cancelled{0}, closed{0};
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto r = p->Acquire(*ctxs[t]);
        // The lease lasts to the end of the iteration, so the yield happens with the connection
        // still held and gives the other threads a chance to queue.
        if (r) {
          ok++;
          std::this_thread::yield();
        } else if (r.error().kind() == ErrorKind::kCancelled) {
          cancelled++;
          return;
        } else {
          // Any failure other than a cancellation is counted here and ends the thread.
          closed++;
          return;
        }
      }
    });
  }
  std::this_thread::sleep_for(5ms);
  for (int t = 0; t < 3; ++t) ctxs[t]->Cancel();
  std::this_thread::sleep_for(5ms);
  p->Close();
  for (auto& t : ts) t.join();
  // The other two counters are not checked, since a thread may finish its 200 rounds before Cancel
  // or Close reaches it.
  EXPECT_GT(ok.load(), 0);
  EXPECT_EQ(p->Stats().openConnections, 0);
  // All threads have been joined, so no lease is left and a closed pool must have destroyed every
  // connection it dialled.
  EXPECT_EQ(world_.dialled, world_.closed);
}

}  // namespace
}  // namespace kestrum::connector
