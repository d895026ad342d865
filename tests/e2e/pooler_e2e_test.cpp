// The real binary behind PgBouncer in transaction pool mode, three server
// connections for the engine's pool of twenty (scripts/with-pgbouncer.sh,
// which sets KESTRUM_TEST_PGBOUNCER_URL; skipped without it). A prepare and
// the execute after it may reach different server connections there, and
// a server connection carries the statements of every client that used
// it: mixed reads at 32 in flight must each get their own rows, with the
// statement cache on and off; interactive transactions keep their one
// server connection. Each test works in a database of its own.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <map>

#include "e2e/harness.h"
#include "e2e/rpc.h"

namespace kestrum::e2e {
namespace {

constexpr std::string_view kSchemaModels = R"(
model User {
  id    Int    @id
  name  String
  score Int
}

model Tag {
  id    Int    @id
  label String
  score Int
}

model Item {
  id    Int    @id
  title String
  score Int
}
)";

constexpr int kRows = 200;  // per model, ids 1..kRows

// One model as the test sees it: its text column, and each row's text
// and score from its id.
struct Model {
  std::string_view name;
  std::string_view text;
  int scoreMod;

  std::string Row(int id) const {
    const std::string txt = "\"" + std::string(text) + "\":\"" + std::string(name) + "-" +
                            std::to_string(id) + "\"";
    const std::string score = "\"score\":" + std::to_string(id % scoreMod);
    // Keys in ascending byte order, as the engine writes them.
    return "{\"id\":" + std::to_string(id) + "," +
           (text < "score" ? txt + "," + score : score + "," + txt) + "}";
  }
  bool Exists(int id) const { return id >= 1 && id <= kRows; }
};

constexpr Model kModels[] = {{"User", "name", 7}, {"Tag", "label", 5}, {"Item", "title", 3}};

// Small deterministic generator, so that a failure can be run again.
class Lcg {
 public:
  explicit Lcg(uint64_t seed) : s_(seed) {}
  int Below(int n) {
    s_ = s_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((s_ >> 33) % static_cast<uint64_t>(n));
  }

 private:
  uint64_t s_;
};

std::string rowsOf(const Model& m, const std::vector<int>& ids) {
  std::string out = "[";
  for (int id : ids) {
    if (!m.Exists(id)) continue;
    if (out.size() > 1) out += ",";
    out += m.Row(id);
  }
  return out + "]";
}

std::string query(const Model& m, std::string_view action, const std::string& args) {
  return R"({"model":")" + std::string(m.name) + R"(","action":")" + std::string(action) +
         R"(","args":)" + args + "}";
}

// `n` mixed reads: findUnique by id (some missing), findMany by id range,
// by an `in` list of varying length and by equality, and count.
std::vector<Exchange> mixedReads(int n, uint64_t seed) {
  Lcg rnd(seed);
  std::vector<Exchange> out;
  for (int i = 0; i < n; ++i) {
    const Model& m = kModels[rnd.Below(3)];
    switch (rnd.Below(5)) {
      case 0:
      case 1: {
        const int id = 1 + rnd.Below(kRows + 20);
        out.push_back({"query", query(m, "findUnique", R"({"where":{"id":)" + std::to_string(id) + "}}"),
                       R"({"data":)" + (m.Exists(id) ? m.Row(id) : "null") + "}"});
        break;
      }
      case 2: {
        const int lo = 1 + rnd.Below(kRows), len = rnd.Below(6);
        std::vector<int> ids;
        for (int id = lo; id <= lo + len; ++id) ids.push_back(id);
        out.push_back({"query",
                       query(m, "findMany",
                             R"({"where":{"id":{"gte":)" + std::to_string(lo) + R"(,"lte":)" +
                                 std::to_string(lo + len) + R"(}},"orderBy":{"id":"asc"}})"),
                       R"({"data":)" + rowsOf(m, ids) + "}"});
        break;
      }
      case 3: {
        std::vector<int> ids;
        std::string list;
        for (int k = 0, len = 1 + rnd.Below(4); k < len; ++k) {
          ids.push_back(1 + rnd.Below(kRows));
          list += (k ? "," : "") + std::to_string(ids.back());
        }
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        out.push_back({"query",
                       query(m, "findMany",
                             R"({"where":{"id":{"in":[)" + list + R"(]}},"orderBy":{"id":"asc"}})"),
                       R"({"data":)" + rowsOf(m, ids) + "}"});
        break;
      }
      default: {
        const int score = rnd.Below(m.scoreMod), upTo = 1 + rnd.Below(40);
        std::vector<int> ids;
        for (int id = 1; id <= upTo; ++id) {
          if (id % m.scoreMod == score) ids.push_back(id);
        }
        if (rnd.Below(2) == 0) {
          out.push_back({"query",
                         query(m, "findMany",
                               R"({"where":{"score":)" + std::to_string(score) +
                                   R"(,"id":{"lte":)" + std::to_string(upTo) +
                                   R"(}},"orderBy":{"id":"asc"}})"),
                         R"({"data":)" + rowsOf(m, ids) + "}"});
        } else {
          out.push_back({"query",
                         query(m, "count",
                               R"({"where":{"score":)" + std::to_string(score) +
                                   R"(,"id":{"lte":)" + std::to_string(upTo) + "}}}"),
                         R"({"data":)" + std::to_string(ids.size()) + "}"});
        }
      }
    }
  }
  return out;
}

class PoolerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bouncer = std::getenv("KESTRUM_TEST_PGBOUNCER_URL");
    direct_ = TestDatabaseUrl();
    if (direct_.empty() || bouncer == nullptr) {
      GTEST_SKIP() << "KESTRUM_TEST_PGBOUNCER_URL not set (run under scripts/with-pgbouncer.sh)";
    }
    bouncer_ = bouncer;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    db_ = LowerIdent("kestrum_pooler_" + std::to_string(::getpid()) + "_" + info->name()).substr(0, 60);
    schemaPath_ = dir_.WriteFile("schema.kestrum", std::string(kPostgresDatasource) + std::string(kSchemaModels));
    // The database is made and dropped on the server directly.
    admin_ = start(direct_, {});
    ASSERT_TRUE(admin_);
    Expect(*admin_, "db.executeRaw", R"({"query":"DROP DATABASE IF EXISTS )" + db_ + R"j( WITH (FORCE)"})j", "");
    Expect(*admin_, "db.executeRaw", R"({"query":"CREATE DATABASE )" + db_ + R"("})", R"({"count":0})");
  }

  void TearDown() override {
    if (!admin_) return;
    Expect(*admin_, "db.executeRaw", R"({"query":"DROP DATABASE )" + db_ + R"j( WITH (FORCE)"})j",
           R"({"count":0})");
    admin_->CloseStdin();
    EXPECT_EQ(admin_->Wait(), 0);
  }

  std::unique_ptr<EngineProcess> start(const std::string& url,
                                       std::map<std::string, std::string> env) {
    env["DATABASE_URL"] = url;
    env["KESTRUM_SCHEMA_PATH"] = schemaPath_;
    auto p = std::make_unique<EngineProcess>(ProcessOptions{.env = std::move(env)});
    if (!p->started()) return nullptr;
    EXPECT_EQ(p->ReadLine(), kReadyLine) << p->Stderr();
    return p;
  }
  // The engine through PgBouncer, on the test's database.
  std::unique_ptr<EngineProcess> startPooled(std::string_view urlParams = "",
                                             std::map<std::string, std::string> env = {}) {
    std::string url = WithDatabase(bouncer_, db_);
    if (!urlParams.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + std::string(urlParams);
    return start(url, std::move(env));
  }

  std::string Call(EngineProcess& p, std::string_view method, std::string_view params) {
    return Rpc(p).Call(method, params);
  }
  void Expect(EngineProcess& p, std::string_view method, std::string_view params,
              std::string_view want) {
    Rpc(p).Expect(method, params, want);
  }

  // Pushes the schema and fills each model with rows 1..kRows.
  void Seed(EngineProcess& p) {
    Expect(p, "db.push", R"({"schemaPath":")" + schemaPath_ + R"("})",
           R"({"message":"Successfully pushed 3 models and 0 enums","success":true})");
    for (const Model& m : kModels) {
      const std::string table = LowerIdent(std::string(m.name));
      const std::string sql = "INSERT INTO \\\"" + table + "\\\" (id, " + std::string(m.text) +
                              ", score) SELECT g, '" + std::string(m.name) + "-' || g, g % " +
                              std::to_string(m.scoreMod) + " FROM generate_series(1, " +
                              std::to_string(kRows) + ") g";
      Expect(p, "db.executeRaw", R"({"query":")" + sql + R"("})",
             R"({"count":)" + std::to_string(kRows) + "}");
    }
  }

  // How many of the engine's named statements the server connection that
  // a raw query reaches holds.
  int64_t namedStatements(EngineProcess& p) {
    std::string got = Call(p, "db.queryRaw",
                           R"({"query":"SELECT count(*) AS n FROM pg_prepared_statements WHERE name LIKE 'ks\\_%'"})");
    const std::string head = R"([{"n":)";
    return got.rfind(head, 0) == 0 ? std::atoll(got.c_str() + head.size()) : -1;
  }

  std::string direct_, bouncer_, db_, schemaPath_;
  TempDir dir_;
  std::unique_ptr<EngineProcess> admin_;
};

