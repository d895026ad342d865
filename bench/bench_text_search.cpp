// Full-text search over 100,000 rows: the engine's {title: {search: ...}}
// (count, and findMany ordered by _searchRank) on a table with a
// @@searchIndex and on the same rows without one, next to the same
// statement written by hand through bare libpq. One row in 1,000 holds
// the word searched for ("kestrels", found by "kestrel" under english).
//
// Needs KESTRUM_TEST_DATABASE_URL (scripts/with-postgres.sh sets it); skips
// without it.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "connector/postgres.h"
#include "database_main.h"
#include "query/builder/builder.h"
#include "query/engine/engine.h"
#include "schema/parser.h"
#include "schema/validator.h"

namespace {

using kestrum::Context;
namespace bj = boost::json;

// The word searched for is in every thousandth row, so 100 rows match.
constexpr int kRows = 100000;

// The two models have the same fields and differ only in @@searchIndex, so a gap between their
// timings comes from the index. The hand-written statement repeats the "english" setting; change
// both together, or the two sides no longer run the same search.
const std::string kSchema = R"(datasource db {
  provider     = "postgresql"
  url          = env("DATABASE_URL")
  searchConfig = "english"
}

model BenchTsIndexed {
  id    Int    @id
  title String
  body  String?

  @@searchIndex([title, body])
}

model BenchTsPlain {
  id    Int    @id
  title String
  body  String?
}
)";

Context gCtx;
kestrum::schema::Schema gSchema;
std::unique_ptr<kestrum::connector::Connector> gConn;
std::unique_ptr<kestrum::engine::QueryEngine> gEngine;
PGconn* gBare = nullptr;
// Filled once in setUp and only read by the benchmarks, which keeps JSON parsing out of the
// timings.
bj::object gCountArgs;
bj::object gRankArgs;

// Only the status is checked: an answer with a wrong count or no rows would still be timed.
void runEngine(benchmark::State& state, std::string_view model, std::string_view action,
               const bj::object& args) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto st = gEngine->ExecuteJson(gCtx, model, action, args, out);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

// The table name is joined into the text because an identifier can't be a parameter; the word
// searched for is one.
void runBare(benchmark::State& state, const std::string& table) {
  const std::string sql = "SELECT COUNT(*) FROM " + table +
                          " WHERE to_tsvector('english', title) @@ websearch_to_tsquery('english', $1)";
  const char* values[1] = {"kestrel"};
  for (auto _ : state) {
    PGresult* res = PQexecParams(gBare, sql.c_str(), 1, nullptr, values, nullptr, nullptr, 0);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
      state.SkipWithError(PQerrorMessage(gBare));
      PQclear(res);
      break;
    }
    // COUNT(*) without GROUP BY gives exactly one row, even with no match, so cell (0, 0) exists.
    benchmark::DoNotOptimize(PQgetvalue(res, 0, 0));
    PQclear(res);
  }
}

void BM_EngineSearchCountIndexed(benchmark::State& s) { runEngine(s, "BenchTsIndexed", "count", gCountArgs); }
BENCHMARK(BM_EngineSearchCountIndexed)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_BareSearchCountIndexed(benchmark::State& s) { runBare(s, "bench_ts_indexed"); }
BENCHMARK(BM_BareSearchCountIndexed)->UseRealTime()->Unit(benchmark::kMillisecond);
// The rank runs order the 100 matches and return 20 ids, where the count runs only count the
// matches.
void BM_EngineSearchRankIndexed(benchmark::State& s) { runEngine(s, "BenchTsIndexed", "findMany", gRankArgs); }
BENCHMARK(BM_EngineSearchRankIndexed)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_EngineSearchCountNoIndex(benchmark::State& s) { runEngine(s, "BenchTsPlain", "count", gCountArgs); }
BENCHMARK(BM_EngineSearchCountNoIndex)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_BareSearchCountNoIndex(benchmark::State& s) { runBare(s, "bench_ts_plain"); }
BENCHMARK(BM_BareSearchCountNoIndex)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_EngineSearchRankNoIndex(benchmark::State& s) { runEngine(s, "BenchTsPlain", "findMany", gRankArgs); }
BENCHMARK(BM_EngineSearchRankNoIndex)->UseRealTime()->Unit(benchmark::kMillisecond);

