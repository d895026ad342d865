// What an operator sees of the engine, over the real binary and database:
// the log on standard error (each line one JSON object, slow statements
// with their text and, only at debug, their values; never a password),
// the "metrics" method's counts after a known workload, and the
// traceparent of a request on the statements it runs (seen by the server,
// never prepared under a name of its own).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "e2e/query_fixture.h"

namespace kestrum::e2e {
namespace {

namespace bj = boost::json;

constexpr std::string_view kTrace = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
constexpr std::string_view kPassword = "obsS3cretPw";
constexpr std::string_view kHiddenValue = "hidden-value-4711";

class ObservabilityE2E : public QueryE2E {
 protected:
  // Ends the engine started so far and starts it again with `env`.
  void Restart(std::map<std::string, std::string> env, std::string password = {}) {
    if (proc_) {
      Run({{"db.executeRaw", R"({"query":"DROP SCHEMA )" + ns_ + R"( CASCADE"})", ""}});
      proc_->CloseStdin();
      EXPECT_EQ(proc_->Wait(), 0);
      proc_.reset();
    }
    extraEnv_ = std::move(env);
    dsnPassword_ = std::move(password);
    nextId_ = 1;
    SetUp();
  }
  // Sends one request and returns its answer line.
  std::string Call(const std::string& method, const std::string& params) {
    const int id = nextId_++;
    const std::string req = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                            method + R"(","params":)" + params + "}";
    auto got = proc_->Call(req);
    EXPECT_TRUE(got.has_value()) << req << "\n" << proc_->Stderr();
    return got.value_or("");
  }
  // Ends the engine and returns its standard error as parsed lines; every
  // line must be a JSON object with "ts", "level" and "msg".
  std::vector<bj::object> EndAndReadLog() {
    Run({{"db.executeRaw", R"({"query":"DROP SCHEMA )" + ns_ + R"( CASCADE"})", R"({"count":0})"}});
    proc_->CloseStdin();
    EXPECT_EQ(proc_->Wait(), 0);
    const std::string err = proc_->Stderr();
    proc_.reset();
    EXPECT_EQ(err.find(kPassword), std::string::npos) << err;
    std::vector<bj::object> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
      auto v = json::Parse(line);
      EXPECT_TRUE(v && v->is_object()) << line;
      if (!v || !v->is_object()) continue;
      const bj::object& o = v->as_object();
      for (const char* k : {"ts", "level", "msg"}) {
        EXPECT_TRUE(o.contains(k) && o.at(k).is_string()) << k << " in " << line;
      }
      lines.push_back(o);
    }
    return lines;
  }
  static std::vector<bj::object> WithMsg(const std::vector<bj::object>& lines,
                                         std::string_view msg) {
    std::vector<bj::object> out;
    for (const bj::object& o : lines) {
      if (o.at("msg").as_string() == msg) out.push_back(o);
    }
    return out;
  }
};

// The log at info and at debug after the same workload: start-up,
// connections, a failed request by kind, a slow statement with its text;
// its parameter values only at debug; the password nowhere.
TEST_F(ObservabilityE2E, LogAtInfoAndDebug) {
  if (base_.empty()) GTEST_SKIP();
  for (const std::string level : {"info", "debug"}) {
    SCOPED_TRACE(level);
    Restart({{"KESTRUM_LOG", level}, {"KESTRUM_SLOW_QUERY_MS", "150"}}, std::string(kPassword));
    Push();
    Run({{"mutation", R"({"model":"User","action":"create","args":{"data":{"email":"a@x.io"}}})",
          R"({"data":{"email":"a@x.io","id":1,"name":null,"role":"USER"}})"},
         {"query", R"({"model":"User","action":"findUnique","args":{"where":{"id":1}}})",
          R"({"data":{"email":"a@x.io","id":1,"name":null,"role":"USER"}})"}});
    const int slowId = nextId_;
    Run({{"db.queryRaw",
          R"({"query":"SELECT pg_sleep(0.2), $1::text AS v","args":[")" + std::string(kHiddenValue) +
              R"("]})",
          R"([{"pg_sleep":"","v":")" + std::string(kHiddenValue) + R"("}])"}});
    const int failedId = nextId_;
    const std::string dup =
        Call("mutation", R"({"model":"User","action":"create","args":{"data":{"email":"a@x.io"}}})");
    EXPECT_NE(dup.find("\"UniqueViolation\""), std::string::npos) << dup;

    const std::vector<bj::object> lines = EndAndReadLog();
    ASSERT_FALSE(lines.empty());
    for (const bj::object& o : lines) EXPECT_EQ(o.at("level").as_string(), "info");

    const auto started = WithMsg(lines, "engine started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].at("database").as_string(), "connected");
    EXPECT_EQ(started[0].at("slowStatementMs").as_int64(), 150);
    EXPECT_GE(WithMsg(lines, "connection opened").size(), 1u);
    const auto closed = WithMsg(lines, "connection closed");
    ASSERT_FALSE(closed.empty());
    EXPECT_EQ(closed.back().at("reason").as_string(), "pool closed");

    const auto failed = WithMsg(lines, "request failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].at("requestId").as_int64(), failedId);
    EXPECT_EQ(failed[0].at("method").as_string(), "mutation");
    EXPECT_EQ(failed[0].at("action").as_string(), "create");
    EXPECT_EQ(failed[0].at("kind").as_string(), "UniqueViolation");
    EXPECT_EQ(failed[0].contains("error"), level == "debug");

    const auto slow = WithMsg(lines, "slow statement");
    ASSERT_EQ(slow.size(), 1u);
    EXPECT_EQ(slow[0].at("sql").as_string(), "SELECT pg_sleep(0.2), $1::text AS v");
    EXPECT_EQ(slow[0].at("requestId").as_int64(), slowId);
    EXPECT_GE(slow[0].at("durationMs").to_number<double>(), 150.0);
    if (level == "debug") {
      ASSERT_TRUE(slow[0].contains("params"));
      EXPECT_EQ(bj::serialize(slow[0].at("params")), "[\"" + std::string(kHiddenValue) + "\"]");
    } else {
      EXPECT_FALSE(slow[0].contains("params"));
      for (const bj::object& o : lines) {
        EXPECT_EQ(bj::serialize(o).find(kHiddenValue), std::string::npos) << bj::serialize(o);
      }
    }
  }
}

