// The building blocks of interactive transactions, without a database:
// transaction ids, the timer queue and the per-transaction use gate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "query/engine/tx_gate.h"
#include "query/engine/tx_id.h"
#include "query/engine/tx_timer.h"

namespace kestrum::engine {
namespace {

using namespace std::chrono_literals;

// Polls `pred` about once a millisecond until it holds or `limit` has passed. The call after the
// loop gives a condition that came true during the last sleep one more chance, and makes `pred`
// run at least once even with a zero limit. `pred` is called without any lock, so it has to take
// the ones it needs.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// 8-4-4-4-12 lowercase hexadecimal digits, version 4, RFC 4122 variant.
bool isUUIDv4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 is the version digit. The variant fixes the top two bits of digit 19 to 10, which
  // leaves 8, 9, a and b.
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

TEST(TransactionID, IsALowercaseVersion4UUID) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    Result<std::string> id = NewTransactionID();
    ASSERT_TRUE(id.has_value()) << id.error().message();
    ASSERT_EQ(id->size(), 36u);
    ASSERT_TRUE(isUUIDv4(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(TransactionID, EveryFreeBitVaries) {
  // Over many ids each of the 30 free hexadecimal digits takes several
  // values: a generator stuck on part of the id shows here.
  std::vector<std::set<char>> digits(36);
  for (int i = 0; i < 200; ++i) {
    Result<std::string> id = NewTransactionID();
    ASSERT_TRUE(id.has_value());
    for (std::size_t k = 0; k < 36; ++k) digits[k].insert((*id)[k]);
  }
  for (std::size_t k = 0; k < 36; ++k) {
    if (k == 8 || k == 13 || k == 18 || k == 23) {
      EXPECT_EQ(digits[k], std::set<char>{'-'});
    } else if (k == 14) {
      EXPECT_EQ(digits[k], std::set<char>{'4'});
    } else if (k == 19) {
      EXPECT_EQ(digits[k], (std::set<char>{'8', '9', 'a', 'b'}));
    } else {
      // In 200 ids a uniformly random digit misses a given value with probability (15/16)^200,
      // about 0.0000025, so a healthy generator practically always passes. A digit with one bit
      // stuck takes at most 8 values and fails.
      EXPECT_GT(digits[k].size(), 8u) << "digit " << k;
    }
  }
}

TEST(TimerQueue, RunsActionsInDueOrderOnOneThread) {
  TimerQueue q;
  ASSERT_TRUE(q.Start());
  std::mutex mu;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  // `n` is captured by value because the parameter is gone once `record` returns, long before the
  // queue runs the action.
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard<std::mutex> lk(mu);
      order.push_back(n);
      threads.insert(std::this_thread::get_id());
    };
  };
  // Scheduled as 3, 1, 2, so the expected order can only come from the due times. The handles stay
  // in variables because destroying one stops its timer.
  auto t3 = q.Schedule(60ms, record(3));
  auto t1 = q.Schedule(20ms, record(1));
  auto t2 = q.Schedule(40ms, record(2));
  q.Post(record(0));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return order.size() == 4;
  }));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(q.Pending(), 0u);
}

TEST(TimerQueue, StoppedTimersNeverRun) {
  TimerQueue q;
  ASSERT_TRUE(q.Start());
  std::atomic<int> ran{0};
  // Each action adds a different amount, so the total tells which ones ran: 1 means only `kept`,
  // 11 would mean that the destroyed one ran too.
  auto stopped = q.Schedule(30ms, [&] { ran += 100; });
  {
    auto destroyed = q.Schedule(30ms, [&] { ran += 10; });
  }  // the destructor stops it
  auto kept = q.Schedule(30ms, [&] { ran += 1; });
  stopped->Stop();
  stopped->Stop();  // twice is harmless
  EXPECT_EQ(q.Pending(), 1u);
  ASSERT_TRUE(eventually([&] { return ran.load() != 0; }));
  // All three timers had the same delay, so this extra wait gives a wrongly surviving one time to
  // show up in `ran`.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran.load(), 1);
  kept->Stop();  // after it ran: nothing happens
}

TEST(TimerQueue, ActionMayStopItsOwnAndOtherTimers) {
  TimerQueue q;
  ASSERT_TRUE(q.Start());
  std::unique_ptr<TxTimer> self, other;
  std::atomic<int> ran{0};
  std::mutex mu;
  {
    // Holds the action back until both handles are assigned. Without the lock it could fire after
    // 10ms and reset `self` or `other` while this thread is still writing them.
    std::lock_guard<std::mutex> lk(mu);
    self = q.Schedule(10ms, [&] {
      std::lock_guard<std::mutex> lk2(mu);
      self.reset();   // destroys the running timer's handle
      other.reset();  // and stops a pending one
      ++ran;
    });
    other = q.Schedule(40ms, [&] { ran += 100; });
  }
  ASSERT_TRUE(eventually([&] { return ran.load() != 0; }));
  // Runs past the 40ms at which `other` would have fired and raised the total to 101.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(ran.load(), 1);
}

