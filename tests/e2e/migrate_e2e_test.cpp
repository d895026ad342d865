// The migration methods over the real binary, and a deploy interrupted by
// SIGKILL: every migration must end up applied and recorded, or neither.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "e2e/harness.h"

namespace kestrum::e2e {
namespace {

namespace bj = boost::json;

std::string request(int id, std::string_view method, std::string_view params = {}) {
  std::string s = R"j({"jsonrpc":"2.0","id":)j" + std::to_string(id) + R"j(,"method":")j" +
                  std::string(method) + "\"";
  if (!params.empty()) s += ",\"params\":" + std::string(params);
  return s + "}";
}

std::string jsonString(std::string_view s) { return bj::serialize(bj::value(bj::string(s))); }

// A PostgreSQL schema of its own for each test, made and dropped through an
// engine on the plain test database; the engine under test works in it
// through search_path.
class MigrateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = TestDatabaseUrl();
    if (url_.empty()) GTEST_SKIP() << "KESTRUM_TEST_DATABASE_URL is not set";
    schema_ = LowerIdent("kmig_e2e_" +
                         std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                         "_" + std::to_string(::getpid()));
    admin_ = std::make_unique<EngineProcess>(ProcessOptions{.env = {{"DATABASE_URL", url_}}});
    ASSERT_EQ(admin_->ReadLine(), kReadyLine);
    AdminExec("DROP SCHEMA IF EXISTS \"" + schema_ + "\" CASCADE");
    AdminExec("CREATE SCHEMA \"" + schema_ + "\"");
  }

  void TearDown() override {
    if (admin_) AdminExec("DROP SCHEMA IF EXISTS \"" + schema_ + "\" CASCADE");
  }

  // The dsn of the engine under test. The server checks for a vanished
  // client while a statement runs, so a killed engine's transaction ends
  // promptly instead of after the statement.
  std::string EngineURL() const {
    return WithSearchPath(url_, schema_ + "%20-cclient_connection_check_interval%3D50");
  }

  std::unique_ptr<EngineProcess> StartEngine() {
    auto p = std::make_unique<EngineProcess>(
        ProcessOptions{.env = {{"DATABASE_URL", EngineURL()}}, .cwd = dir_.path()});
    EXPECT_EQ(p->ReadLine(), kReadyLine);
    return p;
  }

  void AdminExec(const std::string& sql) {
    auto got = admin_->Call(request(nextID_++, "db.executeRaw", R"j({"query":)j" + jsonString(sql) + "}"));
    ASSERT_TRUE(got.has_value()) << sql;
    ASSERT_NE(got->find("\"result\""), std::string::npos) << sql << " -> " << *got;
  }

  // The rows of a query on the plain database.
  bj::array AdminQuery(const std::string& sql) {
    auto got = admin_->Call(request(nextID_++, "db.queryRaw", R"j({"query":)j" + jsonString(sql) + "}"));
    EXPECT_TRUE(got.has_value()) << sql;
    if (!got) return {};
    bj::value v = bj::parse(*got);
    const bj::value* result = v.as_object().if_contains("result");
    EXPECT_NE(result, nullptr) << sql << " -> " << *got;
    if (result == nullptr || result->is_null()) return {};
    return result->as_array();
  }

  // Waits until the killed engine's backend has rolled back and gone: no
  // statement of this test's scripts runs and nobody holds the advisory
  // lock of this schema's history table.
  void WaitForBackendsToEnd() {
    const std::string q =
        "SELECT (SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND query "
        "LIKE '%/* " + schema_ + " */%' AND state <> 'idle') + (SELECT count(*) FROM pg_locks "
        "WHERE locktype = 'advisory' AND classid = x'6b657374'::int::oid AND objsubid = 1 AND "
        "objid = '\"" + schema_ + "\"._kestrum_migrations'::regclass::oid) AS n";
    for (int i = 0; i < 500; ++i) {
      bj::array rows = AdminQuery(q);
      if (!rows.empty() && rows[0].as_object().at("n").as_int64() == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "backends of the killed engine still run";
  }

  std::string url_;
  std::string schema_;
  TempDir dir_;
  int nextID_ = 1;
  std::unique_ptr<EngineProcess> admin_;
};

TEST_F(MigrateE2E, StatusDevAndDeployOverTheWire) {
  auto p = StartEngine();
  EXPECT_EQ(p->Call(request(1, "migrate.status")), R"j({"jsonrpc":"2.0","id":1,"result":{"status":"ok"}})j");
  EXPECT_EQ(p->Call(request(2, "migrate.status", "[1]")),
            R"j({"jsonrpc":"2.0","id":2,"result":{"status":"ok"}})j");

  auto noParams = p->Call(request(3, "migrate.deploy"));
  ASSERT_TRUE(noParams.has_value());
  EXPECT_EQ(noParams->rfind(R"j({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"invalid migrate deploy params: )j", 0), 0u)
      << *noParams;
  auto badDev = p->Call(request(4, "migrate.dev", R"j({"name":5})j"));
  ASSERT_TRUE(badDev.has_value());
  EXPECT_EQ(badDev->rfind(R"j({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"invalid migrate dev params: )j", 0), 0u)
      << *badDev;

  EXPECT_EQ(p->Call(request(5, "migrate.deploy", R"j({"migrationsDir":"migrations"})j")),
            R"j({"jsonrpc":"2.0","id":5,"result":{"applied":[],"count":0,"message":"No migration files found"}})j");

  dir_.WriteFile("schema.kestrum", "model User {\n  id    Int    @id @default(autoincrement())\n  email String @unique\n}\n");
  auto dev = p->Call(request(6, "migrate.dev",
                             R"j({"schemaPath":"schema.kestrum","migrationsDir":"migrations","name":"Init"})j"));
  ASSERT_TRUE(dev.has_value());
  bj::value v = bj::parse(*dev);
  ASSERT_NE(v.as_object().if_contains("result"), nullptr) << *dev;
  const bj::object& res = v.as_object().at("result").as_object();
  const std::string id(res.at("migrationId").as_string());
  EXPECT_EQ(id.size(), 19u) << id;
  EXPECT_EQ(id.substr(14), "_init");
  EXPECT_EQ(*dev, R"j({"jsonrpc":"2.0","id":6,"result":{"migrationId":")j" + id +
                      R"j(","sql":"CREATE TABLE IF NOT EXISTS \"user\" (\n  \"id\" SERIAL PRIMARY KEY,\n  \"email\" TEXT NOT NULL UNIQUE\n);\n","filePath":"migrations/)j" +
                      id + R"j(/migration.sql","message":"Migration ')j" + id +
                      R"j(' created and applied successfully"}})j");

  EXPECT_EQ(p->Call(request(7, "migrate.dev",
                            R"j({"schemaPath":"schema.kestrum","migrationsDir":"migrations","name":"again"})j")),
            R"j({"jsonrpc":"2.0","id":7,"result":{"migrationId":"","sql":"","filePath":"","message":"No schema changes detected"}})j");
  EXPECT_EQ(p->Call(request(8, "migrate.deploy", R"j({"migrationsDir":"migrations"})j")),
            R"j({"jsonrpc":"2.0","id":8,"result":{"applied":[],"count":0,"message":"Database is already up to date"}})j");

  dir_.WriteFile("migrations/99990101000000_manual/migration.sql", "INSERT INTO \"user\" (email) VALUES ('a@x');");
  EXPECT_EQ(p->Call(request(9, "migrate.deploy", R"j({"migrationsDir":"migrations"})j")),
            R"j({"jsonrpc":"2.0","id":9,"result":{"applied":["99990101000000_manual"],"count":1,"message":"Applied 1 migration(s) successfully"}})j");

  dir_.WriteFile("migrations/99990102000000_bad/migration.sql", "INSERT INTO nowhere VALUES (1);");
  EXPECT_EQ(p->Call(request(10, "migrate.deploy", R"j({"migrationsDir":"migrations"})j")),
            R"j({"jsonrpc":"2.0","id":10,"error":{"code":-32603,"message":"failed to apply migration '99990102000000_bad': ERROR: relation \"nowhere\" does not exist (SQLSTATE 42P01)","data":{"kind":"Database","sqlstate":"42P01"}}})j");
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
}

