// Server mode without a database: start-up, the reduced method set,
// schema loading, ends of input, signals and exit statuses.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "e2e/harness.h"

namespace kestrum::e2e {
namespace {

constexpr const char* kSchemaWithEnvUrl =
    "datasource db {\n  provider = \"postgresql\"\n  url = env(\"KESTRUM_E2E_UNSET_URL\")\n}\n"
    "model User {\n  id Int @id\n}\n";

constexpr const char* kSchemaWithEnvUrlJson =
    R"j({"datasources":[{"name":"db","provider":"postgresql","url":"env(\"KESTRUM_E2E_UNSET_URL\")",)j"
    R"j("isEnvVar":true,"envVarName":"KESTRUM_E2E_UNSET_URL"}],"generators":null,"models":[{"name":"User",)j"
    R"j("fields":[{"name":"id","type":{"name":"Int","isScalar":true,"isEnum":false,"isModel":false},)j"
    R"j("isList":false,"isOptional":false,"attributes":[{"name":"id"}]}]}],"enums":null})j";

std::string call(int id, std::string_view method, std::string_view params = {}) {
  std::string s = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                  std::string(method) + "\"";
  if (!params.empty()) s += ",\"params\":" + std::string(params);
  return s + "}";
}

std::string notFound(int id, std::string_view method) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"error":{"code":-32601,"message":"Method ')" + std::string(method) + R"(' not found"}})";
}

TEST(ServerMode, ReducedMethodSetWithoutSchemaOrDatabase) {
  EngineProcess p;
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.ReadLine(), kReadyLine);
  EXPECT_EQ(p.Call(call(1, "ping")), R"({"jsonrpc":"2.0","id":1,"result":{"db":"disconnected","status":"pong"}})");
  EXPECT_EQ(p.Call(call(2, "schema.getJSON")),
            R"({"jsonrpc":"2.0","id":2,"result":{"datasources":null,"generators":null,"models":null,"enums":null}})");
  EXPECT_EQ(p.Call(call(3, "schema.parse", "{}")),
            R"({"jsonrpc":"2.0","id":3,"result":{"schema":{"datasources":null,"generators":null,"models":null,"enums":null},"valid":true}})");
  EXPECT_EQ(p.Call(call(4, "schema.parse", R"({"schemaPath":"nope.kestrum"})")),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"open nope.kestrum: No such file or directory","data":{"kind":"InvalidArgument"}}})");
  int id = 5;
  for (const char* m : {"shutdown", "query", "mutation", "schema.validate", "pool.getStats",
                        "db.executeRaw", "db.queryRaw", "db.push", "migrate.status", "migrate.deploy",
                        "migrate.dev", "migrate.down", "transaction.begin", "transaction.commit",
                        "transaction.rollback", "transaction.query", "transaction.mutation"}) {
    EXPECT_EQ(p.Call(call(id, m)), notFound(id, m));
    ++id;
  }
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Stderr(), "");
}

TEST(ServerMode, MalformedLinesAreAnsweredAndServingGoesOn) {
  EngineProcess p;
  ASSERT_EQ(p.ReadLine(), kReadyLine);
  p.SendRaw("\n\r\n");
  EXPECT_EQ(p.ReadLine(),
            R"({"jsonrpc":"2.0","id":0,"error":{"code":-32700,"message":"Parse error","data":"unexpected end of JSON input"}})");
  EXPECT_EQ(p.Call(R"({"jsonrpc":"1.0","id":7,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})");
  EXPECT_EQ(p.Call(R"({"jsonrpc":"2.0","id":"a","method":"ping"})"),
            R"({"jsonrpc":"2.0","id":0,"error":{"code":-32700,"message":"Parse error","data":"field \"id\": expected an integer, got string"}})");
  EXPECT_EQ(p.Call(R"({"JsonRpc":"2.0","ID":8,"METHOD":"ping"})"),
            R"({"jsonrpc":"2.0","id":8,"result":{"db":"disconnected","status":"pong"}})");
}

TEST(ServerMode, UnterminatedLastLineIsNotServed) {
  EngineProcess p;
  ASSERT_EQ(p.ReadLine(), kReadyLine);
  EXPECT_EQ(p.Call(call(1, "ping")), R"({"jsonrpc":"2.0","id":1,"result":{"db":"disconnected","status":"pong"}})");
  p.SendRaw(call(2, "ping"));
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.ReadRemaining(), "");
}

