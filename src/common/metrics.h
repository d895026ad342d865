// The engine's process-wide counters, read by the "metrics" method.
//
// Counters are relaxed atomics bumped on the request path without a lock;
// a histogram has fixed buckets. What the pool and the replicas count
// themselves (waits, open and idle connections, health, lag) is read from
// their statistics when metrics are written, not counted twice here.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace kestrum::metrics {

class Counter {
 public:
  void Add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// Durations in fixed buckets: le 1 ms, 5 ms, 10 ms, 25 ms, 50 ms, 100 ms,
// 250 ms, 500 ms, 1 s, 2.5 s, 5 s, 10 s, and +Inf.
class Histogram {
 public:
  static constexpr std::array<int64_t, 12> kBoundsUs = {
      1000, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000, 5000000,
      10000000};
  static constexpr std::array<const char*, 12> kBoundLabels = {
      "0.001", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10"};

  void Observe(int64_t us) {
    std::size_t i = 0;
    while (i < kBoundsUs.size() && us > kBoundsUs[i]) ++i;
    buckets_[i].Add();
    sumUs_.Add(static_cast<uint64_t>(us < 0 ? 0 : us));
  }
  // Observations in bucket `i` alone (kBoundsUs.size(): above every bound).
  uint64_t Bucket(std::size_t i) const { return buckets_[i].Get(); }
  uint64_t SumUs() const { return sumUs_.Get(); }

 private:
  std::array<Counter, kBoundsUs.size() + 1> buckets_;
  Counter sumUs_;
};

struct Process {
  Counter statements;          // statements the engine sent to a database
  Counter retries;             // operations run again after a retryable failure
  Counter bytesRead;           // from standard input
  Counter bytesWritten;        // to standard output
  Counter transactionsBegun;   // interactive transactions begun
  Counter transactionsEnded;   // ... ended in any way (commit, rollback, expiry)
  Counter transactionsExpired; // ... ended by their timeout
};

// The process's counters.
Process& Global();

// For code that runs an operation again after a retryable failure
// (serialization failure, deadlock): one more try.
inline void CountRetry() { Global().retries.Add(); }

}  // namespace kestrum::metrics