// A request that waits for a connection longer than the threshold is
// logged with the time it waited.
TEST_F(ObservabilityE2E, LongPoolWaitIsLogged) {
  if (base_.empty()) GTEST_SKIP();
  Restart({{"KESTRUM_LOG", "info"},
           {"KESTRUM_LOG_POOL_WAIT_MS", "50"},
           {"KESTRUM_POOL_MAX_OPEN_CONNS", "1"}});
  Push();
  const std::string begun = Call("transaction.begin", "{}");
  auto v = json::Parse(begun);
  ASSERT_TRUE(v && v->is_object()) << begun;
  const std::string txId(v->as_object().at("result").as_object().at("txId").as_string());
  // Waits for the transaction's connection.
  ASSERT_TRUE(proc_->Send(
      R"({"jsonrpc":"2.0","id":100,"method":"query","params":{"model":"User","action":"count","args":{}}})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(proc_->Send(R"({"jsonrpc":"2.0","id":101,"method":"transaction.commit","params":{"txId":")" +
                          txId + R"("}})"));
  std::map<std::string, std::string> answers;
  for (int i = 0; i < 2; ++i) {
    auto line = proc_->ReadLine(std::chrono::seconds(10));
    ASSERT_TRUE(line.has_value());
    answers[line->substr(0, line->find(",\"result\""))] = *line;
  }
  EXPECT_EQ(answers.size(), 2u);
  const auto waits = WithMsg(EndAndReadLog(), "pool wait");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_GE(waits[0].at("waitedMs").to_number<double>(), 150.0);
  EXPECT_EQ(waits[0].at("outcome").as_string(), "ok");
}

// The value of the sample `name` (with its labels) in metrics text; -1
// when absent.
double Sample(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  return -1;
}

class MetricsE2E : public ObservabilityE2E {
 protected:
  // The metrics text and the whole answer line.
  std::string Metrics(std::string* answer = nullptr) {
    const std::string line = Call("metrics", "{}");
    if (answer != nullptr) *answer = line;
    auto v = json::Parse(line);
    EXPECT_TRUE(v && v->is_object()) << line;
    if (!v || !v->is_object()) return "";
    return std::string(v->as_object().at("result").as_object().at("text").as_string());
  }
};

// Exact counts after a known workload.
TEST_F(MetricsE2E, CountsAfterAKnownWorkload) {
  if (base_.empty()) GTEST_SKIP();
  Push();
  Run({{"mutation", R"({"model":"User","action":"create","args":{"data":{"email":"a@x.io"}}})", ""},
       {"mutation", R"({"model":"User","action":"create","args":{"data":{"email":"b@x.io"}}})", ""},
       {"query", R"({"model":"User","action":"findUniqueOrThrow","args":{"where":{"id":99}}})", ""}});
  std::string before;
  const std::string m1 = Metrics(&before);

  // Four reads, one statement each; the bytes in and out are these lines.
  std::size_t sentBytes = 0;
  std::size_t answerBytes = before.size() + 1;
  for (int i = 0; i < 4; ++i) {
    const int id = nextId_++;
    const std::string req =
        R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
        R"(,"method":"query","params":{"model":"User","action":"findUnique","args":{"where":{"id":1}}}})";
    sentBytes += req.size() + 1;
    auto got = proc_->Call(req);
    ASSERT_TRUE(got.has_value());
    answerBytes += got->size() + 1;
  }
  const std::string metricsRequest =
      R"({"jsonrpc":"2.0","id":)" + std::to_string(nextId_) + R"(,"method":"metrics","params":{}})";
  sentBytes += metricsRequest.size() + 1;
  const std::string m2 = Metrics();

  EXPECT_EQ(Sample(m2, "kestrum_statements_total") - Sample(m1, "kestrum_statements_total"), 4)
      << m1 << m2;
  EXPECT_EQ(Sample(m2, "kestrum_stdin_bytes_total") - Sample(m1, "kestrum_stdin_bytes_total"),
            static_cast<double>(sentBytes));
  EXPECT_EQ(Sample(m2, "kestrum_stdout_bytes_total") - Sample(m1, "kestrum_stdout_bytes_total"),
            static_cast<double>(answerBytes));
  EXPECT_EQ(Sample(m2, R"(kestrum_requests_total{method="mutation",action="create",outcome="ok"})"), 2);
  EXPECT_EQ(Sample(m2, R"(kestrum_requests_total{method="query",action="findUnique",outcome="ok"})"), 4);
  EXPECT_EQ(Sample(m2, R"(kestrum_requests_total{method="query",action="findUniqueOrThrow",outcome="RecordNotFound"})"),
            1);
  EXPECT_EQ(Sample(m2, R"(kestrum_requests_total{method="metrics",action="",outcome="ok"})"), 1);
  EXPECT_EQ(Sample(m2, R"(kestrum_request_duration_seconds_count{action="findUnique"})"), 4);
  EXPECT_EQ(Sample(m2, R"(kestrum_request_duration_seconds_bucket{action="findUnique",le="+Inf"})"), 4);
  EXPECT_EQ(Sample(m2, "kestrum_retries_total"), 0);
  EXPECT_EQ(Sample(m2, R"(kestrum_pool_waits_total{pool="primary"})"), 0);
  EXPECT_GE(Sample(m2, R"(kestrum_pool_connections{pool="primary",state="open"})"), 1);

  // Transactions: one committed, one ended by its timeout, one open.
  auto txId = [&](const std::string& params) {
    auto v = json::Parse(Call("transaction.begin", params));
    return std::string(v->as_object().at("result").as_object().at("txId").as_string());
  };
  const std::string committed = txId("{}");
  Run({{"transaction.commit", R"({"txId":")" + committed + R"("})", ""}});
  (void)txId(R"({"timeout":100})");
  const std::string open = txId("{}");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const std::string m3 = Metrics();
  EXPECT_EQ(Sample(m3, "kestrum_transactions_begun_total"), 3) << m3;
  EXPECT_EQ(Sample(m3, "kestrum_transactions_expired_total"), 1);
  EXPECT_EQ(Sample(m3, "kestrum_transactions_open"), 1);
  EXPECT_EQ(Sample(m3, R"(kestrum_requests_total{method="transaction.begin",action="",outcome="ok"})"), 3);
  Run({{"transaction.rollback", R"({"txId":")" + open + R"("})", ""}});
  EXPECT_EQ(Sample(Metrics(), "kestrum_transactions_open"), 0);
}

// Every statement of a request with a valid traceparent ends with its
// comment (seen here through the log of every statement); an invalid one
// is ignored.
TEST_F(ObservabilityE2E, TraceparentOnTheStatementsOfItsRequest) {
  if (base_.empty()) GTEST_SKIP();
  Restart({{"KESTRUM_LOG", "info"}, {"KESTRUM_SLOW_QUERY_MS", "0"}});
  Push();
  Run({{"mutation", R"({"model":"User","action":"create","args":{"data":{"email":"a@x.io"}}})", ""}});
  struct Case {
    std::string traceparent;  // the JSON value
    bool traced;
  };
  const std::vector<Case> cases = {
      {"\"" + std::string(kTrace) + "\"", true},
      {R"("00-0AF7651916CD43DD8448EB211C80319C-B7AD6B7169203331-01")", false},  // upper case
      {R"("01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01")", false},  // version
      {R"("00-00000000000000000000000000000000-b7ad6b7169203331-01")", false},  // zero trace
      {R"("00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01")", false},  // zero parent
      {R"("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-x")", false},
      {R"("00-0af7651916cd43dd8448eb211c80319c-b7ad6b716920333-01")", false},
      {R"("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01' OR '1")", false},
      {"17", false},
  };
  std::map<int64_t, bool> expectTraced;
  for (const Case& c : cases) {
    expectTraced[nextId_] = c.traced;
    const std::string got = Call(
        "query", R"({"model":"User","action":"findUnique","args":{"where":{"id":1}},"traceparent":)" +
                     c.traceparent + "}");
    EXPECT_NE(got.find(R"("email":"a@x.io")"), std::string::npos) << got;
  }
  // Inside an interactive transaction as well: each request its own.
  auto v = json::Parse(Call("transaction.begin", "{}"));
  const std::string txId(v->as_object().at("result").as_object().at("txId").as_string());
  expectTraced[nextId_] = true;
  Call("transaction.query", R"({"txId":")" + txId +
                                R"(","model":"User","action":"count","args":{},"traceparent":")" +
                                std::string(kTrace) + R"("})");
  expectTraced[nextId_] = false;
  Call("transaction.query",
       R"({"txId":")" + txId + R"(","model":"User","action":"count","args":{}})");
  Run({{"transaction.commit", R"({"txId":")" + txId + R"("})", ""}});

  const std::string comment = " /*traceparent='" + std::string(kTrace) + "'*/";
  std::map<int64_t, int> seen;
  for (const bj::object& o : WithMsg(EndAndReadLog(), "slow statement")) {
    if (!o.contains("requestId")) continue;
    const int64_t id = o.at("requestId").as_int64();
    auto want = expectTraced.find(id);
    if (want == expectTraced.end()) continue;
    ++seen[id];
    const std::string sql(o.at("sql").as_string());
    if (want->second) {
      ASSERT_GT(sql.size(), comment.size());
      EXPECT_EQ(sql.substr(sql.size() - comment.size()), comment) << sql;
    } else {
      EXPECT_EQ(sql.find("traceparent"), std::string::npos) << sql;
    }
  }
  for (const auto& [id, traced] : expectTraced) EXPECT_EQ(seen[id], 1) << "request " << id;
}

