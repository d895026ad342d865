// The real binary with a streaming replica of the test server
// (scripts/with-replica.sh, which sets KESTRUM_TEST_REPLICA_URL; skipped
// without it). Reads go to the replica, everything else to the primary; a
// replica that stops, or falls behind, costs no answer; one that comes
// back is used again. The tests pause the replica's replay and stop and
// start it, so they hold the "replica" resource (no two run at once).
// Each works in a database of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "e2e/harness.h"
#include "e2e/rpc.h"

namespace kestrum::e2e {
namespace {

constexpr std::string_view kModels = R"(
model Author {
  id    Int    @id
  name  String
  books Book[]
}

model Book {
  id       Int    @id
  title    String
  authorId Int
  author   Author @relation(fields: [authorId], references: [id])
}
)";

// Runs `sql` with psql against `url`; its output, trimmed.
std::string psql(const std::string& url, const std::string& sql) {
  std::string cmd = "psql '" + url + "' -Atqc \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// pg_ctl on the replica, as the postgres user when we are root.
int replicaCtl(const std::string& args) {
  std::string cmd = (::geteuid() == 0 ? "runuser -u postgres -- " : "") +
                    std::string(std::getenv("KESTRUM_TEST_PGBIN")) + "/pg_ctl -D " +
                    std::getenv("KESTRUM_TEST_REPLICA_PGDATA") + " " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

// Polls `done` every 50 ms for up to `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class ReplicaE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    primary_ = TestDatabaseUrl();
    const char* replica = std::getenv("KESTRUM_TEST_REPLICA_URL");
    if (primary_.empty() || replica == nullptr || std::getenv("KESTRUM_TEST_REPLICA_PGDATA") == nullptr ||
        std::getenv("KESTRUM_TEST_PGBIN") == nullptr) {
      GTEST_SKIP() << "KESTRUM_TEST_REPLICA_URL not set (run under scripts/with-replica.sh)";
    }
    replicaServer_ = replica;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    db_ = LowerIdent("kestrum_replica_" + std::to_string(::getpid()) + "_" + info->name()).substr(0, 60);
    psql(primary_, "DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
    ASSERT_EQ(psql(primary_, "CREATE DATABASE " + db_), "");
    schemaPath_ = dir_.WriteFile("schema.kestrum", std::string(kPostgresDatasource) + std::string(kModels));
    ASSERT_TRUE(eventually([&] { return psql(replicaDb(), "SELECT 1") == "1"; }));
  }

  void TearDown() override {
    if (db_.empty()) return;
    // Whatever the test left the replica in: replaying and running.
    if (replicaCtl("status") != 0) {
      replicaCtl("-l " + std::string(std::getenv("KESTRUM_TEST_REPLICA_LOG")) + " -w -t 60 start");
    }
    psql(replicaDb(), "SELECT pg_wal_replay_resume()");
    psql(primary_, "DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
  }

  std::string primaryDb() const { return WithDatabase(primary_, db_); }
  std::string replicaDb() const { return WithDatabase(replicaServer_, db_); }

  // The engine on the test database with the replica, checked every 100 ms.
  std::unique_ptr<EngineProcess> start(const std::string& maxLagMs) {
    auto p = std::make_unique<EngineProcess>(ProcessOptions{
        .env = {{"DATABASE_URL", primaryDb()},
                {"KESTRUM_SCHEMA_PATH", schemaPath_},
                {"KESTRUM_REPLICA_URLS", replicaDb()},
                {"KESTRUM_REPLICA_MAX_LAG_MS", maxLagMs},
                {"KESTRUM_REPLICA_CHECK_INTERVAL_MS", "100"}}});
    if (!p->started()) return nullptr;
    EXPECT_EQ(p->ReadLine(), kReadyLine) << p->Stderr();
    return p;
  }

  // Pushes the schema and writes authors 1..n with two books each, then
  // waits until the replica has them.
  void Seed(Rpc& rpc, int n) {
    rpc.Expect("db.push", R"({"schemaPath":")" + schemaPath_ + R"("})", "");
    rpc.Expect("db.executeRaw",
               R"({"query":"INSERT INTO author (id, name) SELECT g, 'a' || g FROM generate_series(1, )" +
                   std::to_string(n) + R"() g"})",
               R"({"count":)" + std::to_string(n) + "}");
    rpc.Expect("db.executeRaw",
               R"({"query":"INSERT INTO book (id, title, author_id) SELECT g, 'b' || g, (g + 1) / 2 FROM generate_series(1, )" +
                   std::to_string(2 * n) + R"() g"})",
               R"({"count":)" + std::to_string(2 * n) + "}");
    ASSERT_TRUE(eventually([&] {
      return psql(replicaDb(), "SELECT count(*) FROM book") == std::to_string(2 * n);
    }));
  }

  // The replica's figure `key` in pool.getStats ("healthy", "reads", ...).
  static std::string replicaStat(Rpc& rpc, std::string_view key) {
    std::string got = rpc.Call("pool.getStats", "{}");
    std::size_t at = got.find(R"("replicas":[{)");
    if (at == std::string::npos) return "<no replicas in " + got + ">";
    std::size_t k = got.find("\"" + std::string(key) + "\":", at);
    if (k == std::string::npos) return "<no " + std::string(key) + ">";
    k += key.size() + 3;
    return got.substr(k, got.find_first_of(",}", k) - k);
  }

  static std::string findAuthor(int id, std::string_view readFrom = "") {
    return R"({"model":"Author","action":"findUnique","args":{"where":{"id":)" + std::to_string(id) + "}}" +
           (readFrom.empty() ? "" : R"(,"readFrom":")" + std::string(readFrom) + "\"") + "}";
  }

  std::string primary_, replicaServer_, db_, schemaPath_;
  TempDir dir_;
};

