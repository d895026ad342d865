// Point query through the connector (pool checkout, extended-protocol
// statement, conversion of the row into JSON, return to the pool) next to
// the same statement through bare libpq on one connection, in one run.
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
#include "connector/postgres.h"
#include "connector/scan.h"
#include "database_main.h"

namespace {

using kestrum::Context;
using kestrum::connector::Args;
using kestrum::connector::Connector;
namespace bj = boost::json;

// Compares the cost of fetching one row by primary key through the connector with the same SQL
// sent straight to libpq, and times the conversion of results already held in memory. setUp fills
// a table of kRows rows and opens both gConn and gBare, which the benchmarks then share as
// globals. The scan benchmarks run their query once before the loop, so neither the network nor
// the server is part of their time. In the parallel pair, callers share gConn but each opens its
// own libpq connection.
constexpr int kRows = 1000;
const char* kTable = "bench_connector_point";
const std::string kPointQuery =
    std::string("SELECT id, name, email, created_at, score, active FROM ") + kTable +
    " WHERE id = $1";

Context gCtx;
std::unique_ptr<Connector> gConn;
PGconn* gBare = nullptr;

void BM_ConnectorPointQuery(benchmark::State& state) {
  int64_t id = 1;
  Args args{bj::value(int64_t{0})};
  for (auto _ : state) {
    // Overwrites the one parameter in place, so the argument list is built once, outside the timed
    // loop.
    args[0] = id;
    auto r = gConn->Query(gCtx, kPointQuery, args);
    if (!r || r->count != 1) {
      state.SkipWithError(r ? "no row" : r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->rows);
    // Steps through the ids 1 to 1000 and wraps: 999 gives 1000, and 1000 gives 1, so the id
    // always names an existing row.
    id = id % kRows + 1;
  }
}
// Wall time is used because waiting for the server costs this thread hardly any CPU time.
BENCHMARK(BM_ConnectorPointQuery)->UseRealTime();

void BM_BareLibpqPointQuery(benchmark::State& state) {
  int64_t id = 1;
  // Room for any 64-bit integer in decimal: 19 digits, a sign and the terminator need 21 bytes.
  char buf[24];
  for (auto _ : state) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(id));
    const char* values[1] = {buf};
    // With no parameter types given, the server infers the type of $1 from the comparison with id;
    // the final 0 asks for results as text.
    PGresult* res = PQexecParams(gBare, kPointQuery.c_str(), 1, nullptr, values, nullptr,
                                 nullptr, 0);
    if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != 1) {
      state.SkipWithError(PQerrorMessage(gBare));
      PQclear(res);
      break;
    }
    // Reads each value's pointer and length but converts nothing, so this is the floor to compare
    // the connector with. The views point into res and end with PQclear.
    for (int c = 0; c < PQnfields(res); ++c) {
      std::string_view v(PQgetvalue(res, 0, c), static_cast<std::size_t>(PQgetlength(res, 0, c)));
      benchmark::DoNotOptimize(v);
    }
    PQclear(res);
    id = id % kRows + 1;
  }
}
BENCHMARK(BM_BareLibpqPointQuery)->UseRealTime();

// The client-side conversion alone: the point query's row (six columns:
// int, two texts, timestamptz, double, bool) from a held result into JSON.
void BM_ScanRowsPointRow(benchmark::State& state) {
  const char* values[1] = {"42"};
  PGresult* res =
      PQexecParams(gBare, kPointQuery.c_str(), 1, nullptr, values, nullptr, nullptr, 0);
  for (auto _ : state) {
    auto r = kestrum::connector::ScanRows(res);
    benchmark::DoNotOptimize(r);
  }
  PQclear(res);
}
BENCHMARK(BM_ScanRowsPointRow);

// The text scanner on held results: the point row as the first-row object,
// 1,000 rows as the answer array, 4,000 rows (24,000 values: converted in
// runs shared with the side worker) as the answer array, and 1,000 rows in
// pieces cut at one name with one column kept as a value.
PGresult* heldResult(const std::string& sql) {
  // Only a statement that contains $1 gets the parameter, since the server rejects a parameter
  // count that doesn't match the statement. The caller owns the returned result and must PQclear
  // it.
  const char* values[1] = {"42"};
  const bool param = sql.find("$1") != std::string::npos;
  return PQexecParams(gBare, sql.c_str(), param ? 1 : 0, nullptr, param ? values : nullptr,
                      nullptr, nullptr, 0);
}
const std::string kAllRows =
    std::string("SELECT id, name, email, created_at, score, active FROM ") + kTable +
    " ORDER BY id";
// The cross join repeats each of the 1000 rows four times; g only orders the copies and isn't
// selected, so the columns stay the same as in kAllRows.
const std::string kFourfoldRows =
    std::string("SELECT id, name, email, created_at, score, active FROM ") + kTable +
    ", generate_series(1, 4) g ORDER BY id, g";

