#include "query/engine/tx_timer.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

namespace kestrum::engine {

namespace {

constexpr std::chrono::hours kMaxWait{1};

}  // namespace

void TxTimer::Stop() { queue_.stop(key_); }

TimerQueue::~TimerQueue() {
  // Actions are destroyed outside the lock: whatever they captured may
  // take locks of its own on destruction.
  std::map<Key, std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
    dropped.swap(pending_);
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

Status TimerQueue::Start() {
  std::lock_guard<std::mutex> lk(mu_);
  if (started_) return Ok();
  if (stopping_) return Error("cannot start timer thread: the queue is stopping");
  try {
    worker_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return Error(std::string("cannot start timer thread: ") + e.what());
  }
  started_ = true;
  return Ok();
}

std::unique_ptr<TxTimer> TimerQueue::Schedule(Clock::duration delay,
                                              std::function<void()> action) {
  Key key;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Saturate instead of overflowing for absurdly long timeouts.
    Clock::time_point now = Clock::now();
    Clock::time_point due =
        delay >= Clock::time_point::max() - now ? Clock::time_point::max() : now + delay;
    key = Key{due, ++nextSeq_};
    if (!stopping_) pending_.emplace(key, std::move(action));
  }
  cv_.notify_one();
  return std::unique_ptr<TxTimer>(new TxTimer(*this, key));
}

void TimerQueue::Post(std::function<void()> action) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!started_ || stopping_) return;
    pending_.emplace(Key{Clock::time_point::min(), ++nextSeq_}, std::move(action));
  }
  cv_.notify_one();
}

std::size_t TimerQueue::Pending() const {
  std::lock_guard<std::mutex> lk(mu_);
  return pending_.size();
}

void TimerQueue::stop(const Key& key) {
  std::function<void()> dropped;
  std::lock_guard<std::mutex> lk(mu_);
  auto it = pending_.find(key);
  if (it == pending_.end()) return;
  dropped = std::move(it->second);
  pending_.erase(it);
  // `dropped` is destroyed after the lock is released (declared first).
}

void TimerQueue::run() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    if (pending_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto first = pending_.begin();
    Clock::time_point now = Clock::now();
    if (first->first.first > now) {
      // Waits are cut into slices: a due time near Clock::time_point::max()
      // must not overflow inside the condition variable.
      cv_.wait_for(lk, std::min<Clock::duration>(first->first.first - now, kMaxWait));
      continue;
    }
    std::function<void()> action = std::move(first->second);
    pending_.erase(first);
    lk.unlock();
    // An action that throws (only allocation can fail in ours) must not
    // end the process through the worker thread.
    try {
      action();
    } catch (...) {
    }
    action = nullptr;
    lk.lock();
  }
}

}  // namespace kestrum::engine
