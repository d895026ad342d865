// Helpers for the connector tests that need the throwaway PostgreSQL server
// (scripts/with-postgres.sh). Without KESTRUM_TEST_DATABASE_URL they skip
// (KS_REQUIRE_DB, support/test_database.h).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "connector/postgres.h"
#include "support/test_database.h"

namespace kestrum::connector::testing {

using kestrum::testing::DatabaseUrl;
using kestrum::testing::UniqueName;

// The test URL with extra query parameters, e.g. "application_name=x".
inline std::string UrlWith(const std::string& param) {
  return kestrum::testing::WithParam(DatabaseUrl(), param);
}

// The test URL naming another database.
inline std::string UrlWithDatabase(const std::string& db) {
  return kestrum::testing::WithDatabase(DatabaseUrl(), db);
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