// The members added for a migrations directory: status lists and drift,
// a migration created without being applied, and warnings, each member
// present only when asked for or when there is something to report.
TEST_F(MigrateE2E, StatusCreateOnlyAndWarningsOverTheWire) {
  auto p = StartEngine();
  const std::string statusReq = R"j({"migrationsDir":"migrations"})j";
  EXPECT_EQ(p->Call(request(1, "migrate.status", statusReq)),
            R"j({"jsonrpc":"2.0","id":1,"result":{"status":"ok","applied":[],"pending":[],"modified":[],"missing":[]}})j");
  EXPECT_EQ(p->Call(request(2, "migrate.status", R"j({"migrationsDir":5})j")),
            R"j({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"invalid migrate status params: field \"migrationsDir\": expected a string, got number","data":{"kind":"InvalidArgument"}}})j");

  dir_.WriteFile("schema.kestrum", "model User {\n  id Int @id @default(autoincrement())\n}\nmodel Note {\n  id Int @id @default(autoincrement())\n}\n");
  auto created = p->Call(request(3, "migrate.dev",
                                 R"j({"schemaPath":"schema.kestrum","migrationsDir":"migrations","name":"init","createOnly":true})j"));
  ASSERT_TRUE(created.has_value());
  bj::value v = bj::parse(*created);
  ASSERT_NE(v.as_object().if_contains("result"), nullptr) << *created;
  const std::string id(v.at("result").at("migrationId").as_string());
  EXPECT_EQ(v.at("result").at("message").as_string(),
            "Migration '" + id + "' created without applying it; apply it with migrate.deploy");
  EXPECT_EQ(v.at("result").as_object().if_contains("warnings"), nullptr);

  EXPECT_EQ(p->Call(request(4, "migrate.status", statusReq)),
            R"j({"jsonrpc":"2.0","id":4,"result":{"status":"ok","applied":[],"pending":[")j" + id +
                R"j("],"modified":[],"missing":[],"drift":["table \"note\" is missing from the database","table \"user\" is missing from the database"]}})j");
  EXPECT_EQ(p->Call(request(5, "migrate.deploy", statusReq)),
            R"j({"jsonrpc":"2.0","id":5,"result":{"applied":[")j" + id +
                R"j("],"count":1,"message":"Applied 1 migration(s) successfully"}})j");
  auto status = p->Call(request(6, "migrate.status", statusReq));
  ASSERT_TRUE(status.has_value());
  bj::value st = bj::parse(*status);
  EXPECT_EQ(st.at("result").at("applied").at(0).at("id").as_string(), id) << *status;
  EXPECT_EQ(bj::serialize(st.at("result").at("drift")), "[]");

  AdminExec("INSERT INTO \"" + schema_ + "\".note DEFAULT VALUES");
  dir_.WriteFile("schema.kestrum", "model User {\n  id Int @id @default(autoincrement())\n}\n");
  auto dropped = p->Call(request(7, "migrate.dev",
                                 R"j({"schemaPath":"schema.kestrum","migrationsDir":"migrations","name":"drop"})j"));
  ASSERT_TRUE(dropped.has_value());
  EXPECT_NE(dropped->find(R"j(successfully","warnings":["the table \"note\" holds 1 row, which will be lost when it is dropped"]}})j"),
            std::string::npos)
      << *dropped;
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
}