// The server sees the comment, and the engine's name: a second request
// reads them from pg_stat_activity while the traced statement runs.
TEST_F(ObservabilityE2E, TraceparentIsSeenByTheServer) {
  if (base_.empty()) GTEST_SKIP();
  ASSERT_TRUE(proc_->Send(
      R"({"jsonrpc":"2.0","id":500,"method":"db.queryRaw","params":{"query":"SELECT pg_sleep(0.8) AS slept_0417","traceparent":")" +
      std::string(kTrace) + R"("}})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  const std::string activity = Call(
      "db.queryRaw",
      R"j({"query":"SELECT application_name, query FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep(0.8) AS slept_0417%' AND pid <> pg_backend_pid()"})j");
  EXPECT_EQ(activity, R"({"jsonrpc":"2.0","id":)" + std::to_string(nextId_ - 1) +
                          R"(,"result":[{"application_name":"kestrum","query":"SELECT pg_sleep(0.8) AS slept_0417 /*traceparent=')" +
                          std::string(kTrace) + R"('*/"}]})");
  auto slept = proc_->ReadLine(std::chrono::seconds(10));
  ASSERT_TRUE(slept.has_value());
  EXPECT_EQ(*slept, R"({"jsonrpc":"2.0","id":500,"result":[{"slept_0417":""}]})");
}