std::string pong(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"result":{"db":"disconnected","status":"pong"}})";
}

// A ping of exactly `bytes` bytes before its line feed, padded with white
// space inside the object.
std::string pingOfSize(int id, std::size_t bytes) {
  std::string s = call(id, "ping");
  s.insert(s.size() - 1, bytes - s.size(), ' ');
  return s;
}

std::string tooLong(std::size_t bound) {
  return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Request line longer than )" +
         std::to_string(bound) + R"( bytes"}})";
}

TEST(ServerMode, LinesOverTheBoundAreAnsweredAndServingGoesOn) {
  constexpr std::size_t kBound = 1000;
  EngineProcess p({.env = {{"KESTRUM_MAX_REQUEST_BYTES", std::to_string(kBound)}}});
  ASSERT_EQ(p.ReadLine(), kReadyLine);
  // The first line is read before any worker thread starts.
  EXPECT_EQ(p.Call(pingOfSize(1, kBound + 1)), tooLong(kBound));
  struct Case {
    std::size_t bytes;
    bool served;
  };
  const Case cases[] = {{kBound, true}, {kBound + 1, false}, {kBound - 1, true},
                        {100 * kBound, false}, {kBound, true}};
  int id = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(p.Call(pingOfSize(id, c.bytes)), c.served ? pong(id) : tooLong(kBound));
    ++id;
  }
  // Lines around a long one in a single write; answers come in any order.
  p.SendRaw(pingOfSize(10, 100) + "\n" + pingOfSize(11, 3 * kBound) + "\n" +
            pingOfSize(12, 100) + "\n");
  std::multiset<std::string> got;
  for (int i = 0; i < 3; ++i) got.insert(p.ReadLine().value_or("<none>"));
  EXPECT_EQ(got, (std::multiset<std::string>{pong(10), tooLong(kBound), pong(12)}));
  // A long last line without line feed is dropped like any other.
  p.SendRaw(std::string(2 * kBound, 'x'));
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.ReadRemaining(), "");
  EXPECT_EQ(p.Stderr(), "");
}

TEST(ServerMode, LineWithoutLineFeedNeverHoldsMoreThanTheBound) {
  constexpr std::size_t kBound = std::size_t{8} << 20;
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  EngineProcess p({.env = {{"KESTRUM_MAX_REQUEST_BYTES", std::to_string(kBound)}}});
  ASSERT_EQ(p.ReadLine(), kReadyLine);
  EXPECT_EQ(p.Call(call(1, "ping")), pong(1));
  const int64_t start = p.RssBytes();
  int64_t peak = start;
  const std::string chunk(kChunk, 'x');
  // 200 MB: the pipe holds little, so the engine reads as this writes.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(p.SendRaw(chunk));
    if (i % 4 == 0) peak = std::max(peak, p.RssBytes());
  }
  peak = std::max(peak, p.RssBytes());
  EXPECT_EQ(p.Call(""), tooLong(kBound));
  EXPECT_EQ(p.Call(call(2, "ping")), pong(2));
  if (!kSanitizedMemory) {
    ASSERT_GT(start, 0);
    // The line grows by doubling up to the bound; the buffers it outgrew
    // (together less than the bound) may stay with the allocator.
    EXPECT_LT(peak - start, static_cast<int64_t>(2 * kBound + (std::size_t{4} << 20)))
        << "start " << start << " peak " << peak;
  }
}

