// One-shot timers for the expiry of interactive transactions.
//
// A TimerQueue serves every timer of one engine with a single worker
// thread, started on first use (Start) and joined by the destructor, so an
// open transaction never costs a thread of its own. Actions run on that
// worker, one at a time, outside the queue's lock; they must be short
// (an expiry takes an entry out of the store and, at most, sends one
// ROLLBACK) and must not destroy the queue.
//
// Besides timers, Post hands the worker an action to run as soon as
// possible: that is how code that must not block (a Context cancel
// callback, which runs under the context's lock) gets work done elsewhere.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "common/result.h"

namespace kestrum::engine {

class TimerQueue;

// A scheduled one-shot action. Stop (also called by the destructor)
// cancels it if it has not started yet; an action that has already
// started runs to its end. Stop never waits, so it may be called with
// any lock held and from within an action.
class TxTimer {
 public:
  ~TxTimer() { Stop(); }
  TxTimer(const TxTimer&) = delete;
  TxTimer& operator=(const TxTimer&) = delete;

  void Stop();

 private:
  friend class TimerQueue;
  using Key = std::pair<std::chrono::steady_clock::time_point, uint64_t>;
  TxTimer(TimerQueue& q, Key key) : queue_(q), key_(key) {}

  TimerQueue& queue_;
  Key key_;
};

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;

  TimerQueue() = default;
  // Stops the worker: pending actions are dropped unrun, a running one is
  // waited for. Every TxTimer of this queue must be gone or never touched
  // again afterwards.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Starts the worker thread unless it runs already. Fails only when the
  // system refuses a thread ("cannot start timer thread: <reason>").
  Status Start();

  // Runs `action` on the worker once `delay` has passed. Requires a
  // successful Start.
  std::unique_ptr<TxTimer> Schedule(Clock::duration delay, std::function<void()> action);

  // Runs `action` on the worker as soon as it is free, before any timer
  // that is due later. Never blocks beyond the queue's own short lock and
  // never calls anything else; dropped when the worker was never started
  // or is stopping.
  void Post(std::function<void()> action);

  // Number of scheduled actions not yet started. For tests.
  std::size_t Pending() const;

 private:
  friend class TxTimer;
  using Key = TxTimer::Key;

  void run();
  void stop(const Key& key);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool stopping_ = false;
  uint64_t nextSeq_ = 0;
  // Ordered by due time, then by scheduling order.
  std::map<Key, std::function<void()>> pending_;
  std::thread worker_;
};

}  // namespace kestrum::engine