// Traced reads are never prepared; untraced ones keep the statement cache.
TEST_F(ObservabilityE2E, TracedStatementsAreNotPrepared) {
  if (base_.empty()) GTEST_SKIP();
  // One connection: every request runs on the session looked at.
  Restart({{"KESTRUM_POOL_MAX_OPEN_CONNS", "1"}});
  Push();
  Run({{"mutation", R"({"model":"User","action":"create","args":{"data":{"email":"a@x.io"}}})", ""}});
  const std::string read = R"("model":"User","action":"findUnique","args":{"where":{"id":1}})";
  const std::string prepared =
      R"j({"query":"SELECT count(*)::int AS n, bool_or(statement LIKE '%traceparent%') AS traced FROM pg_prepared_statements"})j";
  // Raw SQL resets the session after it ran: each check starts afresh.
  Run({{"db.queryRaw", prepared, ""}});
  const std::vector<std::string> traces = {
      "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",
      "00-1af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",
      "00-2af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"};
  for (const std::string& t : traces) {
    Run({{"query", "{" + read + R"(,"traceparent":")" + t + R"("})", ""}});
  }
  Run({{"db.queryRaw", prepared, R"([{"n":0,"traced":null}])"}});
  for (int i = 0; i < 3; ++i) Run({{"query", "{" + read + "}", ""}});
  Run({{"db.queryRaw", prepared, R"([{"n":1,"traced":false}])"}});
}

}  // namespace
}  // namespace kestrum::e2e