// Behind the pooler too the engine's sessions run in UTC on a database
// whose default zone is not (PgBouncer keeps TimeZone per client and
// sets it on whichever server connection serves it), also after raw SQL
// changed the zone and the session was reset.
TEST_F(PoolerE2E, SessionsRunInUtc) {
  Expect(*admin_, "db.executeRaw",
         R"({"query":"ALTER DATABASE )" + db_ + R"( SET timezone TO 'Europe/Berlin'"})", R"({"count":0})");
  const Exchange zone{"db.queryRaw",
                      R"({"query":"SELECT current_setting('TimeZone') AS tz, '2024-01-01 10:00:00+02'::timestamptz AS t"})",
                      R"([{"t":"2024-01-01T08:00:00Z","tz":"UTC"}])"};
  for (const char* urlParams : {"statement_cache_size=0", ""}) {
    SCOPED_TRACE(urlParams);
    auto p = startPooled(urlParams);
    ASSERT_TRUE(p);
    Tally t = Rpc(*p).Drive(std::vector<Exchange>(40, zone), 16);
    EXPECT_EQ(t.answered, 40);
    EXPECT_EQ(t.wrong + t.errors, 0) << t.firstBad;
    Expect(*p, "db.executeRaw", R"({"query":"SET TimeZone TO 'Asia/Tokyo'"})", R"({"count":0})");
    t = Rpc(*p).Drive(std::vector<Exchange>(40, zone), 16);
    EXPECT_EQ(t.wrong + t.errors, 0) << t.firstBad;
    p->CloseStdin();
    EXPECT_EQ(p->Wait(), 0);
  }
}

// Raw SQL whose arguments hold a time with an offset asks the server for
// the statement's parameter types first: behind the pooler, with many
// clients' statements on few server connections, each statement still
// converts exactly the arguments of its own timestamp parameters.
TEST_F(PoolerE2E, RawOffsetTimesFollowTheirOwnStatementsTypes) {
  const std::string x = R"("2024-01-01T10:00:00+02:00")";
  const std::vector<Exchange> mix = {
      {"db.queryRaw", R"({"query":"SELECT $1::text AS t","args":[)" + x + "]}",
       R"([{"t":"2024-01-01T10:00:00+02:00"}])"},
      {"db.queryRaw", R"({"query":"SELECT $1::timestamp AS ts","args":[)" + x + "]}",
       R"([{"ts":"2024-01-01T08:00:00Z"}])"},
      {"db.queryRaw", R"({"query":"SELECT $1::int + 1 AS n, $2::text AS t, $3::timestamp AS ts","args":[1,)" + x + "," + x + "]}",
       R"([{"n":2,"t":"2024-01-01T10:00:00+02:00","ts":"2024-01-01T08:00:00Z"}])"},
  };
  std::vector<Exchange> all;
  for (int i = 0; i < 30; ++i) all.insert(all.end(), mix.begin(), mix.end());
  for (const char* urlParams : {"statement_cache_size=0", ""}) {
    SCOPED_TRACE(urlParams);
    auto p = startPooled(urlParams);
    ASSERT_TRUE(p);
    Tally t = Rpc(*p).Drive(all, 16);
    EXPECT_EQ(t.answered, static_cast<int>(all.size()));
    EXPECT_EQ(t.wrong + t.errors, 0) << t.firstBad;
    p->CloseStdin();
    EXPECT_EQ(p->Wait(), 0);
  }
}

