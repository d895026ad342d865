// Retries of the operations the engine runs whole.
//
// A serialization failure (SQLSTATE 40001) or a deadlock (40P01) undoes
// the whole transaction it hit, so an operation that ran in a transaction
// of its own (or as a single statement, which is one) can simply run
// again. Interactive transactions are never retried here: the client's
// own logic ran between their statements.
#pragma once

#include <chrono>
#include <functional>

#include "common/context.h"
#include "common/result.h"

namespace kestrum::engine {

// The setting naming the most tries of an operation, retries included.
inline constexpr const char* kRetryAttemptsEnv = "KESTRUM_RETRY_ATTEMPTS";
inline constexpr int kDefaultRetryAttempts = 3;
inline constexpr int kMaxRetryAttempts = 100;

// KESTRUM_RETRY_ATTEMPTS as it is now (the engine reads it when it is
// made): a whole number from 1 (no retries) to
// kMaxRetryAttempts; absent or unreadable, kDefaultRetryAttempts; larger,
// kMaxRetryAttempts.
int RetryAttempts();

// Whether `e` is a conflict that another try may not meet: 40001, 40P01.
bool IsRetryableConflict(const Error& e);

// Runs `attempt` until it succeeds, fails otherwise than by a conflict, or
// has been tried `most` times; between tries it waits a jittered,
// growing backoff, and it stops early when `ctx` is cancelled or the wait
// would pass `deadline` (time_point::max(): none). A conflict that ends
// the tries carries their number in ErrorDetails::attempts (retries
// turned on only).
Status RunWithRetries(const Context& ctx, int most, std::chrono::steady_clock::time_point deadline,
                      const std::function<Status()>& attempt);

}  // namespace kestrum::engine