TEST_F(ReplicaE2E, ReadsGoToTheReplicaAndEverythingElseToThePrimary) {
  auto p = start("60000");
  ASSERT_TRUE(p);
  Rpc rpc(*p);
  Seed(rpc, 3);
  ASSERT_TRUE(eventually([&] { return replicaStat(rpc, "healthy") == "true"; })) << replicaStat(rpc, "healthy");

  // Replay stops: what the primary takes now, the replica does not show.
  ASSERT_EQ(psql(replicaDb(), "SELECT pg_wal_replay_pause()"), "");
  ASSERT_TRUE(eventually([&] { return psql(replicaDb(), "SELECT pg_get_wal_replay_pause_state()") == "paused"; }));
  // A write succeeds although the replica is read-only: it went to the primary.
  rpc.Expect("mutation", R"({"model":"Author","action":"update","args":{"where":{"id":1},"data":{"name":"new"}}})",
             R"({"data":{"id":1,"name":"new"}})");
  rpc.Expect("mutation", R"({"model":"Book","action":"create","args":{"data":{"id":7,"title":"b7","authorId":1}}})",
             R"({"data":{"author_id":1,"id":7,"title":"b7"}})");

  const std::string oldAuthor = R"({"data":{"id":1,"name":"a1"}})";
  const std::string newAuthor = R"({"data":{"id":1,"name":"new"}})";
  // Reads, with their relation loading, see the replica's data.
  rpc.Expect("query", findAuthor(1), oldAuthor);
  rpc.Expect("query", R"({"model":"Author","action":"findFirst","args":{"where":{"name":"a1"}}})", oldAuthor);
  rpc.Expect("query", R"({"model":"Book","action":"count","args":{}})", R"({"data":6})");
  rpc.Expect("query",
             R"({"model":"Author","action":"findMany","args":{"where":{"id":1},"include":{"books":{"orderBy":{"id":"asc"}}}}})",
             R"({"data":[{"books":[{"author_id":1,"id":1,"title":"b1"},{"author_id":1,"id":2,"title":"b2"}],"id":1,"name":"a1"}]})");
  rpc.Expect("query", R"({"model":"Book","action":"aggregate","args":{"_max":{"id":true}}})",
             R"({"data":{"_max_id":6}})");
  // The primary, when asked for, and wherever a read may follow a write.
  rpc.Expect("query", findAuthor(1, "primary"), newAuthor);
  rpc.Expect("query", findAuthor(1, "replica"), oldAuthor);
  rpc.Expect("db.queryRaw", R"({"query":"SELECT name FROM author WHERE id = 1"})", R"([{"name":"new"}])");
  std::string begun = rpc.Call("transaction.begin", "{}");
  ASSERT_EQ(begun.rfind(R"({"txId":")", 0), 0u) << begun;
  const std::string tx = begun.substr(9, begun.size() - 11);
  rpc.Expect("transaction.query", R"({"txId":")" + tx + "\"," + findAuthor(1).substr(1), newAuthor);
  rpc.Expect("transaction.commit", R"({"txId":")" + tx + "\"}", R"({"success":true})");
  // A bad hint is refused.
  std::string bad = rpc.Call("query", findAuthor(1, "nearest"));
  EXPECT_NE(bad.find(R"(field \"readFrom\": expected \"primary\" or \"replica\", got \"nearest\")"), std::string::npos) << bad;

  // Replay resumes: the replica catches up.
  ASSERT_EQ(psql(replicaDb(), "SELECT pg_wal_replay_resume()"), "");
  EXPECT_TRUE(eventually([&] { return rpc.Call("query", findAuthor(1)) == newAuthor; }));
  const std::string stats = rpc.Call("pool.getStats", "{}");
  EXPECT_NE(stats.find(R"("replicas":[{"healthy":true,"lagMs":)"), std::string::npos) << stats;
  EXPECT_GT(std::atoi(replicaStat(rpc, "reads").c_str()), 5);
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Stderr(), "");
}