// Required fields with a default over the wire: NOT NULL in a push, NULLs
// given the default when a migration makes a column required, a widening
// change without warnings, and a column that still accepts NULL as drift.
TEST_F(MigrateE2E, RequiredDefaultsWideningAndDriftOverTheWire) {
  auto p = StartEngine();
  const std::string table = "\"" + schema_ + "\".\"item\"";
  auto columns = [&] {
    return bj::serialize(AdminQuery(
        "SELECT column_name AS c, data_type AS t, is_nullable AS n, column_default AS d FROM "
        "information_schema.columns WHERE table_schema = '" + schema_ +
        "' AND table_name = 'item' ORDER BY ordinal_position"));
  };
  dir_.WriteFile("schema.kestrum",
                 "model Item {\n  id    Int     @id\n  label String  @default(\"x\")\n}\n");
  EXPECT_EQ(p->Call(request(1, "db.push", R"j({"schemaPath":"schema.kestrum"})j")),
            R"j({"jsonrpc":"2.0","id":1,"result":{"message":"Successfully pushed 1 models and 0 enums","success":true}})j");
  EXPECT_EQ(columns(),
            R"j([{"c":"id","d":null,"n":"NO","t":"integer"},{"c":"label","d":"'x'::text","n":"NO","t":"text"}])j");
  AdminExec("DROP TABLE " + table);

  const std::string dev = R"j({"schemaPath":"schema.kestrum","migrationsDir":"migrations","name":"m"})j";
  dir_.WriteFile("schema.kestrum", "model Item {\n  id    Int     @id\n  qty   Int?\n  label String?\n}\n");
  auto init = p->Call(request(2, "migrate.dev", dev));
  ASSERT_TRUE(init.has_value());
  ASSERT_NE(init->find("created and applied successfully\"}}"), std::string::npos) << *init;
  AdminExec("INSERT INTO " + table + " (id, qty, label) VALUES (1, 7, NULL), (2, NULL, 'b'), (3, 9, NULL)");

  dir_.WriteFile("schema.kestrum",
                 "model Item {\n  id    Int     @id\n  qty   BigInt?\n  label String  @default(\"x\")\n}\n");
  auto changed = p->Call(request(3, "migrate.dev", dev));
  ASSERT_TRUE(changed.has_value());
  bj::value v = bj::parse(*changed);
  ASSERT_NE(v.as_object().if_contains("result"), nullptr) << *changed;
  EXPECT_EQ(v.at("result").at("sql").as_string(),
            "ALTER TABLE \"item\" ALTER COLUMN \"qty\" TYPE BIGINT;\n\n"
            "ALTER TABLE \"item\" ALTER COLUMN \"label\" SET DEFAULT 'x';\n\n"
            "UPDATE \"item\" SET \"label\" = 'x' WHERE \"label\" IS NULL;\n\n"
            "ALTER TABLE \"item\" ALTER COLUMN \"label\" SET NOT NULL;\n");
  EXPECT_EQ(bj::serialize(v.at("result").at("warnings")),
            R"j(["the column \"label\" of table \"item\" is made required: 2 rows that hold NULL in it will be given its default"])j");
  EXPECT_EQ(bj::serialize(AdminQuery("SELECT id, qty, label FROM " + table + " ORDER BY id")),
            R"j([{"id":1,"label":"x","qty":7},{"id":2,"label":"b","qty":null},{"id":3,"label":"x","qty":9}])j");
  EXPECT_EQ(columns(),
            R"j([{"c":"id","d":null,"n":"NO","t":"integer"},{"c":"qty","d":null,"n":"YES","t":"bigint"},{"c":"label","d":"'x'::text","n":"NO","t":"text"}])j");

  AdminExec("ALTER TABLE " + table + " ALTER COLUMN label DROP NOT NULL");
  auto status = p->Call(request(4, "migrate.status", R"j({"migrationsDir":"migrations"})j"));
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find(R"j("drift":["column \"item\".\"label\" differs: database text NULL DEFAULT 'x'::text, schema snapshot text NOT NULL DEFAULT 'x'::text"]}})j"),
            std::string::npos)
      << *status;
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
}

