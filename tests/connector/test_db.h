// Helpers for the connector tests that need the throwaway PostgreSQL server
// (scripts/with-postgres.sh). Without KESTRUM_TEST_DATABASE_URL they skip.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "connector/postgres.h"

namespace kestrum::connector::testing {

inline const char* DatabaseUrl() { return std::getenv("KESTRUM_TEST_DATABASE_URL"); }

#define KS_REQUIRE_DB()                                                        \
  do {                                                                         \
    if (::kestrum::connector::testing::DatabaseUrl() == nullptr)               \
      GTEST_SKIP() << "KESTRUM_TEST_DATABASE_URL is not set";                  \
  } while (0)

// A name no other test (or test process) uses: prefix_<pid>_<n>.
inline std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> n{0};
  return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
}

// The test URL with extra query parameters, e.g. "application_name=x".
inline std::string UrlWith(const std::string& param) {
  std::string url = DatabaseUrl();
  return url + (url.find('?') == std::string::npos ? "?" : "&") + param;
}

// The test URL naming another database.
inline std::string UrlWithDatabase(const std::string& db) {
  std::string url = DatabaseUrl();
  std::size_t q = url.find('?');
  std::size_t slash = url.rfind('/', q);
  return url.substr(0, slash + 1) + db + (q == std::string::npos ? "" : url.substr(q));
}

inline std::unique_ptr<Connector> Connected(const std::string& url, PoolConfig cfg,
                                            const Context& ctx) {
  auto c = NewPostgresConnector(url, cfg);
  Status st = c->Connect(ctx);
  EXPECT_TRUE(st) << st.error().message();
  return st ? std::move(c) : nullptr;
}

// Waits (bounded) until `pred` holds.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Cancels a context after a delay, from a thread of its own.
class CancelAfter {
 public:
  CancelAfter(Context& ctx, std::chrono::milliseconds d)
      : t_([&ctx, d] {
          std::this_thread::sleep_for(d);
          ctx.Cancel();
        }) {}
  ~CancelAfter() { t_.join(); }

 private:
  std::thread t_;
};

}  // namespace kestrum::connector::testing
