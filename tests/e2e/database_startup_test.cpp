// Server mode over a real database: the full method set, pool settings
// from the environment, "shutdown" and the end of input.
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace kestrum::e2e {
namespace {

// Runs the engine as a child process against the real test database and talks to it in JSON-RPC
// lines over its pipes. Each test starts its own process with chosen environment variables and
// reads the ready line first, so that it cannot be taken for the answer to a request. Requests are
// then built as text, and replies are compared whole or by a single integer picked out of the
// line. Runs end through "shutdown", by closing standard input, or with the process object's
// destruction.
std::string call(int id, std::string_view method, std::string_view params = {}) {
  std::string s = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                  std::string(method) + "\"";
  if (!params.empty()) s += ",\"params\":" + std::string(params);
  return s + "}";
}

// The value of `key` in a compact JSON line holding integers only there.
int64_t intField(const std::string& line, std::string_view key) {
  // The quotes and the colon are part of the search text, so "idle" finds only that whole key and
  // not a longer key containing it.
  std::string needle = "\"" + std::string(key) + "\":";
  std::size_t at = line.find(needle);
  if (at == std::string::npos) return -1;
  // std::stoll stops at the first character that is not a digit, so a tail of 8,"waitCount":0
  // gives 8. A missing key gives -1, which no test expects as a value.
  return std::stoll(line.substr(at + needle.size()));
}

class DatabaseStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = TestDatabaseUrl();
    if (url_.empty()) GTEST_SKIP() << "KESTRUM_TEST_DATABASE_URL is not set";
  }
  std::string url_;
};

TEST_F(DatabaseStartup, FullSetServesPingStatsAndShutdown) {
  EngineProcess p({.env = {{"DATABASE_URL", url_}}});
  ASSERT_EQ(p.ReadLine(), kReadyLine);
  EXPECT_EQ(p.Call(call(1, "ping")), R"({"jsonrpc":"2.0","id":1,"result":{"status":"pong"}})");
  auto stats = p.Call(call(2, "pool.getStats"));
  ASSERT_TRUE(stats.has_value());
  const std::string keys[] = {"maxOpenConnections", "openConnections", "inUse",
                              "idle", "waitCount", "waitDurationMs",
                              "maxIdleClosed", "maxIdleTimeClosed", "maxLifetimeClosed"};
  // The reply opens with a brace, so even the first key lies past 0. Each later key must start
  // after the one before it, which pins the member order.
  std::size_t last = 0;
  for (const auto& k : keys) {
    std::size_t at = stats->find("\"" + k + "\":");
    ASSERT_NE(at, std::string::npos) << k << " in " << *stats;
    EXPECT_GT(at, last) << k << " out of order in " << *stats;
    last = at;
  }
  // rfind with position 0 can match only at the start, so this is a prefix test. The harness
  // removes inherited KESTRUM_POOL_ variables, so 20 is the engine's own default.
  EXPECT_EQ(stats->rfind(R"({"jsonrpc":"2.0","id":2,"result":{"maxOpenConnections":20,)", 0), 0u) << *stats;
  EXPECT_GE(intField(*stats, "openConnections"), 1);
  // The empty schema is served when there is no schema file.
  EXPECT_EQ(p.Call(call(3, "schema.getJSON")),
            R"({"jsonrpc":"2.0","id":3,"result":{"datasources":null,"generators":null,"models":null,"enums":null}})");

  // Standard input stays open here, so the exit below comes from the request and not from the end
  // of input.
  p.Send(call(4, "shutdown"));
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.ReadRemaining(), "") << "shutdown is not answered";
  EXPECT_EQ(p.Stderr(), "");
}

TEST_F(DatabaseStartup, PoolLimitFromTheEnvironment) {
  // A plain or signed positive number is taken; text, a negative, zero, an empty value, trailing
  // letters and a number too big for 64 bits all leave the default of 20.
  const struct {
    const char* value;
    int64_t want;
  } cases[] = {{"7", 7}, {"+7", 7}, {"abc", 20}, {"-3", 20}, {"0", 20}, {"", 20}, {"7x", 20},
               {"99999999999999999999", 20}};
  for (const auto& c : cases) {
    EngineProcess p({.env = {{"DATABASE_URL", url_}, {"KESTRUM_POOL_MAX_OPEN_CONNS", c.value}}});
    ASSERT_EQ(p.ReadLine(), kReadyLine) << c.value;
    auto stats = p.Call(call(1, "pool.getStats"));
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(intField(*stats, "maxOpenConnections"), c.want) << c.value << ": " << *stats;
  }
}

