// Raw SQL that changes its database session, over the real binary with a
// pool of three connections: no later request, the engine's own reads
// included, runs under what it changed. The test works in a PostgreSQL
// schema of its own (the connection's search_path); a second schema holds
// a "user" table of the same shape with other rows.
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "e2e/harness.h"

namespace kestrum::e2e {
namespace {

constexpr std::string_view kSchemaModels = R"(
model User {
  id   Int    @id
  name String
}
)";

constexpr int kConns = 3;

class RawSessionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string base = TestDatabaseUrl();
    if (base.empty()) GTEST_SKIP() << "KESTRUM_TEST_DATABASE_URL not set";
    ns_ = "e2e_raw_" + std::to_string(::getpid());
    other_ = ns_ + "_other";
    role_ = ns_ + "_role";
    const std::string schemaPath = dir_.WriteFile("schema.kestrum", std::string(kPostgresDatasource) + std::string(kSchemaModels));
    const std::string url = WithSearchPath(base, ns_);
    proc_ = std::make_unique<EngineProcess>(ProcessOptions{
        .env = {{"DATABASE_URL", url},
                {"KESTRUM_SCHEMA_PATH", schemaPath},
                {"KESTRUM_POOL_MAX_OPEN_CONNS", std::to_string(kConns)},
                {"KESTRUM_POOL_MAX_IDLE_CONNS", std::to_string(kConns)}}});
    ASSERT_TRUE(proc_->started());
    ASSERT_EQ(proc_->ReadLine(), kReadyLine) << proc_->Stderr();
    for (const std::string& sql :
         {"DROP SCHEMA IF EXISTS " + ns_ + " CASCADE", "DROP SCHEMA IF EXISTS " + other_ + " CASCADE",
          "DROP ROLE IF EXISTS " + role_, "CREATE SCHEMA " + ns_, "CREATE SCHEMA " + other_,
          "CREATE ROLE " + role_ + " NOLOGIN"}) {
      Raw("db.executeRaw", sql);
    }
    EXPECT_EQ(Call("db.push", R"({"schemaPath":")" + schemaPath + R"("})"),
              R"({"message":"Successfully pushed 1 models and 0 enums","success":true})");
    Raw("db.executeRaw", "INSERT INTO \"user\" VALUES (1, 'mine'), (2, 'mine too')");
    Raw("db.executeRaw", "CREATE TABLE " + other_ + ".\"user\" (LIKE \"user\")");
    Raw("db.executeRaw", "INSERT INTO " + other_ + ".\"user\" VALUES (1, 'other')");
  }

  void TearDown() override {
    if (!proc_) return;
    Raw("db.executeRaw", "DROP SCHEMA " + ns_ + " CASCADE");
    Raw("db.executeRaw", "DROP SCHEMA " + other_ + " CASCADE");
    Raw("db.executeRaw", "DROP ROLE " + role_);
    proc_->CloseStdin();
    EXPECT_EQ(proc_->Wait(), 0);
    EXPECT_EQ(proc_->Stderr(), "");
  }

  std::string request(int id, std::string_view method, std::string_view params) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
           std::string(method) + R"(","params":)" + std::string(params) + "}";
  }
  // The "result" of one request, or the whole answer when it is not one.
  std::string Call(std::string_view method, std::string_view params) {
    const int id = nextId_++;
    auto got = proc_->Call(request(id, method, params));
    if (!got) return "<no answer>";
    const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)";
    return got->rfind(head, 0) == 0 ? got->substr(head.size(), got->size() - head.size() - 1) : *got;
  }
  std::string Raw(std::string_view method, const std::string& sql) {
    std::string got = Call(method, R"({"query":)" + QuoteJson(sql) + "}");
    EXPECT_EQ(got.find("\"error\""), std::string::npos) << sql << ": " << got;
    return got;
  }

  // Sends `params` for `method` `n` times with `kConns` in flight; the
  // distinct answers.
  std::set<std::string> Burst(std::string_view method, std::string_view params, int n) {
    std::set<std::string> answers;
    int sent = 0, read = 0;
    const int firstId = nextId_;
    while (read < n) {
      while (sent < n && sent - read < kConns) {
        EXPECT_TRUE(proc_->Send(request(nextId_++, method, params)));
        ++sent;
      }
      auto line = proc_->ReadLine();
      if (!line) {
        answers.insert("<no answer>");
        return answers;
      }
      ++read;
      // Drop the id: answers come in any order.
      const std::string prefix = R"({"jsonrpc":"2.0","id":)";
      std::size_t comma = line->find(',', prefix.size());
      answers.insert(comma == std::string::npos ? *line : line->substr(comma + 1));
    }
    EXPECT_EQ(nextId_ - firstId, n);
    return answers;
  }

  std::string ns_, other_, role_;
  TempDir dir_;
  std::unique_ptr<EngineProcess> proc_;
  int nextId_ = 1;
};

TEST_F(RawSessionE2E, LaterRequestsSeeNothingOfARawSessionChange) {
  const std::string mine = R"({"data":[{"id":1,"name":"mine"},{"id":2,"name":"mine too"}]})";
  const std::string findMany = R"({"model":"User","action":"findMany","args":{"orderBy":{"id":"asc"}}})";
  // What the connection looks like: its search path, role and a custom
  // setting; held for a moment, so that a burst meets every connection.
  const std::string state =
      "current_setting('search_path') || ' ' || current_user || ' ' || "
      "coalesce(current_setting('app.tenant_id', true), '')";
  const std::string look = R"({"query":)" +
                           QuoteJson("SELECT " + state + " AS s, pg_backend_pid() AS pid FROM pg_sleep(0.05)") +
                           "}";
  const std::string clean = ns_ + " postgres ";

  const std::string cases[] = {
      "SET search_path TO " + other_,
      "SELECT set_config('search_path', '" + other_ + "', false)",
      "SET ROLE " + role_,
      "SET SESSION AUTHORIZATION " + role_,
      "SET app.tenant_id TO '7'",
  };
  for (const std::string& sql : cases) {
    SCOPED_TRACE(sql);
    // The change holds for the rest of its own request.
    std::string during = Raw("db.queryRaw", sql + "; SELECT " + state + " AS s");
    EXPECT_NE(during, R"([{"s":")" + clean + R"("}])");
    // The engine's reads, one at a time and then in bursts.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Call("query", findMany), mine);
    EXPECT_EQ(Burst("query", findMany, 20), std::set<std::string>{R"("result":)" + mine + "}"});
    // Every connection looked at.
    std::set<std::string> pids;
    for (const std::string& answer : Burst("db.queryRaw", look, 4 * kConns)) {
      // "result":[{"pid":<pid>,"s":"<state>"}]}
      const std::size_t s = answer.find(R"(,"s":)");
      ASSERT_NE(s, std::string::npos) << answer;
      EXPECT_EQ(answer.substr(s), R"(,"s":")" + clean + R"("}]})");
      pids.insert(answer.substr(0, s));
    }
    EXPECT_EQ(pids.size(), static_cast<std::size_t>(kConns));
  }
}

}  // namespace
}  // namespace kestrum::e2e
