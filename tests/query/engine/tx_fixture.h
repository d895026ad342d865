// A query engine over the test database with the views that the
// interactive-transaction tests read, and helpers for running actions
// within a transaction.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "engine_fixture.h"

namespace kestrum::engine::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The blog schema plus two views the tests read through models: the
// isolation level of the reading transaction, and a statement that takes
// a while.
inline std::string txSchema() {
  return std::string(kBlogSchema) + R"(
model TxLevel {
  id    Int    @id
  level String
}

model Slow {
  id    Int    @id
  nap   String
}

model Stuck {
  id    Int    @id
  nap   String
}
)";
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class TxTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Load(txSchema());
    if (HasFatalFailure()) return;
    Sql(R"(DROP TABLE tx_level; CREATE VIEW tx_level AS
             SELECT 1 AS id, current_setting('transaction_isolation') AS level)");
    Sql(R"(DROP TABLE slow; CREATE VIEW slow AS SELECT 1 AS id, pg_sleep(0.15)::text AS nap)");
    Sql(R"(DROP TABLE stuck; CREATE VIEW stuck AS SELECT 1 AS id, pg_sleep(30)::text AS nap)");
    baseInUse_ = InUse();
  }

  void TearDown() override {
    // Every test ends with every connection back in the pool.
    if (eng_ && !IsSkipped()) {
      EXPECT_TRUE(eventually([&] { return InUse() == baseInUse_; }))
          << "inUse " << InUse() << ", was " << baseInUse_;
    }
    EngineTest::TearDown();
  }

  int64_t InUse() const { return real_->GetPoolStats().inUse; }

  std::string Begin(std::string_view level = "", int64_t timeoutMs = 0) {
    auto id = eng_->BeginTransaction(ctx_, level, timeoutMs);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id ? *id : std::string();
  }
  // An action's answer on the transaction `id` as JSON text (what the
  // wire gets).
  Result<std::string> InTx(const std::string& id, std::string_view model,
                           std::string_view action, std::string_view args = "{}") {
    std::string out;
    Status st = eng_->ExecuteInTransactionJson(ctx_, id, model, action, Obj(args), out);
    if (!st) return std::move(st).error();
    return out;
  }
  std::string TxOk(const std::string& id, std::string_view model, std::string_view action,
                   std::string_view args = "{}") {
    auto r = InTx(id, model, action, args);
    EXPECT_TRUE(r.has_value()) << model << "." << action << " " << args << ": "
                               << (r ? "" : r.error().message());
    return r ? *r : "";
  }
  std::string TxErr(const std::string& id, std::string_view model, std::string_view action,
                    std::string_view args = "{}") {
    auto r = InTx(id, model, action, args);
    EXPECT_FALSE(r.has_value()) << model << "." << action << " " << args << " gave "
                                << (r ? *r : "");
    return r ? "" : r.error().message();
  }
  static std::string Message(const Status& st) { return st ? "ok" : st.error().message(); }
  static std::string NotFound(const std::string& id) {
    return "transaction '" + id + "' not found";
  }

  int64_t baseInUse_ = 0;
  // A second context to begin transactions under; outlives the engine.
  Context beginCtx_;
};

}  // namespace kestrum::engine::testing