TEST_F(PoolerE2E, MixedReadsAt32InFlightGetTheirOwnRows) {
  auto seeder = startPooled();
  ASSERT_TRUE(seeder);
  Seed(*seeder);
  seeder->CloseStdin();
  ASSERT_EQ(seeder->Wait(), 0);

  struct Variant {
    const char* name;
    const char* urlParams;
    std::map<std::string, std::string> env;
    bool named;  // whether named statements are used
  };
  // The database's server connections are new: the variants without the
  // cache run first, so that no named statement can be there yet.
  const Variant variants[] = {
      {"cache off in the URL", "statement_cache_size=0", {{"KESTRUM_STATEMENT_CACHE_SIZE", "50"}}, false},
      {"cache off in the environment", "", {{"KESTRUM_STATEMENT_CACHE_SIZE", "0"}}, false},
      {"cache on (default)", "", {}, true},
  };
  uint64_t seed = 1;
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    auto p = startPooled(v.urlParams, v.env);
    ASSERT_TRUE(p);
    const std::vector<Exchange> reads = mixedReads(1500, seed++);
    Tally t = Rpc(*p).Drive(reads, 32);
    EXPECT_EQ(t.answered, static_cast<int>(reads.size()));
    EXPECT_EQ(t.wrong, 0) << t.firstBad;
    EXPECT_EQ(t.errors, 0) << t.firstBad;
    const int64_t named = namedStatements(*p);
    if (v.named) {
      EXPECT_GT(named, 0);
    } else {
      EXPECT_EQ(named, 0);
    }
    p->CloseStdin();
    EXPECT_EQ(p->Wait(), 0);
    EXPECT_EQ(p->Stderr(), "");
  }
}

// Batches behind the pooler: BEGIN, the statements and COMMIT reach one
// server connection in one pipeline; a failing operation undoes the whole
// batch and names itself, and leaves no server connection in a failed
// transaction for the next client.
TEST_F(PoolerE2E, BatchesRunWholeInOneTransaction) {
  auto p = startPooled();
  ASSERT_TRUE(p);
  Seed(*p);
  int committed = 0;
  for (int i = 0; i < 24; ++i) {
    const int id = 5000 + i;
    const bool fails = i % 3 == 2;
    // The failing batches create user 1, which exists.
    const int created = fails ? 1 : id;
    const std::string ops =
        R"({"operations":[{"model":"User","action":"create","args":{"data":{"id":)" +
        std::to_string(id) + R"(,"name":"b","score":0},"select":{"id":true}}},)"
        R"({"model":"User","action":"updateMany","args":{"where":{"id":2},"data":{"score":{"increment":1}}}},)"
        R"({"model":"User","action":"create","args":{"data":{"id":)" +
        std::to_string(created == 1 ? 1 : id + 100) + R"(,"name":"c","score":0},"select":{"id":true}}},)"
        R"({"action":"queryRaw","args":{"query":"SELECT count(*)::int AS n FROM \"user\" WHERE id = $1","args":[)" +
        std::to_string(id) + "]}}]}";
    std::string got = Call(*p, "transaction.batch", ops);
    if (fails) {
      EXPECT_EQ(got.rfind("<unexpected ", 0), 0u) << got;
      EXPECT_NE(got.find(R"("data":{"kind":"UniqueViolation","model":"User","fields":["id"],)"
                         R"("constraint":"user_pkey","index":2,"sqlstate":"23505"})"),
                std::string::npos)
          << got;
    } else {
      ++committed;
      EXPECT_EQ(got, R"([{"data":{"id":)" + std::to_string(id) + R"(}},{"data":{"count":1}},{"data":{"id":)" +
                         std::to_string(id + 100) + R"(}},[{"n":1}]])");
    }
  }
  Expect(*p, "query", R"({"model":"User","action":"count","args":{"where":{"id":{"gte":5000}}}})",
         R"({"data":)" + std::to_string(2 * committed) + "}");
  Expect(*p, "query", R"({"model":"User","action":"findUnique","args":{"where":{"id":2},"select":{"score":true}}})",
         R"({"data":{"score":)" + std::to_string(2 % 7 + committed) + "}}");
}

