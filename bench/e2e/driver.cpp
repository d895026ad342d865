// End-to-end benchmark: the engine binary, driven over its pipes like a
// client library drives it, side by side with bare libpq running the very
// same statements over the same number of connections, in one run.
//
//   DATABASE_URL=postgres://... e2e_driver [--rounds=5] [--users=2000]
//       [--inflight=32] [--unique=20000] [--many=1000] [--include=30]
//       [--include-inflight=1] [--engine=PATH] [--only=unique,many,include]
//       [--engine-env=NAME=VALUE]... [--perf=FILE [--perf-args="..."]]
//
// --engine-env adds a variable to the engine's environment (allocator
// experiments such as MALLOC_ARENA_MAX); --perf records the engine with
// `perf record -p` over the measured rounds into FILE.
//
// Steps: start the engine with the benchmark schema and a pool of
// `inflight` connections, push the schema with "db.push", seed the tables
// with COPY, compute every expected answer through bare libpq, check that
// the engine gives exactly those answers, warm up, then run the rounds.
// Each round runs every workload through the engine and through bare
// libpq (their order alternating between rounds); every answer of every
// run is checked. The report (Markdown on standard output) gives medians
// over the rounds, the ratios, the engine's peak resident memory and the
// machine's load.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bare_runner.h"
#include "dataset.h"
#include "engine_process.h"
#include "pg_conn.h"
#include "query/builder/builder.h"
#include "schema/parser.h"
#include "schema/validator.h"
#include "shaping_cost.h"
#include "workloads.h"

namespace kestrum::bench {
namespace {

struct Options {
  int rounds = 5;
  int users = 2000;
  int inflight = 32;
  std::size_t unique = 20000;
  std::size_t many = 1000;
  std::size_t include = 30;
  int includeInflight = 1;
  std::string engine = std::string(KESTRUM_BINARY_DIR) + "/kestrum";
  std::string only;  // comma-separated workload tags; empty: all
  std::vector<std::string> engineEnv;
  std::string perfFile;
  std::string perfArgs = "-F 1999";
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    std::string key = a.substr(0, eq), val = eq == std::string::npos ? "" : a.substr(eq + 1);
    if (key == "--rounds") o.rounds = std::stoi(val);
    else if (key == "--users") o.users = std::stoi(val);
    else if (key == "--inflight") o.inflight = std::stoi(val);
    else if (key == "--unique") o.unique = std::stoul(val);
    else if (key == "--many") o.many = std::stoul(val);
    else if (key == "--include") o.include = std::stoul(val);
    else if (key == "--include-inflight") o.includeInflight = std::stoi(val);
    else if (key == "--engine") o.engine = std::filesystem::absolute(val).string();
    else if (key == "--only") o.only = val;
    else if (key == "--engine-env") o.engineEnv.push_back(val);
    else if (key == "--perf") o.perfFile = std::filesystem::absolute(val).string();
    else if (key == "--perf-args") o.perfArgs = val;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      std::exit(2);
    }
  }
  return o;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

// One measured run of one side.
struct Sample {
  double seconds = 0;
  std::size_t requests = 0;
  double cpuSeconds = 0;    // engine process, or this process for bare runs
  int64_t peakRssKb = 0;    // engine only
  std::vector<double> latencyMs;

  double throughput() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
  double wallMsPerRequest() const {
    return requests > 0 ? seconds * 1000 / static_cast<double>(requests) : 0;
  }
  double cpuMsPerRequest() const {
    return requests > 0 ? cpuSeconds * 1000 / static_cast<double>(requests) : 0;
  }
};

struct Case {
  Workload* workload;
  std::size_t requests;
  int concurrency;
  std::vector<Workload::BareMode> bareModes;  // the first is the target's baseline
  std::vector<Sample> engine;
  std::map<Workload::BareMode, std::vector<Sample>> bare;
};

const char* modeName(Workload::BareMode m) {
  return m == Workload::BareMode::kJson ? "bare libpq, same JSON" : "bare libpq, rows only";
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "e2e_driver: %s\n", what.c_str());
  std::exit(1);
}

class Driver {
 public:
  explicit Driver(Options o) : opt_(std::move(o)) {}

