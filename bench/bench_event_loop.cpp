// Point queries with many in flight: on the event loop (one thread,
// pipelined connections, LoopPool) next to the blocking connector with
// one thread per statement in flight (the shape the server has today),
// in one run. The counters give what the engine pays: process CPU per
// statement ("cpu_us") and statements per second ("stmts/s", wall time).
//
// Needs KESTRUM_TEST_DATABASE_URL (scripts/with-postgres.sh sets it); skips
// without it.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "connector/loop_pool.h"
#include "connector/postgres.h"
#include "database_main.h"
#include "event_loop/event_loop.h"

namespace {

using kestrum::Context;
using kestrum::Result;
using kestrum::connector::Args;
using kestrum::connector::Connector;
using kestrum::connector::LoopOutcome;
using kestrum::connector::LoopPool;
using kestrum::connector::LoopRead;
using kestrum::connector::LoopStatement;
using kestrum::connector::PoolConfig;
using kestrum::connector::RowShape;
using kestrum::event_loop::EventLoop;
namespace bj = boost::json;

constexpr int kRows = 1000;
const char* kTable = "bench_event_loop_point";
const std::string kPointQuery =
    std::string("SELECT id, name, email, created_at, score, active FROM ") + kTable +
    " WHERE id = $1";

std::string gUrl;
Context gCtx;
std::unique_ptr<Connector> gConn;

double processCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void setCounters(benchmark::State& state, double cpuUs, double statements) {
  state.counters["cpu_us"] = benchmark::Counter(cpuUs / statements);
  state.counters["stmts/s"] = benchmark::Counter(statements, benchmark::Counter::kIsRate);
}

// Each iteration: range(0) point queries at once over at most range(1)
// connections, the rows written as the engine's answer text, until all
// are answered.
void BM_LoopPointQuery(benchmark::State& state) {
  const auto inFlight = static_cast<int>(state.range(0));
  auto loop = std::move(EventLoop::Create()).value();
  PoolConfig cfg;
  cfg.maxOpenConns = state.range(1);
  auto pool = std::move(LoopPool::Create(*loop, gUrl, cfg)).value();
  int64_t id = 1;
  int left = 0;
  std::optional<std::string> failure;
  auto batch = [&] {
    left = inFlight;
    for (int i = 0; i < inFlight; ++i) {
      LoopStatement st;
      st.sql = kPointQuery;
      st.args = Args{bj::value(id)};
      st.read = LoopRead::kText;
      st.spec.shape = RowShape::kFirst;
      id = id % kRows + 1;
      pool->Submit(std::move(st), [&](Result<LoopOutcome> r) {
        if (!r && !failure) failure = r.error().message();
        if (r) benchmark::DoNotOptimize(r->text.text);
        --left;
      });
    }
    while (left > 0) loop->RunOnce(EventLoop::Clock::duration::max());
  };
  // Connections opened and statements prepared before the clock runs.
  for (int i = 0; i < 3; ++i) batch();
  const double cpu0 = processCpuUs();
  for (auto _ : state) {
    batch();
    if (failure) {
      state.SkipWithError(failure->c_str());
      break;
    }
  }
  setCounters(state, processCpuUs() - cpu0, static_cast<double>(state.iterations()) * inFlight);
}
BENCHMARK(BM_LoopPointQuery)
    ->ArgNames({"inflight", "conns"})
    ->Args({1, 1})
    ->Args({32, 2})
    ->Args({32, 4})
    ->Args({32, 32})
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The same statement and answer text through the blocking connector, one
// thread per statement in flight over a pool of as many connections.
void BM_BlockingPointQuery(benchmark::State& state) {
  int64_t id = 1 + state.thread_index() * 31;
  Args args{bj::value(int64_t{0})};
  std::string out;
  const double cpu0 = state.thread_index() == 0 ? processCpuUs() : 0;
  for (auto _ : state) {
    args[0] = id;
    out.clear();
    auto r = gConn->QueryJson(gCtx, kPointQuery, args, RowShape::kFirst, out);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
    id = id % kRows + 1;
  }
  if (state.thread_index() == 0) {
    setCounters(state, processCpuUs() - cpu0,
                static_cast<double>(state.iterations()) * state.threads());
  }
}
BENCHMARK(BM_BlockingPointQuery)->Threads(1)->Threads(32)->UseRealTime()->MeasureProcessCPUTime();

bool setUp(const char* url) {
  gUrl = url;
  PoolConfig cfg;
  cfg.maxOpenConns = 32;
  gConn = kestrum::connector::NewPostgresConnector(url, cfg);
  if (auto st = gConn->Connect(gCtx); !st) {
    std::fprintf(stderr, "bench_event_loop: %s\n", st.error().message().c_str());
    return false;
  }
  std::string ddl = std::string("DROP TABLE IF EXISTS ") + kTable + "; CREATE TABLE " + kTable +
                    " (id int PRIMARY KEY, name text NOT NULL, email text NOT NULL, "
                    "created_at timestamptz NOT NULL, score double precision, active boolean); "
                    "INSERT INTO " + kTable +
                    " SELECT g, 'user ' || g, 'user' || g || '@example.com', "
                    "timestamptz '2024-01-01 00:00:00+00' + g * interval '1 minute', g * 1.5, "
                    "g % 2 = 0 FROM generate_series(1, " + std::to_string(kRows) + ") g";
  if (auto r = gConn->Execute(gCtx, ddl, {}); !r) {
    std::fprintf(stderr, "bench_event_loop: %s\n", r.error().message().c_str());
    return false;
  }
  return true;
}

void tearDown() {
  if (gConn) {
    (void)gConn->Execute(gCtx, std::string("DROP TABLE IF EXISTS ") + kTable, {});
    (void)gConn->Disconnect(gCtx);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return kestrum::bench::RunWithDatabase(argc, argv, "bench_event_loop", setUp, tearDown);
}