// Connections given back after more transactions than the idle limit were
// open at once: without the setting every one stays idle, with it the
// surplus is closed.
TEST_F(DatabaseStartup, IdleLimitFromTheEnvironment) {
  // Eight stays under the default maximum of 20 open connections and above the limit of 5 tested
  // below, which leaves 8 - 5 = 3 to close.
  constexpr int kOpen = 8;
  const struct {
    const char* value;
    int64_t idle, idleClosed;
  } cases[] = {{"", kOpen, 0}, {"0", kOpen, 0}, {"5", 5, kOpen - 5}};
  for (const auto& c : cases) {
    EngineProcess p({.env = {{"DATABASE_URL", url_}, {"KESTRUM_POOL_MAX_IDLE_CONNS", c.value}}});
    ASSERT_EQ(p.ReadLine(), kReadyLine) << c.value;
    std::vector<std::string> ids;
    for (int i = 0; i < kOpen; ++i) {
      auto got = p.Call(call(i, "transaction.begin", "{}"));
      ASSERT_TRUE(got.has_value());
      std::size_t at = got->find(R"("txId":")");
      ASSERT_NE(at, std::string::npos) << *got;
      // The searched text is 8 characters long, so the id starts at at + 8.
      ids.push_back(got->substr(at + 8, 36));
    }
    // Commits start only once all eight transactions are open; committing inside the first loop
    // would let one connection serve them all and never reach the limit.
    for (const auto& id : ids) {
      EXPECT_EQ(p.Call(call(100, "transaction.commit", R"({"txId":")" + id + "\"}")),
                R"({"jsonrpc":"2.0","id":100,"result":{"success":true}})");
    }
    auto stats = p.Call(call(200, "pool.getStats"));
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(intField(*stats, "idle"), c.idle) << c.value << ": " << *stats;
    // Open equal to idle shows that no connection is still in use.
    EXPECT_EQ(intField(*stats, "openConnections"), c.idle) << c.value << ": " << *stats;
    EXPECT_EQ(intField(*stats, "maxIdleClosed"), c.idleClosed) << c.value << ": " << *stats;
  }
}

TEST_F(DatabaseStartup, AddressFromTheSchemaDatasource) {
  TempDir dir;
  dir.WriteFile("schema.kestrum",
                "datasource db {\n  provider = \"postgresql\"\n  url = env(\"KESTRUM_E2E_DB\")\n}\n");
  // DATABASE_URL is absent here, so the address can come only from the variable the schema names.
  EngineProcess p({.env = {{"KESTRUM_E2E_DB", url_}}, .cwd = dir.path()});
  ASSERT_EQ(p.ReadLine(), kReadyLine);
  EXPECT_EQ(p.Call(call(1, "ping")), R"({"jsonrpc":"2.0","id":1,"result":{"status":"pong"}})");
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Stderr(), "");
}

TEST_F(DatabaseStartup, DatabaseUrlWinsOverTheSchema) {
  TempDir dir;
  dir.WriteFile("schema.kestrum",
                "datasource db {\n  provider = \"postgresql\"\n  url = \"postgres://nobody@127.0.0.1:1/x\"\n}\n");
  EngineProcess p({.env = {{"DATABASE_URL", url_}}, .cwd = dir.path()});
  ASSERT_EQ(p.ReadLine(), kReadyLine);
  EXPECT_EQ(p.Call(call(1, "ping")), R"({"jsonrpc":"2.0","id":1,"result":{"status":"pong"}})");
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Stderr(), "");
}

TEST_F(DatabaseStartup, EndOfInputDoesNotWaitForAnswers) {
  EngineProcess p({.env = {{"DATABASE_URL", url_}}});
  ASSERT_EQ(p.ReadLine(), kReadyLine);
  // The j delimiter is needed because the query holds a parenthesis followed by a quote, which
  // would end a plain raw string.
  p.Send(call(1, "db.queryRaw", R"j({"query":"SELECT pg_sleep(1)"})j"));
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.ReadRemaining(), "") << "the slow request gets no response";
}

}  // namespace
}  // namespace kestrum::e2e