TEST_F(ReplicaE2E, TheSchemaDatasourceMayNameTheReplicas) {
  const std::string schema = R"(datasource db {
  provider    = "postgresql"
  url         = env("DATABASE_URL")
  replicaUrls = env("APP_REPLICAS")
}
)" + std::string(kModels);
  const std::string path = dir_.WriteFile("replicas.kestrum", schema);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool replicas;
  };
  const Case cases[] = {
      {"named through the datasource", {{"APP_REPLICAS", replicaDb()}}, true},
      {"the setting wins", {{"APP_REPLICAS", replicaDb()}, {"KESTRUM_REPLICA_URLS", " , "}}, false},
      {"none", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = c.env;
    env["DATABASE_URL"] = primaryDb();
    env["KESTRUM_SCHEMA_PATH"] = path;
    EngineProcess p(ProcessOptions{.env = env});
    ASSERT_EQ(p.ReadLine(), kReadyLine) << p.Stderr();
    Rpc rpc(p);
    const std::string stats = rpc.Call("pool.getStats", "{}");
    EXPECT_EQ(stats.find(R"("replicas":[{"healthy":true,)") != std::string::npos, c.replicas) << stats;
    if (!c.replicas) {
      EXPECT_EQ(stats.find("replicas"), std::string::npos) << stats;
    }
    p.CloseStdin();
    EXPECT_EQ(p.Wait(), 0);
  }
}

