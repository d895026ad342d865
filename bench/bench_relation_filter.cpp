// A relation filter over 100,000 parents: the engine's answer to
// {posts: {some: {published: true}}} next to the same EXISTS statement
// written by hand and run through bare libpq on one connection, in one run.
// Each user has 0-3 posts (by id modulo 4), every other post published.
//
// Needs KESTRUM_TEST_DATABASE_URL (scripts/with-postgres.sh sets it); skips
// without it.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "database_main.h"
#include "connector/postgres.h"
#include "query/engine/engine.h"
#include "schema/parser.h"
#include "schema/validator.h"
#include "support/schema_text.h"

namespace {

using kestrum::Context;
namespace bj = boost::json;

// Times a filter on related rows, once as a count and once as a sorted list of ids, through the
// engine and through equivalent SQL on bare libpq. setUp parses the schema, fills both tables,
// builds the engine on the connector and prepares the arguments; the benchmarks only read these
// globals. runEngine and runBare hold the two timed loops, and both stop at the first error. The
// engine's time includes writing its answer as text, while the bare side leaves the values as
// libpq delivers them.
constexpr int kUsers = 100000;

// The tables are created by hand in setUp, so their names must match what the engine uses for
// these models: BenchRfUser is bench_rf_user and authorId is author_id.
const std::string kSchema = std::string(kestrum::testing::kPostgresDatasource) + R"(
model BenchRfUser {
  id    Int          @id
  email String
  posts BenchRfPost[]
}

model BenchRfPost {
  id        Int         @id
  published Boolean
  authorId  Int
  author    BenchRfUser @relation(fields: [authorId], references: [id])
}
)";

const char* kBareCount =
    "SELECT COUNT(*) FROM bench_rf_user u WHERE EXISTS "
    "(SELECT 1 FROM bench_rf_post p WHERE p.author_id = u.id AND p.published = $1)";
// Selects and sorts by id alone, to match the select and orderBy in gIdsArgs.
const char* kBareIds =
    "SELECT u.id FROM bench_rf_user u WHERE EXISTS "
    "(SELECT 1 FROM bench_rf_post p WHERE p.author_id = u.id AND p.published = $1) ORDER BY u.id";

Context gCtx;
kestrum::schema::Schema gSchema;
std::unique_ptr<kestrum::connector::Connector> gConn;
std::unique_ptr<kestrum::engine::QueryEngine> gEngine;
PGconn* gBare = nullptr;
bj::object gCountArgs;
bj::object gIdsArgs;

void runEngine(benchmark::State& state, std::string_view action, const bj::object& args) {
  std::string out;
  for (auto _ : state) {
    // Emptied each time so that answers don't pile up in the reused string.
    out.clear();
    auto st = gEngine->ExecuteJson(gCtx, "BenchRfUser", action, args, out);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

void runBare(benchmark::State& state, const char* sql) {
  // Sent as text; the comparison with p.published makes the server read it as a boolean.
  const char* values[1] = {"true"};
  for (auto _ : state) {
    PGresult* res = PQexecParams(gBare, sql, 1, nullptr, values, nullptr, nullptr, 0);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
      state.SkipWithError(PQerrorMessage(gBare));
      PQclear(res);
      break;
    }
    // Touches only the first value. For the id query the other rows have been received by then but
    // are not walked.
    benchmark::DoNotOptimize(PQgetvalue(res, 0, 0));
    PQclear(res);
  }
}

void BM_EngineSomeCount(benchmark::State& state) { runEngine(state, "count", gCountArgs); }
BENCHMARK(BM_EngineSomeCount)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_BareLibpqSomeCount(benchmark::State& state) { runBare(state, kBareCount); }
BENCHMARK(BM_BareLibpqSomeCount)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_EngineSomeFindManyIds(benchmark::State& state) { runEngine(state, "findMany", gIdsArgs); }
BENCHMARK(BM_EngineSomeFindManyIds)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_BareLibpqSomeIds(benchmark::State& state) { runBare(state, kBareIds); }
BENCHMARK(BM_BareLibpqSomeIds)->UseRealTime()->Unit(benchmark::kMillisecond);

bool setUp(const char* url) {
  auto parsed = kestrum::schema::Parse(kSchema);
  if (!parsed) return false;
  gSchema = std::move(*parsed);
  kestrum::schema::ResolveFieldTypes(gSchema);
  gConn = kestrum::connector::NewPostgresConnector(url, {});
  if (auto st = gConn->Connect(gCtx); !st) {
    std::fprintf(stderr, "bench_relation_filter: %s\n", st.error().message().c_str());
    return false;
  }
  // Posts are dropped before users because they reference them. User g gets posts k = 1 to g % 4,
  // published when g + k is even: user 7 has three, with the first and third published. Users with
  // g % 4 = 0 have none and all others have at least one published, so the filter matches 75,000
  // of 100,000. ANALYZE gives the planner statistics for the newly filled tables.
  const std::string n = std::to_string(kUsers);
  const std::string ddl =
      "DROP TABLE IF EXISTS bench_rf_post; DROP TABLE IF EXISTS bench_rf_user; "
      "CREATE TABLE bench_rf_user (id int PRIMARY KEY, email text NOT NULL); "
      "CREATE TABLE bench_rf_post (id serial PRIMARY KEY, published boolean NOT NULL, "
      "author_id int NOT NULL REFERENCES bench_rf_user (id)); "
      "CREATE INDEX ON bench_rf_post (author_id); "
      "INSERT INTO bench_rf_user SELECT g, 'user' || g || '@example.com' FROM generate_series(1, " + n +
      ") g; "
      "INSERT INTO bench_rf_post (published, author_id) SELECT (g + k) % 2 = 0, g "
      "FROM generate_series(1, " + n + ") g, generate_series(1, 3) k WHERE k <= g % 4; "
      "ANALYZE bench_rf_user; ANALYZE bench_rf_post";
  if (auto r = gConn->Execute(gCtx, ddl, {}); !r) {
    std::fprintf(stderr, "bench_relation_filter: %s\n", r.error().message().c_str());
    return false;
  }
  gEngine = kestrum::engine::NewQueryEngine(*gConn, gSchema);
  // One filter value is copied into both argument objects, so count and findMany select the same
  // users.
  const bj::value where = bj::parse(R"({"posts": {"some": {"published": true}}})");
  gCountArgs.emplace("where", where);
  gIdsArgs.emplace("where", where);
  gIdsArgs.emplace("select", bj::parse(R"({"id": true})"));
  gIdsArgs.emplace("orderBy", bj::parse(R"({"id": "asc"})"));
  gBare = PQconnectdb(url);
  if (PQstatus(gBare) != CONNECTION_OK) {
    std::fprintf(stderr, "bench_relation_filter: bare connection failed\n");
    return false;
  }
  return true;
}

void tearDown() {
  // The engine was built on *gConn, so it goes before the connector is disconnected.
  gEngine.reset();
  if (gBare != nullptr) PQfinish(gBare);
  if (gConn) {
    (void)gConn->Execute(gCtx, "DROP TABLE IF EXISTS bench_rf_post; DROP TABLE IF EXISTS bench_rf_user", {});
    (void)gConn->Disconnect(gCtx);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return kestrum::bench::RunWithDatabase(argc, argv, "bench_relation_filter", setUp, tearDown);
}