// Creates and fills both tables through the connector, then prepares the engine, the shared
// arguments and the bare connection. The benchmarks need all of these, so any failure returns
// false.
bool setUp(const char* url) {
  auto parsed = kestrum::schema::Parse(kSchema);
  if (!parsed) return false;
  gSchema = std::move(*parsed);
  // Runs before the builder and the engine are given the schema, so both work from resolved field
  // types.
  kestrum::schema::ResolveFieldTypes(gSchema);
  gConn = kestrum::connector::NewPostgresConnector(url, {});
  if (auto st = gConn->Connect(gCtx); !st) {
    std::fprintf(stderr, "bench_text_search: %s\n", st.error().message().c_str());
    return false;
  }
  // The tables as push makes them, the search index included.
  kestrum::builder::Builder b("postgresql", gSchema);
  std::string ddl = "DROP TABLE IF EXISTS bench_ts_indexed; DROP TABLE IF EXISTS bench_ts_plain; ";
  for (const auto& m : gSchema.models) {
    ddl += b.BuildCreateTable(m) + "; ";
    for (const auto& c : b.TableConstraints(m)) {
      // Only constraints of the index kind are added; any other kind is skipped.
      if (c.kind == kestrum::builder::ConstraintKind::kIndex) ddl += b.BuildAddConstraint(m, c) + "; ";
    }
  }
  const std::string n = std::to_string(kRows);
  for (const char* table : {"bench_ts_indexed", "bench_ts_plain"}) {
    // PostgreSQL arrays start at 1, hence g % 5 + 1. Row 1000 becomes "article 1000 about birds
    // and kestrels"; every multiple of 1000 is also one of 5, so all matching titles mention
    // birds. Every third body is NULL, so the search index and the ranking meet missing text as
    // well.
    ddl += std::string("INSERT INTO ") + table +
           " SELECT g, 'article ' || g || ' about ' || (ARRAY['birds', 'running', 'databases', "
           "'cooking', 'trains'])[g % 5 + 1] || CASE WHEN g % 1000 = 0 THEN ' and kestrels' ELSE '' END, "
           "CASE WHEN g % 3 = 0 THEN NULL ELSE 'body ' || md5(g::text) END FROM generate_series(1, " +
           n + ") g; ANALYZE " + table + "; ";
  }
  if (auto r = gConn->Execute(gCtx, ddl, {}); !r) {
    std::fprintf(stderr, "bench_text_search: %s\n", r.error().message().c_str());
    return false;
  }
  gEngine = kestrum::engine::NewQueryEngine(*gConn, gSchema);
  gCountArgs.emplace("where", bj::parse(R"({"title": {"search": "kestrel"}})"));
  gRankArgs.emplace("where", bj::parse(R"({"title": {"search": "kestrel"}})"));
  // Every matching title holds both "birds" and "kestrels", so ranks can tie; the id then decides,
  // which keeps the 20 rows taken the same from run to run.
  gRankArgs.emplace("orderBy", bj::parse(R"([{"_searchRank": {"fields": ["title", "body"], "search": "kestrel birds", "sort": "desc"}}, {"id": "asc"}])"));
  gRankArgs.emplace("take", 20);
  // Selecting the id alone keeps the answer small, so the time goes to searching and ranking
  // rather than to writing rows.
  gRankArgs.emplace("select", bj::parse(R"({"id": true})"));
  gBare = PQconnectdb(url);
  if (PQstatus(gBare) != CONNECTION_OK) {
    std::fprintf(stderr, "bench_text_search: bare connection failed\n");
    return false;
  }
  return true;
}

// Drops the engine before closing the connection it was built on. The null checks cover a setUp
// that ended early.
void tearDown() {
  gEngine.reset();
  if (gBare != nullptr) PQfinish(gBare);
  if (gConn) {
    (void)gConn->Execute(gCtx, "DROP TABLE IF EXISTS bench_ts_indexed; DROP TABLE IF EXISTS bench_ts_plain", {});
    (void)gConn->Disconnect(gCtx);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return kestrum::bench::RunWithDatabase(argc, argv, "bench_text_search", setUp, tearDown);
}