// Join tables of many-to-many relations over the wire: the first migration
// creates them after both sides, a new relation adds one, a removed one is
// dropped with the data-loss warning when it holds rows, and drift covers
// them.
TEST_F(MigrateE2E, JoinTablesComeAndGoWithTheirRelations) {
  auto p = StartEngine();
  const std::string dev = R"j({"schemaPath":"schema.kestrum","migrationsDir":"migrations","name":"m"})j";
  const std::string statusReq = R"j({"migrationsDir":"migrations"})j";
  auto sqlOf = [&](int id) {
    auto got = p->Call(request(id, "migrate.dev", dev));
    EXPECT_TRUE(got.has_value());
    if (!got) return bj::value();
    bj::value v = bj::parse(*got);
    EXPECT_NE(v.as_object().if_contains("result"), nullptr) << *got;
    return v;
  };
  dir_.WriteFile("schema.kestrum",
                 "model Tag {\n  id Int @id\n  posts Post[]\n}\n"
                 "model Post {\n  id Int @id\n  tags Tag[]\n}\n");
  bj::value init = sqlOf(1);
  EXPECT_EQ(init.at("result").at("sql").as_string(),
            "CREATE TABLE IF NOT EXISTS \"tag\" (\n  \"id\" INTEGER NOT NULL PRIMARY KEY\n);\n\n"
            "CREATE TABLE IF NOT EXISTS \"post\" (\n  \"id\" INTEGER NOT NULL PRIMARY KEY\n);\n\n"
            "CREATE TABLE IF NOT EXISTS \"_PostToTag\" (\n  \"A\" INTEGER NOT NULL,\n"
            "  \"B\" INTEGER NOT NULL,\n  CONSTRAINT \"_PostToTag_pkey\" PRIMARY KEY (\"A\", \"B\"),\n"
            "  FOREIGN KEY (\"A\") REFERENCES \"post\" (\"id\") ON DELETE CASCADE,\n"
            "  FOREIGN KEY (\"B\") REFERENCES \"tag\" (\"id\") ON DELETE CASCADE\n);\n\n"
            "CREATE INDEX IF NOT EXISTS \"_PostToTag_B_idx\" ON \"_PostToTag\" (\"B\");\n");
  AdminExec("INSERT INTO \"" + schema_ + "\".post VALUES (1); INSERT INTO \"" + schema_ +
            "\".tag VALUES (7); INSERT INTO \"" + schema_ + "\".\"_PostToTag\" VALUES (1, 7)");

  dir_.WriteFile("schema.kestrum",
                 "model Tag {\n  id Int @id\n  posts Post[]\n}\n"
                 "model Post {\n  id Int @id\n  tags Tag[]\n  likes User[]\n}\n"
                 "model User {\n  id Int @id\n  liked Post[]\n}\n");
  bj::value added = sqlOf(2);
  EXPECT_EQ(added.at("result").at("sql").as_string(),
            "CREATE TABLE IF NOT EXISTS \"user\" (\n  \"id\" INTEGER NOT NULL PRIMARY KEY\n);\n\n"
            "CREATE TABLE IF NOT EXISTS \"_PostToUser\" (\n  \"A\" INTEGER NOT NULL,\n"
            "  \"B\" INTEGER NOT NULL,\n  CONSTRAINT \"_PostToUser_pkey\" PRIMARY KEY (\"A\", \"B\"),\n"
            "  FOREIGN KEY (\"A\") REFERENCES \"post\" (\"id\") ON DELETE CASCADE,\n"
            "  FOREIGN KEY (\"B\") REFERENCES \"user\" (\"id\") ON DELETE CASCADE\n);\n\n"
            "CREATE INDEX IF NOT EXISTS \"_PostToUser_B_idx\" ON \"_PostToUser\" (\"B\");\n");
  auto status = p->Call(request(3, "migrate.status", statusReq));
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find(R"j("drift":[]}})j"), std::string::npos) << *status;
  AdminExec("ALTER TABLE \"" + schema_ + "\".\"_PostToTag\" DROP CONSTRAINT \"_PostToTag_B_fkey\"");
  status = p->Call(request(4, "migrate.status", statusReq));
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find(R"j("drift":["constraint \"_PostToTag_B_fkey\" on \"_PostToTag\" is missing from the database (FOREIGN KEY (\"B\") REFERENCES tag(id) ON DELETE CASCADE)"]}})j"),
            std::string::npos)
      << *status;
  AdminExec("ALTER TABLE \"" + schema_ + "\".\"_PostToTag\" ADD FOREIGN KEY (\"B\") REFERENCES \"" +
            schema_ + "\".tag (id) ON DELETE CASCADE");

  dir_.WriteFile("schema.kestrum",
                 "model Tag {\n  id Int @id\n}\n"
                 "model Post {\n  id Int @id\n  likes User[]\n}\n"
                 "model User {\n  id Int @id\n  liked Post[]\n}\n");
  bj::value dropped = sqlOf(5);
  EXPECT_EQ(dropped.at("result").at("sql").as_string(), "DROP TABLE IF EXISTS \"_PostToTag\" CASCADE;\n");
  EXPECT_EQ(bj::serialize(dropped.at("result").at("warnings")),
            R"j(["the table \"_PostToTag\" holds 1 row, which will be lost when it is dropped"])j");
  EXPECT_EQ(bj::serialize(AdminQuery("SELECT table_name AS t FROM information_schema.tables WHERE "
                                     "table_schema = '" + schema_ + "' ORDER BY 1")),
            R"j([{"t":"_PostToUser"},{"t":"_kestrum_migrations"},{"t":"post"},{"t":"tag"},{"t":"user"}])j");
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
}