TEST(TimerQueue, DestructorDropsPendingAndWaitsForTheRunningAction) {
  std::atomic<bool> started{false}, finished{false}, dropped{false};
  std::unique_ptr<TxTimer> pending;
  {
    TimerQueue q;
    ASSERT_TRUE(q.Start());
    q.Post([&] {
      started = true;
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    pending = q.Schedule(1h, [&] { dropped = true; });
    // Makes sure the posted action is already running, so the queue is destroyed during its 50ms
    // sleep and `finished` shows whether the destructor waited.
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    pending.reset();
  }
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(dropped.load());
}

TEST(TimerQueue, PostBeforeStartIsDroppedAndHugeDelaysDoNotOverflow) {
  TimerQueue q;
  std::atomic<int> ran{0};
  q.Post([&] { ++ran; });
  EXPECT_EQ(q.Pending(), 0u);
  ASSERT_TRUE(q.Start());
  ASSERT_TRUE(q.Start());  // idempotent
  // Adding the largest duration to the current time would overflow; a due time wrapped into the
  // past would run this action at once and add 100.
  auto far = q.Schedule(TimerQueue::Clock::duration::max(), [&] { ran += 100; });
  auto near = q.Schedule(5ms, [&] { ++ran; });
  // Exactly 1 also shows that the action posted before `Start` was dropped, as it would have made
  // the count 2. What is still pending afterwards is `far`.
  ASSERT_TRUE(eventually([&] { return ran.load() == 1; }));
  EXPECT_EQ(q.Pending(), 1u);
}

TEST(TxGate, RequestsEnterOneAtATime) {
  TxGate gate;
  std::atomic<int> inside{0}, maxInside{0}, served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        Context stmt;
        TxGateUse use(gate, stmt);
        ASSERT_TRUE(use.entered());
        int now = ++inside;
        int seen = maxInside.load();
        // A failed exchange reloads `seen`, so the loop ends once the stored maximum is at least
        // `now`, whichever thread stored it.
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        // Has to come before `Leave`, since the next thread may enter right after it and would
        // otherwise be counted together with this one.
        --inside;
        ++served;
        EXPECT_FALSE(use.Leave());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(served.load(), 400);
  EXPECT_EQ(maxInside.load(), 1);
}

TEST(TxGate, WaitingEndLetsTheRequestInsideFinishAndTurnsOthersAway) {
  TxGate gate;
  Context stmt;
  ASSERT_TRUE(gate.Enter(stmt));
  std::atomic<bool> waiterEntered{false}, waiterDone{false}, ended{false};
  std::thread waiter([&] {
    Context other;
    waiterEntered = gate.Enter(other);
    waiterDone = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiterDone.load()) << "a second request waits for the first";
  std::thread ender([&] {
    EXPECT_TRUE(gate.End(TxGate::EndMode::kWait));
    ended = true;
  });
  // The join returns while the first request is still inside, so it is the closing of the gate,
  // not a free place, that ends the wait.
  waiter.join();
  EXPECT_FALSE(waiterEntered.load()) << "a closed gate turns waiting requests away";
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ended.load()) << "End(kWait) waits for the request inside";
  EXPECT_FALSE(stmt.cancelled());
  // False because the waiting `End` returns true and takes over the ending; the request inside has
  // nothing to roll back.
  EXPECT_FALSE(gate.Leave());
  ender.join();
  EXPECT_TRUE(ended.load());
  Context late;
  EXPECT_FALSE(gate.Enter(late));
}

TEST(TxGate, DeferredEndCancelsTheStatementAndHandsOverTheRollback) {
  TxGate gate;
  Context stmt;
  ASSERT_TRUE(gate.Enter(stmt));
  // False tells the caller that the rollback is not its job. Exactly one side gets true: here
  // `Leave`, and `End` itself when nobody is inside, as in the next test.
  EXPECT_FALSE(gate.End(TxGate::EndMode::kDefer));
  EXPECT_TRUE(stmt.cancelled());
  EXPECT_TRUE(gate.Leave()) << "the request inside must roll back";
  Context late;
  EXPECT_FALSE(gate.Enter(late));
}

TEST(TxGate, DeferredEndOfAnIdleGateIsTheCallers) {
  TxGate gate;
  Context stmt;
  ASSERT_TRUE(gate.Enter(stmt));
  EXPECT_FALSE(gate.Leave());
  EXPECT_TRUE(gate.End(TxGate::EndMode::kDefer));
  // The statement had already left, so ending the gate no longer reaches its context.
  EXPECT_FALSE(stmt.cancelled());
}

TEST(TxGate, RegistrationIsReleasedWithTheGate) {
  Context begin;
  std::atomic<int> calls{0};
  {
    auto gate = std::make_unique<TxGate>();
    gate->HoldRegistration(begin.OnCancel([&] { ++calls; }));
  }
  // The gate held the registration and is destroyed by now, so cancelling the context that
  // outlives it must not run the callback.
  begin.Cancel();
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace kestrum::engine