TEST(ServerMode, ReadErrorEndsWithStatusOne) {
  RunResult r = RunEngine({.stdinPath = "/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(kReadyLine) + "\n");
  EXPECT_EQ(r.err, "Server error: read error: Is a directory\n");
}

TEST(ServerMode, LoadsSchemaFromWorkingDirectoryOrSchemaPath) {
  TempDir dir;
  dir.WriteFile("schema.kestrum", kSchemaWithEnvUrl);
  const std::string want = std::string(R"({"jsonrpc":"2.0","id":1,"result":)") + kSchemaWithEnvUrlJson + "}";
  {
    // The datasource names an unset variable: no database and no message.
    EngineProcess p({.cwd = dir.path()});
    ASSERT_EQ(p.ReadLine(), kReadyLine);
    EXPECT_EQ(p.Call(call(1, "schema.getJSON")), want);
    EXPECT_EQ(p.Call(call(2, "shutdown")), notFound(2, "shutdown"));
    p.CloseStdin();
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.Stderr(), "");
  }
  {
    std::string path = dir.WriteFile("sub/other.kestrum", kSchemaWithEnvUrl);
    EngineProcess p({.env = {{"KESTRUM_SCHEMA_PATH", path}}});
    ASSERT_EQ(p.ReadLine(), kReadyLine);
    EXPECT_EQ(p.Call(call(1, "schema.getJSON")), want);
  }
  {
    // An unreadable schema path means the empty schema, without a word.
    EngineProcess p({.env = {{"KESTRUM_SCHEMA_PATH", dir.path()}}});
    ASSERT_EQ(p.ReadLine(), kReadyLine);
    EXPECT_EQ(p.Call(call(1, "schema.getJSON")),
              R"({"jsonrpc":"2.0","id":1,"result":{"datasources":null,"generators":null,"models":null,"enums":null}})");
    p.CloseStdin();
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.Stderr(), "");
  }
}

TEST(ServerMode, UnparsableSchemaStopsStartUp) {
  TempDir dir;
  dir.WriteFile("schema.kestrum", "model {");
  RunResult r = RunEngine({.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Schema parse error: expected model name: expected token type 2, got '{' (6) at line 1, column 7\n");
}

TEST(ServerMode, UnreachableDatabaseFallsBackToReducedSet) {
  // Port 1 on the loopback refuses at once.
  const std::string url = "postgres://kestrum:s3cretpw@127.0.0.1:1/app?sslmode=disable";
  TempDir dir;
  dir.WriteFile("schema.kestrum",
                "datasource db {\n  provider = \"postgresql\"\n  url = \"" + url + "\"\n}\n");
  for (bool fromSchema : {false, true}) {
    ProcessOptions opts;
    if (fromSchema) {
      opts.cwd = dir.path();
    } else {
      opts.env = {{"DATABASE_URL", url}};
    }
    EngineProcess p(opts);
    ASSERT_EQ(p.ReadLine(), kReadyLine);
    EXPECT_EQ(p.Call(call(1, "shutdown")), notFound(1, "shutdown"));
    EXPECT_EQ(p.Call(call(2, "ping")), R"({"jsonrpc":"2.0","id":2,"result":{"db":"disconnected","status":"pong"}})");
    p.CloseStdin();
    EXPECT_EQ(p.Wait(), 0);
    std::string err = p.Stderr();
    const std::string prefix = "Database connection error: failed to ping postgres: ";
    EXPECT_EQ(err.substr(0, prefix.size()), prefix) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(err.find("s3cretpw"), std::string::npos) << "the password leaked: " << err;
    EXPECT_EQ(err.find(url), std::string::npos) << "the address leaked: " << err;
  }
}

TEST(ServerMode, WithoutDatabaseLibpqIsNotLoaded) {
  EngineProcess p;
  ASSERT_EQ(p.ReadLine(), kReadyLine);
  std::ifstream maps("/proc/" + std::to_string(p.pid()) + "/maps");
  std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.find("libpq"), std::string::npos) << "libpq is mapped before it is needed";
}

class SignalTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalTest, NoticedAtTheNextLine) {
  EngineProcess p;
  ASSERT_EQ(p.ReadLine(), kReadyLine);
  // The loop checks for cancellation right after the ready line; give it
  // time to block in its read first.
  std::this_thread::sleep_for(100ms);
  p.Signal(GetParam());
  EXPECT_EQ(p.Wait(300ms), -1) << "an idle engine waits for its next line: " << p.Stderr();
  p.Signal(GetParam());  // later signals have no effect
  EXPECT_EQ(p.Wait(100ms), -1);
  p.Send(call(1, "ping"));
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.Stderr(), "Server error: context canceled\n");
}

TEST_P(SignalTest, EndOfInputFirstIsANormalExit) {
  EngineProcess p;
  ASSERT_EQ(p.ReadLine(), kReadyLine);
  // The loop checks for cancellation right after the ready line; give it
  // time to block in its read first.
  std::this_thread::sleep_for(100ms);
  p.Signal(GetParam());
  EXPECT_EQ(p.Wait(100ms), -1);
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(IntAndTerm, SignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& p) { return std::string(p.param == SIGINT ? "SIGINT" : "SIGTERM"); });

}  // namespace
}  // namespace kestrum::e2e
