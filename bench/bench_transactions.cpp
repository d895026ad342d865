// Interactive transactions: what the transaction store adds to a request.
//
// Without a database (always run): a connector whose statements answer at
// once, so the figures are the engine's own cost of an action on the pool
// next to the same action within a transaction (store lookup, use gate,
// statement context, cancel registration), and of begin + commit (id,
// store, cancel registration, timer).
//
// With KESTRUM_TEST_DATABASE_URL (scripts/with-postgres.sh): the same over
// PostgreSQL, round trips included.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "connector/postgres.h"
#include "query/engine/engine.h"
#include "schema/parser.h"
#include "schema/validator.h"

namespace {

using kestrum::Context;
using kestrum::Result;
using kestrum::Status;
namespace connector = kestrum::connector;
namespace engine = kestrum::engine;
namespace bj = boost::json;

// Times single finds, begin plus commit pairs and groups of ten updates through a query engine
// passed in by reference, so the same find and begin/commit loops serve both an in-memory
// connector and a real PostgreSQL one. main fills the global schema, builds the in-memory engine,
// then the database engine if an address is given, and only then runs the benchmarks. The database
// wrappers test the global engine pointer when they run and report an error if it is null.
// Teardown goes the other way: the database engine goes first, then its table and connection.
constexpr std::string_view kSchema = R"(
datasource db {
  provider = "postgresql"
  url      = env("DATABASE_URL")
}

model BenchTxUser {
  id    Int    @id @default(autoincrement())
  email String @unique
  name  String?
}
)";

// One canned row for every query, one affected row for every execution.
connector::QueryResult cannedRow() {
  // Built afresh on each call, so its allocations count equally in the pool and transaction
  // figures. The id of 1 agrees with the filter in findArgs().
  connector::QueryResult r;
  r.columns = {"id", "email", "name"};
  bj::object row;
  row["id"] = 1;
  row["email"] = "a@x.io";
  row["name"] = "Ann";
  r.rows.push_back(std::move(row));
  r.count = 1;
  return r;
}

// Ignores the statement and its arguments and has no failure path, so the engine's error branches
// stay out of the in-memory timings.
class InstantTx final : public connector::Tx {
 public:
  Result<connector::ExecResult> Execute(const Context&, std::string_view,
                                        const connector::Args&) override {
    return connector::ExecResult{1};
  }
  Result<connector::QueryResult> Query(const Context&, std::string_view,
                                       const connector::Args&) override {
    return cannedRow();
  }
  Status Commit() override { return kestrum::Ok(); }
  Status Rollback() override { return kestrum::Ok(); }
};

class InstantConnector final : public connector::Connector {
 public:
  Result<std::unique_ptr<connector::Tx>> BeginTx(const Context&,
                                                 const connector::TxOptions&) override {
    // One heap allocation per transaction, which is part of the in-memory begin and commit
    // figures.
    return std::unique_ptr<connector::Tx>(std::make_unique<InstantTx>());
  }
  Status Connect(const Context&) override { return kestrum::Ok(); }
  Status Disconnect(const Context&) override { return kestrum::Ok(); }
  Result<connector::ExecResult> Execute(const Context&, std::string_view,
                                        const connector::Args&) override {
    return connector::ExecResult{1};
  }
  // The same name as the provider in kSchema.
  std::string_view GetDialect() const override { return "postgresql"; }
  connector::PoolStats GetPoolStats() const override { return {}; }
  Status Ping(const Context&) override { return kestrum::Ok(); }
  Result<connector::QueryResult> Query(const Context&, std::string_view,
                                       const connector::Args&) override {
    return cannedRow();
  }
  Result<connector::QueryResult> QueryRow(const Context&, std::string_view,
                                          const connector::Args&) override {
    return cannedRow();
  }
};

Context gCtx;
// Declared before the engines built on it. Globals are destroyed in reverse order, so even when
// main returns early the engines go before their connectors and the schema.
kestrum::schema::Schema gSchema;
InstantConnector gInstant;
std::unique_ptr<engine::QueryEngine> gInstantEngine;
std::unique_ptr<connector::Connector> gDb;
std::unique_ptr<engine::QueryEngine> gDbEngine;