// A hand-written file wrapped in its own transaction is refused over the
// wire before any of it runs, and deploys once it is fixed.
TEST_F(MigrateE2E, DeployRefusesAFileWithItsOwnTransaction) {
  auto p = StartEngine();
  dir_.WriteFile("migrations/1_wrapped/migration.sql",
                 "BEGIN;\nCREATE TABLE wrapped (id INT);\nCOMMIT;\n");
  EXPECT_EQ(p->Call(request(1, "migrate.deploy", R"j({"migrationsDir":"migrations"})j")),
            R"j({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"failed to apply )j"
            R"j(migration '1_wrapped': the script holds BEGIN at line 1; the deploy runs each )j"
            R"j(migration in a transaction of its own, so the file must not begin, commit or roll )j"
            R"j(back transactions (SAVEPOINT, RELEASE and ROLLBACK TO are allowed)",)j"
            R"j("data":{"kind":"InvalidArgument"}}})j");
  const std::string tables = "SELECT (SELECT count(*) FROM \"" + schema_ +
                             "\"._kestrum_migrations) AS recorded, to_regclass('\"" + schema_ +
                             "\".wrapped') IS NOT NULL AS created";
  EXPECT_EQ(bj::serialize(AdminQuery(tables)), R"j([{"created":false,"recorded":0}])j");

  dir_.WriteFile("migrations/1_wrapped/migration.sql", "CREATE TABLE wrapped (id INT);\n");
  EXPECT_EQ(p->Call(request(2, "migrate.deploy", R"j({"migrationsDir":"migrations"})j")),
            R"j({"jsonrpc":"2.0","id":2,"result":{"applied":["1_wrapped"],"count":1,)j"
            R"j("message":"Applied 1 migration(s) successfully"}})j");
  EXPECT_EQ(bj::serialize(AdminQuery(tables)), R"j([{"created":true,"recorded":1}])j");
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
}