TEST_F(PoolerE2E, InteractiveTransactionsKeepTheirConnection) {
  auto p = startPooled();
  ASSERT_TRUE(p);
  Seed(*p);
  auto begin = [&] {
    std::string got = Call(*p, "transaction.begin", "{}");
    const std::string head = R"({"txId":")";
    EXPECT_EQ(got.rfind(head, 0), 0u) << got;
    return got.substr(head.size(), got.size() - head.size() - 2);
  };
  auto inTx = [&](const std::string& tx, std::string_view method, const std::string& q) {
    return Call(*p, method, R"({"txId":")" + tx + "\"," + q.substr(1));
  };
  auto create = [&](const std::string& tx, int id) {
    return inTx(tx, "transaction.mutation",
                R"({"model":"User","action":"create","args":{"data":{"id":)" + std::to_string(id) +
                    R"(,"name":"tx-)" + std::to_string(id) + R"(","score":0}}})");
  };
  auto own = [](int id) {
    return R"({"id":)" + std::to_string(id) + R"(,"name":"tx-)" + std::to_string(id) + R"(","score":0})";
  };
  auto findIn = [&](const std::string& tx, int id) {
    return inTx(tx, "transaction.query",
                R"({"model":"User","action":"findUnique","args":{"where":{"id":)" + std::to_string(id) + "}}}");
  };

  // As many open at once as PgBouncer has server connections, interleaved:
  // each sees its own row and none of the others'.
  std::vector<std::string> txs;
  for (int i = 0; i < 3; ++i) txs.push_back(begin());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(create(txs[i], 1001 + i), R"({"data":)" + own(1001 + i) + "}");
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(findIn(txs[i], 1001 + j), R"({"data":)" + (i == j ? own(1001 + j) : "null") + "}");
    }
  }
  EXPECT_EQ(Call(*p, "transaction.commit", R"({"txId":")" + txs[0] + "\"}"), R"({"success":true})");
  EXPECT_EQ(Call(*p, "transaction.rollback", R"({"txId":")" + txs[1] + "\"}"), R"({"success":true})");
  EXPECT_EQ(Call(*p, "transaction.commit", R"({"txId":")" + txs[2] + "\"}"), R"({"success":true})");

  // One after another, with reads on the pool between them; every third
  // rolled back.
  std::vector<int> kept = {1001, 1003};
  for (int i = 0; i < 30; ++i) {
    const int id = 2000 + i;
    std::string tx = begin();
    EXPECT_EQ(create(tx, id), R"({"data":)" + own(id) + "}");
    EXPECT_EQ(findIn(tx, id), R"({"data":)" + own(id) + "}");
    const bool commit = i % 3 != 0;
    EXPECT_EQ(Call(*p, commit ? "transaction.commit" : "transaction.rollback", R"({"txId":")" + tx + "\"}"),
              R"({"success":true})");
    if (commit) kept.push_back(id);
    EXPECT_EQ(Call(*p, "query", query(kModels[0], "findUnique", R"({"where":{"id":)" + std::to_string(id) + "}}")),
              R"({"data":)" + (commit ? own(id) : "null") + "}");
  }
  std::string want = "[";
  for (int id : kept) want += (want.size() > 1 ? "," : "") + own(id);
  EXPECT_EQ(Call(*p, "query", query(kModels[0], "findMany", R"({"where":{"id":{"gt":1000}},"orderBy":{"id":"asc"}})")),
            R"({"data":)" + want + "]}");
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Stderr(), "");
}


