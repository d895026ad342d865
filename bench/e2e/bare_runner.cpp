/*
 * Times a job spread over several connections at once. Open fills the connection list, then Run
 * starts one thread per connection it uses, holds them at a gate and lets them draw request
 * numbers from one atomic counter. A number is handed out once, so threads write separate latency
 * slots without a lock, and only the error text needs the mutex.
 */
#include "bare_runner.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <mutex>
#include <thread>

namespace kestrum::bench {

namespace {

using Clock = std::chrono::steady_clock;

double processCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

}  // namespace

bool BareRunner::Open(const std::string& conninfo, int connections) {
  conns_.clear();
  for (int i = 0; i < connections; ++i) {
    PgConn c = PgConn::Open(conninfo);
    if (!c.ok()) {
      std::fprintf(stderr, "bare connection %d failed: %s\n", i, c.error().c_str());
      return false;
    }
    conns_.push_back(std::move(c));
  }
  return true;
}

BareResult BareRunner::Run(
    std::size_t total, int threads,
    const std::function<std::string(PgConn&, std::size_t, std::string&)>& job) {
  BareResult res;
  res.latencyMs.assign(total, 0.0);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<bool> stop{false};
  std::mutex errMu;
  // At least one thread and at most one per open connection: with 8 connections, threads = 0 gives
  // 1 and threads = 20 gives 8.
  const std::size_t used = std::min(conns_.size(), static_cast<std::size_t>(std::max(threads, 1)));
  // The extra count is for the calling thread. It waits until the workers are all up and reads the
  // clocks before opening go, which keeps thread creation out of the measured time.
  std::latch ready(static_cast<std::ptrdiff_t>(used) + 1);
  std::latch go(1);

  std::vector<std::thread> workers;
  workers.reserve(used);
  for (std::size_t t = 0; t < used; ++t) {
    workers.emplace_back([&, conn = &conns_[t]] {
      std::string scratch;
      ready.count_down();
      go.wait();
      for (;;) {
        if (stop.load(std::memory_order_relaxed)) return;
        const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= total) return;
        const auto t0 = Clock::now();
        std::string why = job(*conn, i, scratch);
        res.latencyMs[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!why.empty()) {
          std::lock_guard<std::mutex> lk(errMu);
          if (res.error.empty()) res.error = "request " + std::to_string(i) + ": " + why;
          // The other workers finish the request they are on before they see this, so done may
          // still rise after the first error.
          stop = true;
          return;
        }
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  ready.arrive_and_wait();
  const double cpu0 = processCpuSeconds();
  const auto start = Clock::now();
  go.count_down();
  for (auto& w : workers) w.join();
  res.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  res.clientCpuSeconds = processCpuSeconds() - cpu0;
  res.done = done.load();
  res.ok = res.error.empty() && res.done == total;
  return res;
}

}  // namespace kestrum::bench