TEST_F(ReplicaE2E, AReplicaTooFarBehindIsSkipped) {
  auto p = start("400");
  ASSERT_TRUE(p);
  Rpc rpc(*p);
  Seed(rpc, 2);
  ASSERT_TRUE(eventually([&] { return replicaStat(rpc, "healthy") == "true"; }));

  ASSERT_EQ(psql(replicaDb(), "SELECT pg_wal_replay_pause()"), "");
  ASSERT_TRUE(eventually([&] { return psql(replicaDb(), "SELECT pg_get_wal_replay_pause_state()") == "paused"; }));
  rpc.Expect("mutation", R"({"model":"Author","action":"update","args":{"where":{"id":2},"data":{"name":"late"}}})",
             R"({"data":{"id":2,"name":"late"}})");
  // Past the limit the replica gets no reads: they see the write.
  ASSERT_TRUE(eventually([&] { return replicaStat(rpc, "healthy") == "false"; }, std::chrono::seconds(10)));
  EXPECT_GE(std::atoi(replicaStat(rpc, "lagMs").c_str()), 400);
  const std::string reads = replicaStat(rpc, "reads");
  for (int i = 0; i < 10; ++i) rpc.Expect("query", findAuthor(2), R"({"data":{"id":2,"name":"late"}})");
  EXPECT_EQ(replicaStat(rpc, "reads"), reads);

  // Caught up again, it serves reads again.
  ASSERT_EQ(psql(replicaDb(), "SELECT pg_wal_replay_resume()"), "");
  ASSERT_TRUE(eventually([&] { return replicaStat(rpc, "healthy") == "true"; }));
  rpc.Expect("query", findAuthor(2), R"({"data":{"id":2,"name":"late"}})");
  EXPECT_GT(std::atoi(replicaStat(rpc, "reads").c_str()), std::atoi(reads.c_str()));
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
}

TEST_F(ReplicaE2E, AStoppedReplicaLosesNoReadAndIsUsedAgainWhenBack) {
  auto p = start("60000");
  ASSERT_TRUE(p);
  Rpc rpc(*p);
  constexpr int kAuthors = 50;
  Seed(rpc, kAuthors);
  ASSERT_TRUE(eventually([&] { return replicaStat(rpc, "healthy") == "true"; }));

  std::vector<Exchange> reads;
  for (int i = 0; i < 3000; ++i) {
    const int id = 1 + i % kAuthors;
    if (i % 3 == 0) {
      reads.push_back({"query", R"({"model":"Book","action":"count","args":{"where":{"authorId":)" + std::to_string(id) + "}}}",
                       R"({"data":2})"});
    } else {
      reads.push_back({"query", findAuthor(id),
                       R"({"data":{"id":)" + std::to_string(id) + R"(,"name":"a)" + std::to_string(id) + "\"}}"});
    }
  }
  // The replica stops (fast shutdown: its sessions are ended) while the
  // reads run, 32 in flight.
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    replicaCtl("-m fast -w stop");
  });
  Tally t = rpc.Drive(reads, 32);
  stopper.join();
  EXPECT_EQ(t.answered, static_cast<int>(reads.size()));
  EXPECT_EQ(t.wrong, 0) << t.firstBad;
  EXPECT_EQ(t.errors, 0) << t.firstBad;
  EXPECT_EQ(replicaStat(rpc, "healthy"), "false");
  // Reads go on, on the primary.
  const std::string readsWhileDown = replicaStat(rpc, "reads");
  for (int i = 1; i <= 10; ++i) {
    rpc.Expect("query", findAuthor(i), R"({"data":{"id":)" + std::to_string(i) + R"(,"name":"a)" + std::to_string(i) + "\"}}");
  }
  EXPECT_EQ(replicaStat(rpc, "reads"), readsWhileDown);

  // Back: the monitor finds it and reads return to it.
  ASSERT_EQ(replicaCtl("-l " + std::string(std::getenv("KESTRUM_TEST_REPLICA_LOG")) + " -w -t 60 start"), 0);
  ASSERT_TRUE(eventually([&] { return replicaStat(rpc, "healthy") == "true"; }));
  rpc.Expect("query", findAuthor(3), R"({"data":{"id":3,"name":"a3"}})");
  EXPECT_GT(std::atoi(replicaStat(rpc, "reads").c_str()), std::atoi(readsWhileDown.c_str()));
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
}

}  // namespace
}  // namespace kestrum::e2e