// Migration files that run outside a transaction hold a session-level
// lock, which a transaction-mode pooler cannot keep on one server
// connection: engines behind the pooler run them on the direct connection
// of KESTRUM_DIRECT_URL, and two deploying at once apply each step once.
TEST_F(PoolerE2E, NoTransactionMigrationsUseTheDirectConnection) {
  const std::string dir = dir_.path() + "/migrations";
  dir_.WriteFile("migrations/1_tag/migration.sql",
                 "CREATE TABLE log (step TEXT);\nCREATE TABLE tag (id INT, name TEXT);\n"
                 "INSERT INTO log VALUES ('1');\n");
  dir_.WriteFile("migrations/2_index/migration.sql",
                 "-- kestrum:no-transaction\nSET lock_timeout = '10s';\nSELECT pg_sleep(0.2);\n"
                 "CREATE INDEX CONCURRENTLY tag_name_idx ON tag (name);\n"
                 "INSERT INTO log SELECT 'lock_timeout ' || current_setting('lock_timeout');\n");
  const std::map<std::string, std::string> env = {{"KESTRUM_DIRECT_URL", WithDatabase(direct_, db_)}};
  auto a = startPooled("", env);
  auto b = startPooled("", env);
  ASSERT_TRUE(a && b);
  const std::string req = R"({"jsonrpc":"2.0","id":1,"method":"migrate.deploy","params":{"migrationsDir":")" + dir + R"("}})";
  ASSERT_TRUE(a->Send(req));
  ASSERT_TRUE(b->Send(req));
  int64_t applied = 0;
  for (auto* p : {a.get(), b.get()}) {
    auto got = p->ReadLine(std::chrono::seconds(30));
    ASSERT_TRUE(got.has_value());
    boost::json::value v = boost::json::parse(*got);
    const boost::json::value* result = v.as_object().if_contains("result");
    ASSERT_NE(result, nullptr) << *got;
    applied += result->as_object().at("count").as_int64();
  }
  EXPECT_EQ(applied, 2);
  Expect(*a, "db.queryRaw",
         R"({"query":"SELECT string_agg(step, ',' ORDER BY step) AS s, (SELECT bool_and(indisvalid) FROM pg_index WHERE indexrelid = 'tag_name_idx'::regclass) AS v FROM log"})",
         R"([{"s":"1,lock_timeout 10s","v":true}])");
}

// A direct connection that cannot be had fails the migration that needs
// it, which stays pending; one that does not parse keeps the engine off
// the database, as a DATABASE_URL that does not would. The password of
// KESTRUM_DIRECT_URL appears in no answer and on no log line.
TEST_F(PoolerE2E, UnusableDirectConnectionKeepsItsPasswordOut) {
  const std::string dir = dir_.path() + "/migrations";
  dir_.WriteFile("migrations/1_index/migration.sql",
                 "-- kestrum:no-transaction\nCREATE TABLE t (a INT);\n");
  const struct {
    std::string url;
    bool parses;
  } cases[] = {
      {"postgresql://postgres:s3cr3t-pw@127.0.0.1:1/" + db_ + "?connect_timeout=2", true},
      {"postgresql://postgres:s3cr3t-pw@127.0.0.1:1/" + db_ + "?connect_timeout=s3cr3t-pw", true},
      {"host=127.0.0.1 port=1 password='s3cr3t-pw", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = startPooled("", {{"KESTRUM_DIRECT_URL", c.url}});
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->Send(R"({"jsonrpc":"2.0","id":1,"method":"migrate.deploy","params":{"migrationsDir":")" +
                        dir + R"("}})"));
    auto got = p->ReadLine(std::chrono::seconds(30));
    ASSERT_TRUE(got.has_value());
    EXPECT_NE(got->find("\"error\""), std::string::npos) << *got;
    EXPECT_EQ(got->find("s3cr3t"), std::string::npos) << *got;
    if (c.parses) {
      Expect(*p, "db.queryRaw", R"({"query":"SELECT to_regclass('t') IS NULL AS gone"})",
             R"([{"gone":true}])");
    }
    p->CloseStdin();
    EXPECT_EQ(p->Wait(), 0);
    EXPECT_EQ(p->Stderr().find("s3cr3t"), std::string::npos) << p->Stderr();
    if (!c.parses) {
      EXPECT_NE(p->Stderr().find("Database connection error: "), std::string::npos) << p->Stderr();
    }
  }
}

}  // namespace
}  // namespace kestrum::e2e