  int Run() {
    const char* url = std::getenv("DATABASE_URL");
    if (url == nullptr || *url == '\0') die("DATABASE_URL is not set");
    url_ = url;
    size_.users = opt_.users;

    setUpSchema();
    setUpDatabaseAndEngine();
    setUpWorkloads();
    verifyEngineAnswers();
    measureShaping();
    if (!bare_.Open(url_, opt_.inflight)) die("cannot open the bare connections");
    warmUp();
    runRounds();
    finish();
    report();
    return 0;
  }

 private:
  void setUpSchema() {
    auto parsed = schema::Parse(kSchemaText);
    if (!parsed) die("schema: " + parsed.error().message());
    schema_ = std::move(*parsed);
    schema::ResolveFieldTypes(schema_);
    builder_ = std::make_unique<builder::Builder>("postgresql", schema_);
    char tmpl[] = "/tmp/kestrum-e2e-bench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("cannot create a temporary directory");
    dir_ = tmpl;
    schemaPath_ = dir_ + "/schema.kestrum";
    std::ofstream(schemaPath_) << kSchemaText;
  }

  void setUpDatabaseAndEngine() {
    admin_ = PgConn::Open(url_);
    if (!admin_.ok()) die("cannot connect: " + admin_.error());
    if (!DropTables(admin_)) die("cannot drop old tables");

    const std::string conns = std::to_string(opt_.inflight);
    std::vector<std::string> env = {"DATABASE_URL=" + url_, "KESTRUM_SCHEMA_PATH=" + schemaPath_,
                                    "KESTRUM_POOL_MAX_OPEN_CONNS=" + conns,
                                    "KESTRUM_POOL_MAX_IDLE_CONNS=" + conns};
    env.insert(env.end(), opt_.engineEnv.begin(), opt_.engineEnv.end());
    if (!engine_.Start(opt_.engine, env, dir_)) {
      die("cannot start " + opt_.engine);
    }
    auto ready = engine_.ReadLine(std::chrono::seconds(30));
    if (!ready || ready->find(R"("status":"ready")") == std::string::npos)
      die("no ready notification: " + ready.value_or("(nothing)"));
    startupRssKb_ = engine_.Stats().rssKb;

    std::string push = R"({"jsonrpc":"2.0","id":1,"method":"db.push","params":{"schemaPath":")" +
                        schemaPath_ + R"("}})";
    auto pushed = engine_.Call(push);
    if (!pushed || pushed->find(R"("success":true)") == std::string::npos)
      die("db.push failed: " + pushed.value_or("(nothing)"));
    std::fprintf(stderr, "db.push: %s\n", pushed->c_str());
    logMemory("after db.push");
    if (!SeedDataset(admin_, size_)) die("seeding failed");
  }

  void setUpWorkloads() {
    unique_ = std::make_unique<UniqueWorkload>(*builder_, size_);
    many_ = std::make_unique<ManyWorkload>(*builder_, size_);
    include_ = std::make_unique<IncludeWorkload>(*builder_, size_);
    using M = Workload::BareMode;
    cases_.push_back({unique_.get(), opt_.unique, opt_.inflight, {M::kStatements, M::kJson}, {}, {}});
    cases_.push_back({many_.get(), opt_.many, opt_.inflight, {M::kJson, M::kStatements}, {}, {}});
    cases_.push_back({include_.get(), opt_.include, opt_.includeInflight,
                      {M::kStatements, M::kJson}, {}, {}});
    if (!opt_.only.empty()) {
      const std::string tags = "," + opt_.only + ",";
      const char* names[] = {"unique", "many", "include"};
      std::vector<Case> kept;
      for (std::size_t i = 0; i < cases_.size(); ++i) {
        if (tags.find(std::string(",") + names[i] + ",") != std::string::npos)
          kept.push_back(std::move(cases_[i]));
      }
      cases_ = std::move(kept);
    }
    for (Case& c : cases_) {
      if (!c.workload->PrepareExpected(admin_)) die("cannot compute the expected answers");
    }
  }

  // Every distinct request once through the engine, compared with the
  // bare-libpq JSON.
  void verifyEngineAnswers() {
    for (Case& c : cases_) {
      Sample s = runEngine(c, c.workload->keys(), /*measure=*/false);
      std::fprintf(stderr, "verified %zu distinct %s answers\n", s.requests,
                   c.workload->name().c_str());
      logMemory("after verifying " + c.workload->name());
    }
  }

  // Single-threaded CPU cost of shaping each sample result, both ways.
  void measureShaping() {
    for (Case& c : cases_) {
      for (auto& [name, res] : c.workload->SampleResults(admin_)) {
        if (!res) die("cannot fetch the sample result of " + name);
        const int rows = PQntuples(res.get());
        ShapingCost cost = MeasureShaping(res.get(), rows >= 5000 ? 15 : rows >= 500 ? 40 : 2000);
        if (!cost.sameText) die(name + ": the engine's JSON and the direct JSON differ");
        shaping_.emplace_back(name, cost);
      }
    }
  }

  void warmUp() {
    for (Case& c : cases_) {
      runEngine(c, std::max<std::size_t>(c.requests / 4, 1), false);
      for (auto m : c.bareModes) runBare(c, m, std::max<std::size_t>(c.requests / 4, 1));
    }
  }

  void logMemory(const std::string& when) {
    ProcStats st = engine_.Stats();
    std::fprintf(stderr, "engine memory %s: VmRSS %lld kB, VmHWM %lld kB\n", when.c_str(),
                 static_cast<long long>(st.rssKb), static_cast<long long>(st.peakRssKb));
  }

  // perf record attached to the engine for the measured rounds.
  pid_t startPerf() {
    if (opt_.perfFile.empty()) return -1;
    std::vector<std::string> args = {"perf", "record", "-o", opt_.perfFile, "-p",
                                     std::to_string(engine_.pid())};
    std::istringstream extra(opt_.perfArgs);
    for (std::string a; extra >> a;) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t p = ::fork();
    if (p == 0) {
      ::execvp("perf", argv.data());
      ::_exit(127);
    }
    ::sleep(1);  // let perf attach
    return p;
  }

  static void stopPerf(pid_t p) {
    if (p <= 0) return;
    ::kill(p, SIGINT);
    int st = 0;
    ::waitpid(p, &st, 0);
  }

  void runRounds() {
    const pid_t perf = startPerf();
    loadBefore_ = loadAverage();
    for (int r = 0; r < opt_.rounds; ++r) {
      const std::string load = loadAverage();
      for (Case& c : cases_) {
        const bool engineFirst = r % 2 == 0;
        if (engineFirst) c.engine.push_back(runEngine(c, c.requests, true));
        for (auto m : c.bareModes) c.bare[m].push_back(runBare(c, m, c.requests));
        if (!engineFirst) c.engine.push_back(runEngine(c, c.requests, true));
        const Sample& e = c.engine.back();
        const Sample& b = c.bare[c.bareModes[0]].back();
        std::fprintf(stderr,
                     "round %d [load %s] %-36s engine %9.1f req/s (%.3f ms wall/req)  "
                     "bare %9.1f req/s (%.3f ms wall/req)  ratio %.3f  peak %lld kB\n",
                     r + 1, load.c_str(), c.workload->name().c_str(), e.throughput(),
                     e.wallMsPerRequest(), b.throughput(), b.wallMsPerRequest(),
                     e.throughput() / b.throughput(), static_cast<long long>(e.peakRssKb));
      }
    }
    loadAfter_ = loadAverage();
    stopPerf(perf);
  }

  void finish() {
    ProcStats end = engine_.Stats();
    endPeakKb_ = std::max(end.peakRssKb, setupPeakKb_);
    for (const Case& c : cases_)
      for (const Sample& s : c.engine) endPeakKb_ = std::max(endPeakKb_, s.peakRssKb);
    endRssKb_ = end.rssKb;
    threads_ = end.threads;
    auto stats = engine_.Call(R"({"jsonrpc":"2.0","id":2,"method":"pool.getStats"})");
    poolStats_ = stats.value_or("(no answer)");
    const int status = engine_.CloseAndWait();
    if (status != 0) die("the engine exited with status " + std::to_string(status));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Sample runEngine(Case& c, std::size_t count, bool measure) {
    if (!resetDone_) {
      // Everything before the first reset: start-up, push, verification.
      setupPeakKb_ = engine_.Stats().peakRssKb;
      resetDone_ = true;
    }
    if (measure) engine_.ResetPeak();
    const ProcStats before = engine_.Stats();
    const std::vector<std::string> lines = c.workload->RequestLines(count, nextId_);
    Workload* w = c.workload;
    RunResult r = engine_.RunPipelined(lines, nextId_, c.concurrency,
                                       [w](std::size_t i, std::string_view rest) {
                                         return w->CheckEngine(i, rest);
                                       });
    nextId_ += static_cast<int64_t>(count);
    if (!r.ok) die(w->name() + " (engine): " + r.error);
    const ProcStats after = engine_.Stats();
    Sample s;
    s.seconds = r.seconds;
    s.requests = r.responses;
    s.cpuSeconds = after.cpuSeconds - before.cpuSeconds;
    s.peakRssKb = after.peakRssKb;
    s.latencyMs = std::move(r.latencyMs);
    if (!measure) setupPeakKb_ = std::max(setupPeakKb_, after.peakRssKb);
    return s;
  }

  Sample runBare(Case& c, Workload::BareMode mode, std::size_t count) {
    Workload* w = c.workload;
    BareResult r = bare_.Run(count, c.concurrency,
                             [w, mode](PgConn& conn, std::size_t i, std::string& scratch) {
                               return w->RunBare(conn, i, scratch, mode);
                             });
    if (!r.ok) die(w->name() + " (" + modeName(mode) + "): " + r.error);
    Sample s;
    s.seconds = r.seconds;
    s.requests = r.done;
    s.cpuSeconds = r.clientCpuSeconds;
    s.latencyMs = std::move(r.latencyMs);
    return s;
  }

  static std::vector<double> throughputs(const std::vector<Sample>& v) {
    std::vector<double> t;
    for (const auto& s : v) t.push_back(s.throughput());
    return t;
  }

  static std::vector<double> allLatencies(const std::vector<Sample>& v) {
    std::vector<double> all;
    for (const auto& s : v) all.insert(all.end(), s.latencyMs.begin(), s.latencyMs.end());
    return all;
  }

  void report() {
    std::printf("Data: %d users, %d posts, %d comments (8 columns each). Engine pool and bare "
                "libpq: %d connections; %d requests in flight (include: %d).\n",
                size_.users, size_.posts(), size_.comments(), opt_.inflight, opt_.inflight,
                opt_.includeInflight);
    std::printf("Rounds: %d; load average (1/5/15 min) before: %s, after: %s; %ld cores.\n\n",
                opt_.rounds, loadBefore_.c_str(), loadAfter_.c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));

    std::printf("| workload | side | median req/s | median wall ms/req | p50 / p99 latency ms | "
                "client CPU ms/req | engine/side ratio (of medians; median of per-round) |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const Case& c : cases_) {
      const std::vector<double> et = throughputs(c.engine);
      const double eMed = median(et);
      auto lat = allLatencies(c.engine);
      std::vector<double> cpu, wall;
      for (const auto& s : c.engine) {
        cpu.push_back(s.cpuMsPerRequest());
        wall.push_back(s.wallMsPerRequest());
      }
      std::printf("| %s (%zu req) | engine | %.1f | %.3f | %.3f / %.3f | %.3f (engine process) | |\n",
                  c.workload->name().c_str(), c.requests, eMed, median(wall), percentile(lat, 0.5),
                  percentile(lat, 0.99), median(cpu));
      for (auto m : c.bareModes) {
        const auto& samples = c.bare.at(m);
        const std::vector<double> bt = throughputs(samples);
        std::vector<double> perRound, bcpu, bwall;
        for (std::size_t i = 0; i < samples.size() && i < c.engine.size(); ++i)
          perRound.push_back(c.engine[i].throughput() / samples[i].throughput());
        for (const auto& s : samples) {
          bcpu.push_back(s.cpuMsPerRequest());
          bwall.push_back(s.wallMsPerRequest());
        }
        auto blat = allLatencies(samples);
        std::printf("| | %s | %.1f | %.3f | %.3f / %.3f | %.3f (driver process) | %.3f; %.3f |\n",
                    modeName(m), median(bt), median(bwall), percentile(blat, 0.5),
                    percentile(blat, 0.99), median(bcpu), eMed / median(bt), median(perRound));
      }
    }

    std::printf("\nWall-time ratios (engine time over bare time, lower is better):\n\n");
    for (const Case& c : cases_) {
      std::vector<double> ew;
      for (const auto& s : c.engine) ew.push_back(s.wallMsPerRequest());
      for (auto m : c.bareModes) {
        std::vector<double> bw, per;
        const auto& samples = c.bare.at(m);
        for (std::size_t i = 0; i < samples.size(); ++i) {
          bw.push_back(samples[i].wallMsPerRequest());
          if (i < c.engine.size()) per.push_back(c.engine[i].wallMsPerRequest() / samples[i].wallMsPerRequest());
        }
        std::printf("- %s vs %s: %.3f (median of per-round ratios %.3f)\n",
                    c.workload->name().c_str(), modeName(m), median(ew) / median(bw), median(per));
      }
    }

    std::printf("\nEngine resident memory: %lld kB at start-up; peak (VmHWM) %lld kB over the whole "
                "run (push, seeding, verification and warm-up included: %lld kB); per workload "
                "(peak while it ran, median / max over rounds):\n\n",
                static_cast<long long>(startupRssKb_), static_cast<long long>(endPeakKb_),
                static_cast<long long>(setupPeakKb_));
    for (const Case& c : cases_) {
      std::vector<double> peaks;
      for (const auto& s : c.engine) peaks.push_back(static_cast<double>(s.peakRssKb));
      std::printf("- %s: %.0f / %.0f kB\n", c.workload->name().c_str(), median(peaks),
                  peaks.empty() ? 0.0 : *std::max_element(peaks.begin(), peaks.end()));
    }
    std::printf("\nEngine at the end: VmRSS %lld kB, %d threads; pool.getStats: `%s`\n",
                static_cast<long long>(endRssKb_), threads_, poolStats_.c_str());

    std::printf("\nCPU time of shaping one result into the response text, in the driver process "
                "on one thread (median; thread CPU clock, so not inflated by the load):\n\n");
    std::printf("| result | rows | JSON bytes | ScanRows | JsonWriter::Value | response-line copy | "
                "freeing the rows | engine path total | direct (RowJsonWriter) | engine/direct |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& [name, s] : shaping_) {
      std::printf("| %s | %zu | %zu | %.3f ms | %.3f ms | %.3f ms | %.3f ms | %.3f ms | %.3f ms | %.2f |\n",
                  name.c_str(), s.rows, s.bytes, s.scanMs, s.writeMs, s.lineCopyMs, s.freeMs,
                  s.engineMs(), s.directMs, s.directMs > 0 ? s.engineMs() / s.directMs : 0.0);
    }

    std::printf("\nStatements (the same text for both sides):\n\n");
    for (const Case& c : cases_)
      for (const auto& sql : c.workload->Sql()) std::printf("- `%s`\n", sql.c_str());
  }

  Options opt_;
  std::string url_;
  DatasetSize size_;
  schema::Schema schema_;
  std::unique_ptr<builder::Builder> builder_;
  std::string dir_, schemaPath_;
  PgConn admin_;
  EngineProcess engine_;
  BareRunner bare_;
  std::unique_ptr<Workload> unique_, many_, include_;
  std::vector<Case> cases_;
  std::vector<std::pair<std::string, ShapingCost>> shaping_;
  int64_t nextId_ = 100;
  bool resetDone_ = false;
  int64_t startupRssKb_ = 0, setupPeakKb_ = 0, endPeakKb_ = 0, endRssKb_ = 0;
  int threads_ = 0;
  std::string poolStats_, loadBefore_, loadAfter_;
};

}  // namespace
}  // namespace kestrum::bench

int main(int argc, char** argv) {
  kestrum::bench::Driver d(kestrum::bench::parseOptions(argc, argv));
  return d.Run();
}