// Kills the engine at random moments of a deploy of many migrations, each
// of which creates a table and then sleeps; recording is slowed down too
// (a trigger on the history table), so kills land in the script as well
// as between the script and its history row. After every kill each
// migration's table exists exactly when its history row does.
TEST_F(MigrateE2E, SigkillDuringDeployLeavesEachMigrationWholeOrAbsent) {
  constexpr int kMigrations = 16;
  const std::string q = "\"" + schema_ + "\".";
  AdminExec("CREATE TABLE " + q + "\"_kestrum_migrations\" (\"id\" TEXT PRIMARY KEY, \"name\" TEXT NOT NULL, "
            "\"applied_at\" TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP, \"sql_content\" TEXT NOT NULL)");
  AdminExec("CREATE FUNCTION " + q + "slow_record() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
            "PERFORM pg_sleep(0.1); RETURN NEW; END $$");
  AdminExec("CREATE TRIGGER slow_record BEFORE INSERT ON " + q + "\"_kestrum_migrations\" FOR EACH ROW "
            "EXECUTE FUNCTION " + q + "slow_record()");
  for (int i = 0; i < kMigrations; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "%02d_step", i);
    dir_.WriteFile(std::string("migrations/") + id + "/migration.sql",
                   "/* " + schema_ + " */ CREATE TABLE t" + std::to_string(i) +
                       " (id INT);\nINSERT INTO t" + std::to_string(i) +
                       " VALUES (1);\nSELECT pg_sleep(0.1);\n");
  }
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayMs(100, 500);
  int recorded = 0;
  for (int round = 0; round < 10 && recorded < kMigrations; ++round) {
    auto p = StartEngine();
    ASSERT_TRUE(p->Send(request(1, "migrate.deploy", R"j({"migrationsDir":"migrations"})j")));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
    p->Signal(SIGKILL);
    EXPECT_EQ(p->Wait(), 128 + SIGKILL);
    WaitForBackendsToEnd();

    bj::array history = AdminQuery("SELECT id FROM \"" + schema_ + "\"._kestrum_migrations ORDER BY id");
    bj::array tables = AdminQuery(
        "SELECT table_name AS t FROM information_schema.tables WHERE table_schema = '" + schema_ +
        "' AND table_name <> '_kestrum_migrations' ORDER BY length(table_name), table_name");
    ASSERT_EQ(history.size(), tables.size()) << "round " << round;
    for (std::size_t i = 0; i < history.size(); ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "%02zu_step", i);
      EXPECT_EQ(history[i].as_object().at("id").as_string(), id);
      EXPECT_EQ(tables[i].as_object().at("t").as_string(), "t" + std::to_string(i));
    }
    EXPECT_GE(static_cast<int>(history.size()), recorded);
    recorded = static_cast<int>(history.size());
  }

  // A deploy left to finish applies exactly the rest.
  auto p = StartEngine();
  auto done = p->Call(request(1, "migrate.deploy", R"j({"migrationsDir":"migrations"})j"), std::chrono::seconds(30));
  ASSERT_TRUE(done.has_value());
  bj::value v = bj::parse(*done);
  ASSERT_NE(v.as_object().if_contains("result"), nullptr) << *done;
  EXPECT_EQ(v.as_object().at("result").as_object().at("count").as_int64(), kMigrations - recorded);
  bj::array rows = AdminQuery("SELECT count(*) AS n FROM \"" + schema_ + "\"._kestrum_migrations");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].as_object().at("n").as_int64(), kMigrations);
  for (int i = 0; i < kMigrations; ++i) {
    bj::array one = AdminQuery("SELECT count(*) AS n FROM \"" + schema_ + "\".t" + std::to_string(i));
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(one[0].as_object().at("n").as_int64(), 1) << "t" << i;
  }
}

}  // namespace
}  // namespace kestrum::e2e
