#include "query/engine/retry.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>

namespace kestrum::engine {

namespace {

int readAttempts() {
  const char* env = std::getenv(kRetryAttemptsEnv);
  if (env == nullptr || *env == '\0') return kDefaultRetryAttempts;
  char* end = nullptr;
  long v = std::strtol(env, &end, 10);
  if (end == env || *end != '\0' || v < 1) return kDefaultRetryAttempts;
  return static_cast<int>(std::min<long>(v, kMaxRetryAttempts));
}

// Before try n + 1 (n >= 1): a random wait between half and the whole of
// 10 ms doubled per try so far, at most 1 s, so that the transactions
// that met do not meet again at once.
std::chrono::milliseconds backoff(int n) {
  thread_local std::mt19937 rng{std::random_device{}()};
  const int64_t ceiling = std::min<int64_t>(int64_t{10} << std::min(n - 1, 10), 1000);
  std::uniform_int_distribution<int64_t> pick(ceiling / 2, ceiling);
  return std::chrono::milliseconds(pick(rng));
}

}  // namespace

int RetryAttempts() { return readAttempts(); }

bool IsRetryableConflict(const Error& e) {
  return e.kind() == ErrorKind::kDatabase && (e.sqlstate() == "40001" || e.sqlstate() == "40P01");
}

Status RunWithRetries(const Context& ctx, int most, std::chrono::steady_clock::time_point deadline,
                      const std::function<Status()>& attempt) {
  for (int n = 1;; ++n) {
    Status st = attempt();
    if (st || !IsRetryableConflict(st.error())) return st;
    const std::chrono::milliseconds wait = backoff(n);
    if (n >= most || ctx.cancelled() || std::chrono::steady_clock::now() + wait >= deadline) {
      Error e = std::move(st).error();
      if (most > 1) e.mutableDetails().attempts = n;
      return e;
    }
    if (ctx.WaitFor(wait)) {
      Error e = std::move(st).error();
      e.mutableDetails().attempts = n;
      return e;
    }
  }
}

}  // namespace kestrum::engine