void scanText(benchmark::State& state, const std::string& sql,
              kestrum::connector::RowShape shape) {
  PGresult* res = heldResult(sql);
  kestrum::connector::RowPieces out;
  for (auto _ : state) {
    // One RowPieces serves all iterations here, while BM_ScanPieces1000Rows makes a new one for
    // each scan.
    out.text.clear();
    auto r = kestrum::connector::ScanText(res, {shape, {}, {}, {}}, out);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out.text.data());
  }
  // The size of the last answer stands for each iteration, which holds because the same result is
  // scanned every time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.text.size()));
  PQclear(res);
}
void BM_ScanTextPointRow(benchmark::State& state) {
  scanText(state, kPointQuery, kestrum::connector::RowShape::kFirst);
}
BENCHMARK(BM_ScanTextPointRow);
void BM_ScanText1000Rows(benchmark::State& state) {
  scanText(state, kAllRows, kestrum::connector::RowShape::kAll);
}
BENCHMARK(BM_ScanText1000Rows);
void BM_ScanText4000RowsShared(benchmark::State& state) {
  scanText(state, kFourfoldRows, kestrum::connector::RowShape::kAll);
}
BENCHMARK(BM_ScanText4000RowsShared)->UseRealTime();

void BM_ScanPieces1000Rows(benchmark::State& state) {
  PGresult* res = heldResult(kAllRows);
  // Of the two names, "id" is a column of kAllRows and "friends" is not.
  const kestrum::connector::RowTextSpec spec{kestrum::connector::RowShape::kMembers, {"friends"},
                                            {"id"}, {}};
  // Kept outside the loop because r, and its text with it, is gone at the end of each iteration.
  std::size_t bytes = 0;
  for (auto _ : state) {
    kestrum::connector::RowPieces r;
    if (auto st = kestrum::connector::ScanText(res, spec, r); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    bytes = r.text.size();
    benchmark::DoNotOptimize(r.text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  PQclear(res);
}
BENCHMARK(BM_ScanPieces1000Rows);

// The same two with four callers at once (connector: four pooled
// connections; bare libpq: one connection per caller).
void BM_ConnectorPointQueryParallel(benchmark::State& state) {
  // Spreads the callers over different rows: threads 0 to 3 start at ids 1, 98, 195 and 292.
  int64_t id = 1 + state.thread_index() * 97;
  Args args{bj::value(int64_t{0})};
  for (auto _ : state) {
    args[0] = id;
    auto r = gConn->Query(gCtx, kPointQuery, args);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->rows);
    id = id % kRows + 1;
  }
}
BENCHMARK(BM_ConnectorPointQueryParallel)->Threads(4)->UseRealTime();

void BM_BareLibpqPointQueryParallel(benchmark::State& state) {
  // One connection per thread, because a PGconn must not be used by two threads at once. It is
  // opened before the loop and so not timed; a failed connection shows up in the status check of
  // the first query.
  PGconn* c = PQconnectdb(std::getenv("KESTRUM_TEST_DATABASE_URL"));
  int64_t id = 1 + state.thread_index() * 97;
  char buf[24];
  for (auto _ : state) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(id));
    const char* values[1] = {buf};
    PGresult* res =
        PQexecParams(c, kPointQuery.c_str(), 1, nullptr, values, nullptr, nullptr, 0);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
      state.SkipWithError(PQerrorMessage(c));
      PQclear(res);
      break;
    }
    for (int col = 0; col < PQnfields(res); ++col) {
      std::string_view v(PQgetvalue(res, 0, col),
                         static_cast<std::size_t>(PQgetlength(res, 0, col)));
      benchmark::DoNotOptimize(v);
    }
    PQclear(res);
    id = id % kRows + 1;
  }
  PQfinish(c);
}
BENCHMARK(BM_BareLibpqPointQueryParallel)->Threads(4)->UseRealTime();

// Opens the connector first, since the table is created through it, then the bare connection.
// Returns false at the first failure, after printing the reason.
bool setUp(const char* url) {
  gConn = kestrum::connector::NewPostgresConnector(url, {});
  if (auto st = gConn->Connect(gCtx); !st) {
    std::fprintf(stderr, "bench_connector: %s\n", st.error().message().c_str());
    return false;
  }
  // Dropping first clears a table left by an interrupted run. Values follow from the id: row 42
  // has score 63, active true and a created_at 42 minutes after the start of 2024.
  std::string ddl = std::string("DROP TABLE IF EXISTS ") + kTable + "; CREATE TABLE " + kTable +
                    " (id int PRIMARY KEY, name text NOT NULL, email text NOT NULL, "
                    "created_at timestamptz NOT NULL, score double precision, active boolean); "
                    "INSERT INTO " + kTable +
                    " SELECT g, 'user ' || g, 'user' || g || '@example.com', "
                    "timestamptz '2024-01-01 00:00:00+00' + g * interval '1 minute', g * 1.5, "
                    "g % 2 = 0 FROM generate_series(1, " + std::to_string(kRows) + ") g";
  if (auto r = gConn->Execute(gCtx, ddl, {}); !r) {
    std::fprintf(stderr, "bench_connector: %s\n", r.error().message().c_str());
    return false;
  }
  gBare = PQconnectdb(url);
  if (PQstatus(gBare) != CONNECTION_OK) {
    std::fprintf(stderr, "bench_connector: bare connection failed\n");
    return false;
  }
  return true;
}

void tearDown() {
  // The checks let this run after a setUp that stopped early, when gBare may still be null.
  if (gBare != nullptr) PQfinish(gBare);
  if (gConn) {
    (void)gConn->Execute(gCtx, std::string("DROP TABLE IF EXISTS ") + kTable, {});
    (void)gConn->Disconnect(gCtx);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return kestrum::bench::RunWithDatabase(argc, argv, "bench_connector", setUp, tearDown);
}