const bj::object& findArgs() {
  // Initialized on the first call only, so later iterations don't pay for building the JSON.
  static const bj::object args = [] {
    bj::object a;
    a["where"] = bj::object{{"id", 1}};
    return a;
  }();
  return args;
}

void findOnPool(benchmark::State& state, engine::QueryEngine& eng) {
  std::string out;
  for (auto _ : state) {
    // Empties the text but keeps the buffer, so later iterations can reuse its capacity.
    out.clear();
    Status r = eng.ExecuteJson(gCtx, "BenchTxUser", "findUnique", findArgs(), out);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      // SkipWithError only marks the run as failed; leaving the loop is up to the caller.
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

void findInTx(benchmark::State& state, engine::QueryEngine& eng) {
  // Begun before the timed loop and shared by all its iterations, so the figure is the cost of one
  // find and not of opening a transaction. The rollback after the loop is also reached when a find
  // fails.
  auto id = eng.BeginTransaction(gCtx, "", 0);
  if (!id) {
    state.SkipWithError(id.error().message().c_str());
    return;
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    Status r = eng.ExecuteInTransactionJson(gCtx, *id, "BenchTxUser", "findUnique", findArgs(),
                                            out);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  (void)eng.RollbackTransaction(*id);
}

// Each iteration opens and commits a transaction with no statements in it, leaving only the cost
// of the pair.
void beginCommit(benchmark::State& state, engine::QueryEngine& eng, int64_t timeoutMs) {
  for (auto _ : state) {
    auto id = eng.BeginTransaction(gCtx, "", timeoutMs);
    if (!id) {
      state.SkipWithError(id.error().message().c_str());
      break;
    }
    Status st = eng.CommitTransaction(*id);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
}

void BM_EngineFindUniqueOnPool(benchmark::State& s) { findOnPool(s, *gInstantEngine); }
void BM_EngineFindUniqueInTx(benchmark::State& s) { findInTx(s, *gInstantEngine); }
void BM_EngineBeginCommit(benchmark::State& s) { beginCommit(s, *gInstantEngine, 0); }
void BM_EngineBeginCommitWithTimeout(benchmark::State& s) {
  // One minute in milliseconds, far longer than an iteration should take, so the cost of having a
  // timeout is measured and not its expiry.
  beginCommit(s, *gInstantEngine, 60000);
}
BENCHMARK(BM_EngineFindUniqueOnPool);
BENCHMARK(BM_EngineFindUniqueInTx);
BENCHMARK(BM_EngineBeginCommit);
BENCHMARK(BM_EngineBeginCommitWithTimeout);

void skipWithoutDb(benchmark::State& s) {
  s.SkipWithError("KESTRUM_TEST_DATABASE_URL is not set");
  // After SkipWithError the loop body runs zero times.
  for (auto _ : s) {
  }
}
void BM_DbFindUniqueOnPool(benchmark::State& s) {
  gDbEngine ? findOnPool(s, *gDbEngine) : skipWithoutDb(s);
}
void BM_DbFindUniqueInTx(benchmark::State& s) {
  gDbEngine ? findInTx(s, *gDbEngine) : skipWithoutDb(s);
}
void BM_DbBeginCommit(benchmark::State& s) {
  gDbEngine ? beginCommit(s, *gDbEngine, 0) : skipWithoutDb(s);
}
// Ten writes in one transaction: as one batch (BEGIN, the ten statements
// and COMMIT in one round trip) and through an interactive transaction
// (begin, ten mutations, commit: twelve round trips).
const bj::object& writeArgs() {
  // The seeded row already has id 1 and the name Ann, so repeated updates match one row and leave
  // its values unchanged.
  static const bj::object args = [] {
    bj::object a;
    a["where"] = bj::object{{"id", 1}};
    a["data"] = bj::object{{"name", "Ann"}};
    return a;
  }();
  return args;
}

void tenWritesBatch(benchmark::State& state, engine::QueryEngine& eng) {
  // Filled once outside the timed loop. The size must stay equal to the loop bound in
  // tenWritesInteractive, or the two figures stop being comparable.
  std::vector<engine::QueryEngine::BatchOperation> ops(10);
  for (auto& op : ops) {
    op.model = "BenchTxUser";
    op.action = "updateMany";
    op.args = writeArgs();
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    Status st = eng.RunBatch(gCtx, ops, {}, out);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

void tenWritesInteractive(benchmark::State& state, engine::QueryEngine& eng) {
  std::string out;
  for (auto _ : state) {
    auto id = eng.BeginTransaction(gCtx, "", 0);
    if (!id) {
      state.SkipWithError(id.error().message().c_str());
      break;
    }
    Status st = kestrum::Ok();
    // Stops at the first failed update: if the one at i = 3 fails, the other six are not sent.
    for (int i = 0; i < 10 && st; ++i) {
      out.clear();
      st = eng.ExecuteInTransactionJson(gCtx, *id, "BenchTxUser", "updateMany", writeArgs(), out);
    }
    // Skipped after a failed update, so st still holds that error and the check below covers both
    // updates and commit.
    if (st) st = eng.CommitTransaction(*id);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
}

void BM_DbTenWritesBatch(benchmark::State& s) {
  gDbEngine ? tenWritesBatch(s, *gDbEngine) : skipWithoutDb(s);
}
void BM_DbTenWritesInteractive(benchmark::State& s) {
  gDbEngine ? tenWritesInteractive(s, *gDbEngine) : skipWithoutDb(s);
}

// Wall-clock time is used because a database call is mostly spent waiting, which CPU time would
// leave out.
BENCHMARK(BM_DbFindUniqueOnPool)->UseRealTime();
BENCHMARK(BM_DbFindUniqueInTx)->UseRealTime();
BENCHMARK(BM_DbBeginCommit)->UseRealTime();
BENCHMARK(BM_DbTenWritesBatch)->UseRealTime();
BENCHMARK(BM_DbTenWritesInteractive)->UseRealTime();

// Builds gDbEngine last, so a non-null pointer means the connection is open and the table is
// seeded.
bool setUpDatabase(const char* url) {
  gDb = connector::NewPostgresConnector(url, {});
  if (!gDb->Connect(gCtx)) return false;
  // Dropping first lets a run succeed after one that left its table behind. The new serial column
  // starts at 1, the id that findArgs() and writeArgs() look for.
  for (const char* sql :
       {"DROP TABLE IF EXISTS bench_tx_user",
        "CREATE TABLE bench_tx_user (id serial PRIMARY KEY, email text UNIQUE NOT NULL, name text)",
        "INSERT INTO bench_tx_user (email, name) VALUES ('a@x.io', 'Ann')"}) {
    if (!gDb->Execute(gCtx, sql, {})) return false;
  }
  gDbEngine = engine::NewQueryEngine(*gDb, gSchema);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = kestrum::schema::Parse(kSchema);
  if (!parsed) return 1;
  gSchema = std::move(*parsed);
  // Works on the global schema in place, before either engine is built from it.
  kestrum::schema::ResolveFieldTypes(gSchema);
  gInstantEngine = engine::NewQueryEngine(gInstant, gSchema);
  const char* url = std::getenv("KESTRUM_TEST_DATABASE_URL");
  // An unset or empty address leaves the database benchmarks to report themselves as skipped,
  // while an address that fails during set-up ends the program with 1.
  if (url != nullptr && *url != '\0' && !setUpDatabase(url)) return 1;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The engine was built on *gDb, so it is destroyed while the connector is still connected.
  gDbEngine.reset();
  if (gDb) {
    (void)gDb->Execute(gCtx, "DROP TABLE IF EXISTS bench_tx_user", {});
    (void)gDb->Disconnect(gCtx);
  }
  gInstantEngine.reset();
  return 0;
}
