// End-to-end benchmark: the engine binary, driven over its pipes like a
// client library drives it, side by side with bare libpq running the very
// same statements over the same number of connections, in one run.
//
//   DATABASE_URL=postgres://... e2e_driver [--rounds=5] [--users=2000]
//       [--inflight=32] [--unique=20000] [--many=1000] [--include=30]
//       [--include-inflight=1] [--order=20] [--order-inflight=1]
//       [--engine=PATH] [--only=unique,many,include,order-name,order-count]
//       [--engine-env=NAME=VALUE]... [--perf=FILE [--perf-args="..."]]
//       [--bare-prepared] [--default-pool]
//
// --engine-env adds a variable to the engine's environment (allocator
// experiments such as MALLOC_ARENA_MAX); --perf records the engine with
// `perf record -p` over the measured rounds into FILE; --bare-prepared
// has the bare side prepare each statement once per connection (PQprepare,
// PQexecPrepared) instead of sending its text every time (PQexecParams);
// --default-pool starts the engine without pool settings (its defaults)
// instead of a pool of `inflight` connections kept idle.
//
// Steps: start the engine with the benchmark schema and a pool of
// `inflight` connections (or the default pool), push the schema with
// "db.push", seed the tables
// with COPY, compute every expected answer through bare libpq, check that
// the engine gives exactly those answers, warm up, then run the rounds.
// Each round runs every workload through the engine and through bare
// libpq (their order alternating between rounds); every answer of every
// run is checked. The report (Markdown on standard output) gives medians
// over the rounds, the ratios, the engine's peak resident memory, the
// server sessions opened during the rounds and the machine's load.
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
#include "report.h"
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
  std::size_t order = 20;
  int orderInflight = 1;
  std::string engine = std::string(KESTRUM_BINARY_DIR) + "/kestrum";
  std::string only;  // comma-separated workload tags; empty: all
  std::vector<std::string> engineEnv;
  std::string perfFile;
  std::string perfArgs = "-F 1999";
  bool defaultPool = false;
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
    else if (key == "--order") o.order = std::stoul(val);
    else if (key == "--order-inflight") o.orderInflight = std::stoi(val);
    else if (key == "--engine") o.engine = std::filesystem::absolute(val).string();
    else if (key == "--only") o.only = val;
    else if (key == "--engine-env") o.engineEnv.push_back(val);
    else if (key == "--perf") o.perfFile = std::filesystem::absolute(val).string();
    else if (key == "--perf-args") o.perfArgs = val;
    else if (key == "--bare-prepared") PgConn::UsePrepared(true);
    else if (key == "--default-pool") o.defaultPool = true;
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
    facts_.size.users = opt_.users;
    facts_.inflight = opt_.inflight;
    facts_.includeInflight = opt_.includeInflight;
    facts_.rounds = opt_.rounds;

    setUpSchema();
    setUpDatabaseAndEngine();
    setUpWorkloads();
    verifyEngineAnswers();
    measureShaping();
    if (!bare_.Open(url_, opt_.inflight)) die("cannot open the bare connections");
    warmUp();
    runRounds();
    finish();
    PrintReport(facts_, cases_, shaping_);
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
    std::vector<std::string> env = {"DATABASE_URL=" + url_, "KESTRUM_SCHEMA_PATH=" + schemaPath_};
    if (!opt_.defaultPool) {
      env.push_back("KESTRUM_POOL_MAX_OPEN_CONNS=" + conns);
      env.push_back("KESTRUM_POOL_MAX_IDLE_CONNS=" + conns);
    }
    facts_.poolSetting = opt_.defaultPool ? "defaults (no KESTRUM_POOL_* variables)"
                                          : conns + " open, " + conns + " idle";
    env.insert(env.end(), opt_.engineEnv.begin(), opt_.engineEnv.end());
    if (!engine_.Start(opt_.engine, env, dir_)) {
      die("cannot start " + opt_.engine);
    }
    auto ready = engine_.ReadLine(std::chrono::seconds(30));
    if (!ready || ready->find(R"("status":"ready")") == std::string::npos)
      die("no ready notification: " + ready.value_or("(nothing)"));
    facts_.startupRssKb = engine_.Stats().rssKb;

    std::string push = R"({"jsonrpc":"2.0","id":1,"method":"db.push","params":{"schemaPath":")" +
                        schemaPath_ + R"("}})";
    auto pushed = engine_.Call(push);
    if (!pushed || pushed->find(R"("success":true)") == std::string::npos)
      die("db.push failed: " + pushed.value_or("(nothing)"));
    std::fprintf(stderr, "db.push: %s\n", pushed->c_str());
    logMemory("after db.push");
    if (!SeedDataset(admin_, facts_.size)) die("seeding failed");
  }

  void setUpWorkloads() {
    unique_ = std::make_unique<UniqueWorkload>(*builder_, facts_.size);
    many_ = std::make_unique<ManyWorkload>(*builder_, facts_.size);
    include_ = std::make_unique<IncludeWorkload>(*builder_, facts_.size);
    using M = Workload::BareMode;
    cases_.push_back({unique_.get(), opt_.unique, opt_.inflight, {M::kStatements, M::kJson}, {}, {}});
    cases_.push_back({many_.get(), opt_.many, opt_.inflight, {M::kJson, M::kStatements}, {}, {}});
    cases_.push_back({include_.get(), opt_.include, opt_.includeInflight,
                      {M::kStatements, M::kJson}, {}, {}});
    orderName_ = std::make_unique<OrderWorkload>(*builder_, OrderWorkload::Kind::kAuthorName);
    orderCount_ = std::make_unique<OrderWorkload>(*builder_, OrderWorkload::Kind::kPostCount);
    cases_.push_back({orderName_.get(), opt_.order, opt_.orderInflight, {M::kJson, M::kStatements}, {}, {}});
    cases_.push_back({orderCount_.get(), opt_.order, opt_.orderInflight, {M::kJson, M::kStatements}, {}, {}});
    if (!opt_.only.empty()) {
      const std::string tags = "," + opt_.only + ",";
      const char* names[] = {"unique", "many", "include", "order-name", "order-count"};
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
    facts_.loadBefore = loadAverage();
    const int64_t sessionsBefore = serverSessions();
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
    facts_.loadAfter = loadAverage();
    stopPerf(perf);
    facts_.sessionsOpened = serverSessions() - sessionsBefore;
  }

  // Sessions the server has started on this database so far. A backend
  // reports its start with its other statistics, at most once a second, so
  // wait that long before reading.
  int64_t serverSessions() {
    ::sleep(2);
    auto res = admin_.Query(
        "SELECT pg_stat_clear_snapshot(), (SELECT sessions FROM pg_stat_database WHERE datname = "
        "current_database()) AS n",
        {});
    if (!res || PQntuples(res.get()) != 1) die("cannot read pg_stat_database");
    return std::stoll(PQgetvalue(res.get(), 0, 1));
  }

  void finish() {
    ProcStats end = engine_.Stats();
    facts_.endPeakKb = std::max(end.peakRssKb, facts_.setupPeakKb);
    for (const Case& c : cases_)
      for (const Sample& s : c.engine) facts_.endPeakKb = std::max(facts_.endPeakKb, s.peakRssKb);
    facts_.endRssKb = end.rssKb;
    facts_.threads = end.threads;
    auto stats = engine_.Call(R"({"jsonrpc":"2.0","id":2,"method":"pool.getStats"})");
    facts_.poolStats = stats.value_or("(no answer)");
    const int status = engine_.CloseAndWait();
    if (status != 0) die("the engine exited with status " + std::to_string(status));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Sample runEngine(Case& c, std::size_t count, bool measure) {
    if (!resetDone_) {
      // Everything before the first reset: start-up, push, verification.
      facts_.setupPeakKb = engine_.Stats().peakRssKb;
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
    if (!measure) facts_.setupPeakKb = std::max(facts_.setupPeakKb, after.peakRssKb);
    return s;
  }

  Sample runBare(Case& c, Workload::BareMode mode, std::size_t count) {
    Workload* w = c.workload;
    BareResult r = bare_.Run(count, c.concurrency,
                             [w, mode](PgConn& conn, std::size_t i, std::string& scratch) {
                               return w->RunBare(conn, i, scratch, mode);
                             });
    if (!r.ok) die(w->name() + " (" + ModeName(mode) + "): " + r.error);
    Sample s;
    s.seconds = r.seconds;
    s.requests = r.done;
    s.cpuSeconds = r.clientCpuSeconds;
    s.latencyMs = std::move(r.latencyMs);
    return s;
  }

  Options opt_;
  std::string url_;
  RunFacts facts_;
  schema::Schema schema_;
  std::unique_ptr<builder::Builder> builder_;
  std::string dir_, schemaPath_;
  PgConn admin_;
  EngineProcess engine_;
  BareRunner bare_;
  std::unique_ptr<Workload> unique_, many_, include_, orderName_, orderCount_;
  std::vector<Case> cases_;
  std::vector<std::pair<std::string, ShapingCost>> shaping_;
  int64_t nextId_ = 100;
  bool resetDone_ = false;
};

}  // namespace
}  // namespace kestrum::bench

int main(int argc, char** argv) {
  kestrum::bench::Driver d(kestrum::bench::parseOptions(argc, argv));
  return d.Run();
}
