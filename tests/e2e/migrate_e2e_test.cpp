// The migration methods over the real binary, and a deploy interrupted by
// SIGKILL: every migration must end up applied and recorded, or neither.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "e2e/harness.h"

namespace kestrum::e2e {
namespace {

namespace bj = boost::json;
using kestrum::testing::ReadFile;

// Builds one JSON-RPC request by joining strings. The method and the params are pasted in as they
// are, so params must already be valid JSON, and SQL or schema text inside them has to go through
// jsonString first. Empty params leave the member out altogether, which the tests use to see how a
// method answers without any: request(1, "migrate.status") gives
// {"jsonrpc":"2.0","id":1,"method":"migrate.status"}.
std::string request(int id, std::string_view method, std::string_view params = {}) {
  std::string s = R"j({"jsonrpc":"2.0","id":)j" + std::to_string(id) + R"j(,"method":")j" +
                  std::string(method) + "\"";
  if (!params.empty()) s += ",\"params\":" + std::string(params);
  return s + "}";
}

// Returns the text as a JSON string with its quotes and escapes, ready to be pasted into params.
// The SQL here is full of quoted identifiers and the schemas hold newlines, either of which would
// break the request if pasted raw.
std::string jsonString(std::string_view s) { return bj::serialize(bj::value(bj::string(s))); }

// A PostgreSQL schema of its own for each test, made and dropped through an
// engine on the plain test database; the engine under test works in it
// through search_path.
class MigrateE2E : public ::testing::Test {
 protected:
  // Leaves a ready admin engine and an empty schema behind. Without a database URL it skips before
  // admin_ is made, and since GoogleTest runs TearDown even then, TearDown has to cope with the
  // null pointer.
  void SetUp() override {
    url_ = TestDatabaseUrl();
    if (url_.empty()) GTEST_SKIP() << "KESTRUM_TEST_DATABASE_URL is not set";
    // The test name and the process id keep tests apart when several test processes share one
    // database.
    schema_ = LowerIdent("kmig_e2e_" +
                         std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                         "_" + std::to_string(::getpid()));
    admin_ = std::make_unique<EngineProcess>(ProcessOptions{.env = {{"DATABASE_URL", url_}}});
    // The engine announces itself with one line before it answers anything. That line has to be
    // read off first, so that the next line read is the answer to a request.
    ASSERT_EQ(admin_->ReadLine(), kReadyLine);
    // Clears what a run that never reached TearDown may have left under the same name, as process
    // ids come round again. The plain CREATE SCHEMA after it would fail on a leftover.
    AdminExec("DROP SCHEMA IF EXISTS \"" + schema_ + "\" CASCADE");
    AdminExec("CREATE SCHEMA \"" + schema_ + "\"");
  }

  void TearDown() override {
    // CASCADE takes the tables, functions and history the test made along with the schema. The
    // admin engine does this because it is independent of the engines under test, which a test may
    // have killed.
    if (admin_) AdminExec("DROP SCHEMA IF EXISTS \"" + schema_ + "\" CASCADE");
  }

  // The dsn of the engine under test. The server checks for a vanished
  // client while a statement runs, so a killed engine's transaction ends
  // promptly instead of after the statement.
  std::string EngineURL() const {
    // The tail is percent-encoded for the URL: %20 is a space and %3D an equals sign. Decoded, the
    // schema name is followed by -cclient_connection_check_interval=50, a further server option,
    // whose value is in milliseconds.
    return WithSearchPath(url_, schema_ + "%20-cclient_connection_check_interval%3D50");
  }

  std::unique_ptr<EngineProcess> StartEngine() {
    // The working directory is the temporary directory, so relative paths in requests, such as
    // migrations or schema.kestrum, lead to the files written through dir_. Engines started by the
    // same test share that directory and the same schema, which the tests with several engines
    // build on.
    auto p = std::make_unique<EngineProcess>(
        ProcessOptions{.env = {{"DATABASE_URL", EngineURL()}}, .cwd = dir_.path()});
    // A fatal assertion can only stand in a function returning void, so a wrong first line is
    // reported here and the test goes on.
    EXPECT_EQ(p->ReadLine(), kReadyLine);
    return p;
  }

  void AdminExec(const std::string& sql) {
    // Runs on the plain connection, whose search path does not name the test's schema, so the SQL
    // passed in has to qualify its tables. The ids come from nextID_, while tests number the
    // requests to their own engines themselves; the two never mix, as each engine has its own
    // pipe.
    auto got = admin_->Call(request(nextID_++, "db.executeRaw", R"j({"query":)j" + jsonString(sql) + "}"));
    // A failed assertion returns from this helper only. The test is marked as failed, but its body
    // carries on after the call.
    ASSERT_TRUE(got.has_value()) << sql;
    ASSERT_NE(got->find("\"result\""), std::string::npos) << sql << " -> " << *got;
  }

  // The rows of a query on the plain database.
  bj::array AdminQuery(const std::string& sql) {
    auto got = admin_->Call(request(nextID_++, "db.queryRaw", R"j({"query":)j" + jsonString(sql) + "}"));
    EXPECT_TRUE(got.has_value()) << sql;
    // On no answer, an error or a null result the caller gets an empty array, next to the failure
    // reported for the first two. Callers that index into the rows therefore check for emptiness
    // first, while those comparing the serialized text see [] and fail on the mismatch.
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
    // Adds two counts that must both be zero. The first finds scripts by the comment with the
    // schema name; it leaves out its own backend, whose query text holds that comment too, and
    // idle sessions, which still show their last statement. The second finds the advisory lock:
    // for a single bigint key PostgreSQL shows the high half as classid, the low half as objid and
    // 1 as objsubid, and the low half is the history table's oid. The cast to regclass raises an
    // error if that table does not exist, so it must be there before this is called.
    const std::string q =
        "SELECT (SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND query "
        "LIKE '%/* " + schema_ + " */%' AND state <> 'idle') + (SELECT count(*) FROM pg_locks "
        "WHERE locktype = 'advisory' AND classid = x'6b657374'::int::oid AND objsubid = 1 AND "
        "objid = '\"" + schema_ + "\"._kestrum_migrations'::regclass::oid) AS n";
    // 500 rounds with 20 ms between them give the backends at least 10 seconds. An empty answer
    // counts as not finished, so a failing query cannot end the wait early.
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
  // Request ids of the admin engine only.
  int nextID_ = 1;
  // Null when SetUp skipped the test.
  std::unique_ptr<EngineProcess> admin_;
};

TEST_F(MigrateE2E, StatusDevAndDeployOverTheWire) {
  auto p = StartEngine();
  // Without a migrations directory the status is the bare ok. The second call shows that params of
  // an unexpected shape, here an array, are tolerated by this method, while migrate.deploy and
  // migrate.dev below refuse what they cannot use.
  EXPECT_EQ(p->Call(request(1, "migrate.status")), R"j({"jsonrpc":"2.0","id":1,"result":{"status":"ok"}})j");
  EXPECT_EQ(p->Call(request(2, "migrate.status", "[1]")),
            R"j({"jsonrpc":"2.0","id":2,"result":{"status":"ok"}})j");

  auto noParams = p->Call(request(3, "migrate.deploy"));
  ASSERT_TRUE(noParams.has_value());
  // rfind with position 0 can match only at the very start, so this is a prefix test. The reason
  // after the prefix is left open and printed if the comparison fails.
  EXPECT_EQ(noParams->rfind(R"j({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"invalid migrate deploy params: )j", 0), 0u)
      << *noParams;
  auto badDev = p->Call(request(4, "migrate.dev", R"j({"name":5})j"));
  ASSERT_TRUE(badDev.has_value());
  EXPECT_EQ(badDev->rfind(R"j({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"invalid migrate dev params: )j", 0), 0u)
      << *badDev;

  // Nothing has written the migrations directory at this point, and a deploy from it still answers
  // with an empty result, not an error.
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
  // 14 characters of prefix and the 5 of _init make 19. The name was given as Init, so the slug is
  // also shown to be lowercased.
  EXPECT_EQ(id.size(), 19u) << id;
  EXPECT_EQ(id.substr(14), "_init");
  // The prefix of the id changes from run to run, so the id is taken from the answer first and
  // then put back into the expected text in its three places. That way the whole line is compared,
  // including the order of the members.
  EXPECT_EQ(*dev, R"j({"jsonrpc":"2.0","id":6,"result":{"migrationId":")j" + id +
                      R"j(","sql":"CREATE TABLE IF NOT EXISTS \"user\" (\n  \"id\" SERIAL PRIMARY KEY,\n  \"email\" TEXT NOT NULL UNIQUE\n);\n","filePath":"migrations/)j" +
                      id + R"j(/migration.sql","message":"Migration ')j" + id +
                      R"j(' created and applied successfully"}})j");

  // The schema file is unchanged since the last migration, so no migration is written, and the
  // empty strings stand where an id, script and path would be. The deploy after it confirms that
  // migrate.dev had also recorded its migration as applied.
  EXPECT_EQ(p->Call(request(7, "migrate.dev",
                            R"j({"schemaPath":"schema.kestrum","migrationsDir":"migrations","name":"again"})j")),
            R"j({"jsonrpc":"2.0","id":7,"result":{"migrationId":"","sql":"","filePath":"","message":"No schema changes detected"}})j");
  EXPECT_EQ(p->Call(request(8, "migrate.deploy", R"j({"migrationsDir":"migrations"})j")),
            R"j({"jsonrpc":"2.0","id":8,"result":{"applied":[],"count":0,"message":"Database is already up to date"}})j");

  // The prefix 9999 puts the hand-written migration behind the generated one in the order of ids.
  // It has only a migration.sql, which is enough for a deploy.
  dir_.WriteFile("migrations/99990101000000_manual/migration.sql", "INSERT INTO \"user\" (email) VALUES ('a@x');");
  EXPECT_EQ(p->Call(request(9, "migrate.deploy", R"j({"migrationsDir":"migrations"})j")),
            R"j({"jsonrpc":"2.0","id":9,"result":{"applied":["99990101000000_manual"],"count":1,"message":"Applied 1 migration(s) successfully"}})j");

  // Fails inside PostgreSQL rather than in the engine's own checks, so the answer must name the
  // migration, pass on the server's message and give the SQLSTATE as a separate member.
  dir_.WriteFile("migrations/99990102000000_bad/migration.sql", "INSERT INTO nowhere VALUES (1);");
  EXPECT_EQ(p->Call(request(10, "migrate.deploy", R"j({"migrationsDir":"migrations"})j")),
            R"j({"jsonrpc":"2.0","id":10,"error":{"code":-32603,"message":"failed to apply migration '99990102000000_bad': ERROR: relation \"nowhere\" does not exist (SQLSTATE 42P01)","data":{"kind":"Database","sqlstate":"42P01"}}})j");
  // Closing its input is how an engine is asked to finish; exit status 0 shows that it ended by
  // itself, in contrast to the killed engines further down.
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
}

// A changed @@map renames the table in place: the rows stay, the names
// PostgreSQL derived from the table (key, unique constraint, foreign key,
// index, serial sequence) follow it, the foreign key of another table
// keeps pointing at it, and status sees no drift.
TEST_F(MigrateE2E, MapChangeRenamesTheTableKeepingItsRows) {
  auto p = StartEngine();
  // The placeholder stands at the start of the line with the closing brace. It is replaced by
  // nothing or by a whole @@map line with its newline, so the variants of the schema differ in the
  // table name alone.
  const std::string model =
      "model User {\n  id    Int    @id @default(autoincrement())\n  email String @unique\n"
      "  posts Post[]\n  @@index([email])\n%MAP%}\n"
      "model Post {\n  id       Int  @id @default(autoincrement())\n  authorId Int\n"
      "  author   User @relation(fields: [authorId], references: [id])\n}\n";
  auto schemaWith = [&](std::string_view map) {
    std::string s = model;
    s.replace(s.find("%MAP%"), 5, map);
    return s;
  };
  const std::string devReq = R"j({"schemaPath":"schema.kestrum","migrationsDir":"migrations","name":"step"})j";
  dir_.WriteFile("schema.kestrum", schemaWith(""));
  auto init = p->Call(request(1, "migrate.dev", devReq));
  ASSERT_TRUE(init.has_value());
  ASSERT_NE(init->find("created and applied successfully"), std::string::npos) << *init;
  // The serial hands out 1 to Ann and 2 to Bob, and the post refers to Bob. That gives the rename
  // rows to keep, a foreign key value that must stay valid and a sequence that has to continue
  // with 3.
  AdminExec("INSERT INTO \"" + schema_ + "\".\"user\" (email) VALUES ('ann@x.io'), ('bob@x.io')");
  AdminExec("INSERT INTO \"" + schema_ + "\".post (author_id) VALUES (2)");

  dir_.WriteFile("schema.kestrum", schemaWith("  @@map(\"members\")\n"));
  auto renamed = p->Call(request(2, "migrate.dev", devReq));
  ASSERT_TRUE(renamed.has_value());
  bj::value v = bj::parse(*renamed);
  ASSERT_NE(v.as_object().if_contains("result"), nullptr) << *renamed;
  // The table is renamed first because the statements after it address it by its new name. The
  // foreign key of post needs no statement: PostgreSQL refers to the table by its oid, not its
  // name, and post_author_id_fkey is derived from post, which keeps its name.
  EXPECT_EQ(v.at("result").at("sql").as_string(),
            "ALTER TABLE \"user\" RENAME TO \"members\";\n\n"
            "ALTER TABLE \"members\" RENAME CONSTRAINT \"user_pkey\" TO \"members_pkey\";\n\n"
            "ALTER TABLE \"members\" RENAME CONSTRAINT \"user_email_key\" TO \"members_email_key\";\n\n"
            "ALTER INDEX \"user_email_idx\" RENAME TO \"members_email_idx\";\n\n"
            "ALTER SEQUENCE \"user_id_seq\" RENAME TO \"members_id_seq\";\n");
  EXPECT_EQ(v.at("result").as_object().if_contains("warnings"), nullptr) << *renamed;

  const std::string ns = "'" + schema_ + "'";
  EXPECT_EQ(bj::serialize(AdminQuery("SELECT id, email FROM \"" + schema_ + "\".members ORDER BY id")),
            R"j([{"email":"ann@x.io","id":1},{"email":"bob@x.io","id":2}])j");
  // Lists tables (r), indexes (i) and sequences (S), so a leftover user_ name of any of these
  // kinds would show up as an extra or wrong row. No rename of the indexes behind the key and the
  // unique constraint was needed, since they follow their constraints. The backslash in the LIKE
  // pattern makes the underscore literal; alone it would match any character.
  EXPECT_EQ(bj::serialize(AdminQuery(
                "SELECT c.relname AS name, c.relkind::text AS kind FROM pg_class c JOIN pg_namespace n "
                "ON n.oid = c.relnamespace WHERE n.nspname = " + ns +
                " AND c.relname <> '_kestrum_migrations' AND c.relname NOT LIKE '\\_kestrum%' ORDER BY 1")),
            R"j([{"kind":"r","name":"members"},{"kind":"i","name":"members_email_idx"},{"kind":"i","name":"members_email_key"},{"kind":"S","name":"members_id_seq"},{"kind":"i","name":"members_pkey"},{"kind":"r","name":"post"},{"kind":"S","name":"post_id_seq"},{"kind":"i","name":"post_pkey"}])j");
  // The foreign key now prints the new table name, with the schema in front because the admin
  // session's search path does not include it.
  EXPECT_EQ(bj::serialize(AdminQuery(
                "SELECT conname AS name, pg_get_constraintdef(oid) AS def FROM pg_constraint WHERE "
                "connamespace = " + ns + "::regnamespace AND conname NOT LIKE '\\_kestrum%' ORDER BY 1")),
            R"j([{"def":"UNIQUE (email)","name":"members_email_key"},{"def":"PRIMARY KEY (id)","name":"members_pkey"},{"def":"FOREIGN KEY (author_id) REFERENCES )j" +
                schema_ +
                R"j(.members(id)","name":"post_author_id_fkey"},{"def":"PRIMARY KEY (id)","name":"post_pkey"}])j");
  // The sequence goes on where it was.
  EXPECT_EQ(bj::serialize(AdminQuery("INSERT INTO \"" + schema_ +
                                     "\".members (email) VALUES ('cy@x.io') RETURNING id")),
            R"j([{"id":3}])j");

  auto status = p->Call(request(3, "migrate.status", R"j({"migrationsDir":"migrations"})j"));
  ASSERT_TRUE(status.has_value());
  bj::value st = bj::parse(*status);
  // The drift list has to be there and be empty; at() throws if the member is absent.
  EXPECT_EQ(bj::serialize(st.at("result").at("drift")), "[]") << *status;

  // Back to the default name: renamed again, and still no drift.
  dir_.WriteFile("schema.kestrum", schemaWith(""));
  auto back = p->Call(request(4, "migrate.dev", devReq));
  ASSERT_TRUE(back.has_value());
  // Only the first statement is compared here, as the way out already checked the full list. The
  // count of 3 afterwards includes the row inserted after the first rename, so rows survive both
  // directions.
  ASSERT_NE(back->find(R"j("sql":"ALTER TABLE \"members\" RENAME TO \"user\";)j"), std::string::npos) << *back;
  EXPECT_EQ(bj::serialize(AdminQuery("SELECT count(*)::int AS n FROM \"" + schema_ + "\".\"user\"")),
            R"j([{"n":3}])j");
  status = p->Call(request(5, "migrate.status", R"j({"migrationsDir":"migrations"})j"));
  ASSERT_TRUE(status.has_value());
  st = bj::parse(*status);
  EXPECT_EQ(bj::serialize(st.at("result").at("drift")), "[]") << *status;

  // A new model name over the same table is that table: nothing to do.
  std::string account = schemaWith("  @@map(\"user\")\n");
  // Renames the model wherever it appears, in its own header and in the type of the author field.
  // The search is case-sensitive, so the table name "user" inside @@map stays, and the loop ends
  // because Account does not contain User.
  for (std::size_t at; (at = account.find("User")) != std::string::npos;) account.replace(at, 4, "Account");
  dir_.WriteFile("schema.kestrum", account);
  EXPECT_EQ(p->Call(request(6, "migrate.dev", devReq)),
            R"j({"jsonrpc":"2.0","id":6,"result":{"migrationId":"","sql":"","filePath":"","message":"No schema changes detected"}})j");
  EXPECT_EQ(bj::serialize(AdminQuery("SELECT count(*)::int AS n FROM \"" + schema_ + "\".\"user\"")),
            R"j([{"n":3}])j");
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
}

// The members added for a migrations directory: status lists and drift,
// a migration created without being applied, and warnings, each member
// present only when asked for or when there is something to report.
TEST_F(MigrateE2E, StatusCreateOnlyAndWarningsOverTheWire) {
  auto p = StartEngine();
  const std::string statusReq = R"j({"migrationsDir":"migrations"})j";
  // With an empty set of migrations the four lists are present but there is no drift member, since
  // there is no snapshot to compare the database with. Code reading drift has to allow for its
  // absence.
  EXPECT_EQ(p->Call(request(1, "migrate.status", statusReq)),
            R"j({"jsonrpc":"2.0","id":1,"result":{"status":"ok","applied":[],"pending":[],"modified":[],"missing":[]}})j");
  EXPECT_EQ(p->Call(request(2, "migrate.status", R"j({"migrationsDir":5})j")),
            R"j({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"invalid migrate status params: field \"migrationsDir\": expected a string, got number","data":{"kind":"InvalidArgument"}}})j");

  dir_.WriteFile("schema.kestrum", "model User {\n  id Int @id @default(autoincrement())\n}\nmodel Note {\n  id Int @id @default(autoincrement())\n}\n");
  // createOnly writes the migration and runs nothing, so the following steps find it pending and
  // the deploy has something left to apply.
  auto created = p->Call(request(3, "migrate.dev",
                                 R"j({"schemaPath":"schema.kestrum","migrationsDir":"migrations","name":"init","createOnly":true})j"));
  ASSERT_TRUE(created.has_value());
  bj::value v = bj::parse(*created);
  ASSERT_NE(v.as_object().if_contains("result"), nullptr) << *created;
  const std::string id(v.at("result").at("migrationId").as_string());
  EXPECT_EQ(v.at("result").at("message").as_string(),
            "Migration '" + id + "' created without applying it; apply it with migrate.deploy");
  EXPECT_EQ(v.at("result").as_object().if_contains("warnings"), nullptr);

  // Drift is measured against the snapshot of the migration although it is still pending, so both
  // of its tables are reported as missing. They are listed by name, note before user, not in the
  // order of the schema.
  EXPECT_EQ(p->Call(request(4, "migrate.status", statusReq)),
            R"j({"jsonrpc":"2.0","id":4,"result":{"status":"ok","applied":[],"pending":[")j" + id +
                R"j("],"modified":[],"missing":[],"drift":["table \"note\" is missing from the database","table \"user\" is missing from the database"]}})j");
  // The deploy takes the same parameters as the status request, as both need only the directory.
  EXPECT_EQ(p->Call(request(5, "migrate.deploy", statusReq)),
            R"j({"jsonrpc":"2.0","id":5,"result":{"applied":[")j" + id +
                R"j("],"count":1,"message":"Applied 1 migration(s) successfully"}})j");
  auto status = p->Call(request(6, "migrate.status", statusReq));
  ASSERT_TRUE(status.has_value());
  bj::value st = bj::parse(*status);
  // Entries under applied are objects with an id, while pending, modified and missing hold plain
  // ids, as the pending list above shows.
  EXPECT_EQ(st.at("result").at("applied").at(0).at("id").as_string(), id) << *status;
  EXPECT_EQ(bj::serialize(st.at("result").at("drift")), "[]");

  // One row in the table, so that dropping it gives the data-loss warning and its text uses the
  // singular.
  AdminExec("INSERT INTO \"" + schema_ + "\".note DEFAULT VALUES");
  dir_.WriteFile("schema.kestrum", "model User {\n  id Int @id @default(autoincrement())\n}\n");
  auto dropped = p->Call(request(7, "migrate.dev",
                                 R"j({"schemaPath":"schema.kestrum","migrationsDir":"migrations","name":"drop"})j"));
  ASSERT_TRUE(dropped.has_value());
  // The pattern runs to the closing braces, so it also shows that these two warnings are the only
  // ones and that no member follows them.
  EXPECT_NE(dropped->find(R"j(successfully","warnings":["the table \"note\" holds 1 row, which will be lost when it is dropped","the table \"note\" is dropped by this migration; down.sql creates it again, empty"]}})j"),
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
  // Queries afresh on each call, so the same helper describes the table after the push and after
  // the migration. Rows come in column order, and n is YES where the column accepts NULL.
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
  // The migrations have to start without the pushed table. Their script creates tables with IF NOT
  // EXISTS, which would pass over the existing one and leave it with the columns of the push.
  AdminExec("DROP TABLE " + table);

  const std::string dev = R"j({"schemaPath":"schema.kestrum","migrationsDir":"migrations","name":"m"})j";
  dir_.WriteFile("schema.kestrum", "model Item {\n  id    Int     @id\n  qty   Int?\n  label String?\n}\n");
  auto init = p->Call(request(2, "migrate.dev", dev));
  ASSERT_TRUE(init.has_value());
  // The braces follow the message directly, which rules out a warnings member after it.
  ASSERT_NE(init->find("created and applied successfully\"}}"), std::string::npos) << *init;
  // Two of the three labels are NULL, the number the warning must give. Row 2 has a NULL quantity
  // instead, which has to survive, as that column stays optional.
  AdminExec("INSERT INTO " + table + " (id, qty, label) VALUES (1, 7, NULL), (2, NULL, 'b'), (3, 9, NULL)");

  dir_.WriteFile("schema.kestrum",
                 "model Item {\n  id    Int     @id\n  qty   BigInt?\n  label String  @default(\"x\")\n}\n");
  auto changed = p->Call(request(3, "migrate.dev", dev));
  ASSERT_TRUE(changed.has_value());
  bj::value v = bj::parse(*changed);
  ASSERT_NE(v.as_object().if_contains("result"), nullptr) << *changed;
  // The order of the label's statements matters. The default comes first, then the rows holding
  // NULL are filled, and only then can SET NOT NULL succeed, as PostgreSQL rejects it while a NULL
  // remains. Widening qty from INTEGER to BIGINT fits every old value, so the single warning below
  // is about label.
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

  // Changes the database behind the engine's back, so that database and snapshot differ in nothing
  // but whether label accepts NULL. The default is still in place and appears on both sides of the
  // drift message.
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
  // Hands back the whole parsed answer, not just the SQL, so that the last step can read the
  // warnings from it as well. If no answer comes it returns a null value, and the caller's at()
  // then throws.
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
  // The join table is named after both models in alphabetical order, so Post comes first although
  // Tag is declared first, and A refers to post and B to tag. It is created last because its
  // foreign keys need both tables. The primary key on (A, B) serves lookups by A; those by B alone
  // need the extra index.
  EXPECT_EQ(init.at("result").at("sql").as_string(),
            "CREATE TABLE IF NOT EXISTS \"tag\" (\n  \"id\" INTEGER NOT NULL PRIMARY KEY\n);\n\n"
            "CREATE TABLE IF NOT EXISTS \"post\" (\n  \"id\" INTEGER NOT NULL PRIMARY KEY\n);\n\n"
            "CREATE TABLE IF NOT EXISTS \"_PostToTag\" (\n  \"A\" INTEGER NOT NULL,\n"
            "  \"B\" INTEGER NOT NULL,\n  CONSTRAINT \"_PostToTag_pkey\" PRIMARY KEY (\"A\", \"B\"),\n"
            "  FOREIGN KEY (\"A\") REFERENCES \"post\" (\"id\") ON DELETE CASCADE,\n"
            "  FOREIGN KEY (\"B\") REFERENCES \"tag\" (\"id\") ON DELETE CASCADE\n);\n\n"
            "CREATE INDEX IF NOT EXISTS \"_PostToTag_B_idx\" ON \"_PostToTag\" (\"B\");\n");
  // The keys 1 and 7 differ on purpose of the check: with A and B swapped, the join row would
  // refer to a post 7 and a tag 1 that do not exist, and the insert would fail.
  AdminExec("INSERT INTO \"" + schema_ + "\".post VALUES (1); INSERT INTO \"" + schema_ +
            "\".tag VALUES (7); INSERT INTO \"" + schema_ + "\".\"_PostToTag\" VALUES (1, 7)");

  dir_.WriteFile("schema.kestrum",
                 "model Tag {\n  id Int @id\n  posts Post[]\n}\n"
                 "model Post {\n  id Int @id\n  tags Tag[]\n  likes User[]\n}\n"
                 "model User {\n  id Int @id\n  liked Post[]\n}\n");
  bj::value added = sqlOf(2);
  // The new table takes its name from the models and not from the fields likes and liked. The
  // script holds nothing about _PostToTag or post, because a list field of such a relation adds no
  // column to its own table.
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
  // The migration created this foreign key without a name, so the name used here is the one
  // PostgreSQL derived from the table and column. Drift reports the constraint under that same
  // name.
  AdminExec("ALTER TABLE \"" + schema_ + "\".\"_PostToTag\" DROP CONSTRAINT \"_PostToTag_B_fkey\"");
  status = p->Call(request(4, "migrate.status", statusReq));
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find(R"j("drift":["constraint \"_PostToTag_B_fkey\" on \"_PostToTag\" is missing from the database (FOREIGN KEY (\"B\") REFERENCES tag(id) ON DELETE CASCADE)"]}})j"),
            std::string::npos)
      << *status;
  // Again added without a name, so PostgreSQL derives _PostToTag_B_fkey once more and the table is
  // back in the state the snapshot describes.
  AdminExec("ALTER TABLE \"" + schema_ + "\".\"_PostToTag\" ADD FOREIGN KEY (\"B\") REFERENCES \"" +
            schema_ + "\".tag (id) ON DELETE CASCADE");

  dir_.WriteFile("schema.kestrum",
                 "model Tag {\n  id Int @id\n}\n"
                 "model Post {\n  id Int @id\n  likes User[]\n}\n"
                 "model User {\n  id Int @id\n  liked Post[]\n}\n");
  bj::value dropped = sqlOf(5);
  // Removing both list fields drops the join table alone. Its one row is what the first warning
  // counts, and the list of tables at the end confirms that post and tag are still there.
  EXPECT_EQ(dropped.at("result").at("sql").as_string(), "DROP TABLE IF EXISTS \"_PostToTag\" CASCADE;\n");
  EXPECT_EQ(bj::serialize(dropped.at("result").at("warnings")),
            R"j(["the table \"_PostToTag\" holds 1 row, which will be lost when it is dropped","the table \"_PostToTag\" is dropped by this migration; down.sql creates it again, empty"])j");
  EXPECT_EQ(bj::serialize(AdminQuery("SELECT table_name AS t FROM information_schema.tables WHERE "
                                     "table_schema = '" + schema_ + "' AND table_name NOT LIKE "
                                     "'\\_kestrum\\_%' ORDER BY 1")),
            R"j([{"t":"_PostToUser"},{"t":"post"},{"t":"tag"},{"t":"user"}])j");
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
}

// Renames and stepping back over the wire: a renamed field keeps its
// values row by row, a likely rename holds the migration back, a bad hint
// is refused, and migrate.down brings the old column back with its values.
TEST_F(MigrateE2E, RenamesAndDownOverTheWire) {
  auto p = StartEngine();
  const std::string table = "\"" + schema_ + "\".\"item\"";
  // Only the members, without the braces, so that each request below can append its own renames
  // before closing the object.
  const std::string dev = R"j("schemaPath":"schema.kestrum","migrationsDir":"migrations","name":"m")j";
  dir_.WriteFile("schema.kestrum", "model Item {\n  id    Int     @id\n  label String?\n}\n");
  auto init = p->Call(request(1, "migrate.dev", "{" + dev + "}"));
  ASSERT_TRUE(init.has_value());
  ASSERT_NE(init->find("created and applied successfully\"}}"), std::string::npos) << *init;
  // Two labels hold a value and one is NULL. The warning about losing data counts only the
  // non-null ones, so it must say 2, and the NULL has to come through the rename and the way back
  // as well.
  AdminExec("INSERT INTO " + table + " VALUES (1, 'a'), (2, NULL), (3, 'c')");

  dir_.WriteFile("schema.kestrum", "model Item {\n  id    Int     @id\n  title String?\n}\n");
  // One optional String field is gone and another has appeared in the same model, which the engine
  // cannot tell from a rename. It answers with the candidate and leaves the files and the database
  // alone; the empty filePath shows that nothing was written. The requests below can therefore
  // start from the same state.
  auto held = p->Call(request(2, "migrate.dev", "{" + dev + "}"));
  ASSERT_TRUE(held.has_value());
  EXPECT_NE(held->find(R"j("filePath":"","message":"Possible renames found, nothing was written or applied: name them in renames, or give applyDestructive: true to drop and add","warnings":["the column \"label\" of table \"item\" holds 2 non-null values, which will be lost when it is dropped","the column \"item\".\"label\" is dropped by this migration; down.sql adds it back, empty"],"renameCandidates":[{"model":"Item","from":"label","to":"title"}]}})j"),
            std::string::npos)
      << *held;

  // The hint names a target field that the new schema does not have. The path in the error leads
  // to the spot in the request: entry 0 of renames, member to.
  EXPECT_EQ(p->Call(request(3, "migrate.dev", "{" + dev + R"j(,"renames":[{"model":"Item","from":"label","to":"name"}]})j")),
            R"j({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"field 'name' is not in model 'Item'","data":{"kind":"InvalidArgument","path":["renames",0,"to"]}}})j");
  EXPECT_EQ(p->Call(request(4, "migrate.dev", "{" + dev + R"j(,"renames":{"model":"Item"}})j")),
            R"j({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"invalid migrate dev params: field \"renames\": expected an array, got object","data":{"kind":"InvalidArgument","path":["renames"]}}})j");

  // With the hint the drop and add turn into a single RENAME COLUMN. No value is lost, so there is
  // also no warnings member, unlike in the answer that was held back.
  auto renamed = p->Call(request(5, "migrate.dev", "{" + dev + R"j(,"renames":[{"model":"Item","from":"label","to":"title"}]})j"));
  ASSERT_TRUE(renamed.has_value());
  bj::value v = bj::parse(*renamed);
  ASSERT_NE(v.as_object().if_contains("result"), nullptr) << *renamed;
  EXPECT_EQ(v.at("result").at("sql").as_string(),
            "ALTER TABLE \"item\" RENAME COLUMN \"label\" TO \"title\";\n");
  EXPECT_EQ(v.at("result").as_object().if_contains("warnings"), nullptr);
  const std::string id(v.at("result").at("migrationId").as_string());
  // The stored way back is the same rename with the names exchanged, which is what lets
  // migrate.down restore the column with its values.
  EXPECT_EQ(kestrum::testing::ReadFile(dir_.path() + "/migrations/" + id + "/down.sql"),
            "ALTER TABLE \"item\" RENAME COLUMN \"title\" TO \"label\";\n");
  EXPECT_EQ(bj::serialize(AdminQuery("SELECT id, title FROM " + table + " ORDER BY id")),
            R"j([{"id":1,"title":"a"},{"id":2,"title":null},{"id":3,"title":"c"}])j");

  // Refused before anything is rolled back; the next call still finds the rename to undo.
  EXPECT_EQ(p->Call(request(6, "migrate.down", R"j({"migrationsDir":"migrations","steps":0})j")),
            R"j({"jsonrpc":"2.0","id":6,"error":{"code":-32603,"message":"steps must be at least 1","data":{"kind":"InvalidArgument","path":["steps"]}}})j");
  // Without steps a single migration is rolled back. Two are applied at this point, and only the
  // newer one, the rename, may appear in the answer.
  EXPECT_EQ(p->Call(request(7, "migrate.down", R"j({"migrationsDir":"migrations"})j")),
            R"j({"jsonrpc":"2.0","id":7,"result":{"rolledBack":[")j" + id +
                R"j("],"count":1,"message":"Rolled back 1 migration(s) successfully"}})j");
  EXPECT_EQ(bj::serialize(AdminQuery("SELECT id, label FROM " + table + " ORDER BY id")),
            R"j([{"id":1,"label":"a"},{"id":2,"label":null},{"id":3,"label":"c"}])j");
  // Looks for this one id because the row of the first migration stays in the history.
  EXPECT_EQ(bj::serialize(AdminQuery("SELECT count(*)::int AS n FROM \"" + schema_ +
                                     "\"._kestrum_migrations WHERE id = '" + id + "'")),
            R"j([{"n":0}])j");
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
}

// Two engine processes asked to roll back the newest migration at once,
// while a third session holds the deploys' lock: the step runs once.
TEST_F(MigrateE2E, TwoEnginesRollBackTheNewestMigrationOnce) {
  // Two migrations are needed, not one: if the second engine looked at the history afresh after
  // waiting, it could go on and roll back 1_a too, and the checks at the end would show it.
  dir_.WriteFile("migrations/1_a/migration.sql", "CREATE TABLE a (id INT);\n");
  dir_.WriteFile("migrations/1_a/down.sql", "DROP TABLE a;\n");
  dir_.WriteFile("migrations/2_b/migration.sql", "CREATE TABLE b (id INT);\n");
  dir_.WriteFile("migrations/2_b/down.sql", "DROP TABLE b;\n");
  auto setup = StartEngine();
  auto deployed = setup->Call(request(1, "migrate.deploy", R"j({"migrationsDir":"migrations"})j"));
  ASSERT_TRUE(deployed.has_value());
  ASSERT_NE(deployed->find("\"count\":2"), std::string::npos) << *deployed;
  // The holder: one statement that takes the lock and keeps it for two
  // seconds, from an engine of its own.
  auto holder = StartEngine();
  // The key is a constant in the high 32 bits and the oid of the history table in the low 32, the
  // same key that WaitForBackendsToEnd looks for. The table name needs no schema, because the
  // holder's search path leads to it. The lock lasts until its transaction ends, and as the
  // statement is the whole transaction, that is when pg_sleep returns.
  const std::string lock = "SELECT pg_advisory_xact_lock((x'6b657374'::bigint << 32) | "
                           "'\"_kestrum_migrations\"'::regclass::oid::bigint), pg_sleep(2)";
  // Sent without waiting for the answer, which comes only after the sleep; Call would block until
  // the lock was free again.
  ASSERT_TRUE(holder->Send(request(1, "db.executeRaw", R"j({"query":)j" + jsonString(lock) + "}")));
  const std::string held =
      "SELECT count(*)::int AS n FROM pg_locks WHERE locktype = 'advisory' AND granted AND "
      "objid = '\"" + schema_ + "\"._kestrum_migrations'::regclass::oid";
  // The two engines may start only once the lock is really held, or one of them could finish its
  // rollback before the holder gets it. 250 rounds of 10 ms allow about 2.5 seconds.
  for (int i = 0; i < 250; ++i) {
    bj::array rows = AdminQuery(held);
    if (!rows.empty() && rows[0].as_object().at("n").as_int64() == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The two carry the test's schema as application_name, so that their
  // sessions polling for the lock can be told from other tests' ones.
  auto tagged = [&] {
    auto e = std::make_unique<EngineProcess>(ProcessOptions{
        .env = {{"DATABASE_URL", kestrum::testing::WithParam(EngineURL(), "application_name=" + schema_)}},
        .cwd = dir_.path()});
    EXPECT_EQ(e->ReadLine(), kReadyLine);
    return e;
  };
  auto one = tagged();
  auto two = tagged();
  // Both requests go out before either answer is read. Waiting for the first answer here would
  // mean the second engine started after the rollback was over.
  ASSERT_TRUE(one->Send(request(1, "migrate.down", R"j({"migrationsDir":"migrations"})j")));
  ASSERT_TRUE(two->Send(request(1, "migrate.down", R"j({"migrationsDir":"migrations"})j")));
  // pg_stat_activity keeps the text of a session's last statement, so an engine pausing between
  // two tries for the lock is counted as well.
  const std::string waiting =
      "SELECT count(*)::int AS n FROM pg_stat_activity WHERE application_name = '" + schema_ +
      "' AND query LIKE '%pg_try_advisory_xact_lock%'";
  bool bothWait = false;
  // 150 rounds of 10 ms are about 1.5 seconds, less than the two seconds the holder sleeps, so the
  // two should be seen waiting while the lock is still taken.
  for (int i = 0; i < 150 && !bothWait; ++i) {
    bj::array rows = AdminQuery(waiting);
    bothWait = !rows.empty() && rows[0].as_object().at("n").as_int64() == 2;
    if (!bothWait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(bothWait);
  auto released = holder->ReadLine();
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(*released, R"j({"jsonrpc":"2.0","id":1,"result":{"count":1}})j");

  auto a = one->ReadLine();
  auto b = two->ReadLine();
  ASSERT_TRUE(a.has_value() && b.has_value());
  const std::string done =
      R"j({"jsonrpc":"2.0","id":1,"result":{"rolledBack":["2_b"],"count":1,"message":"Rolled back 1 migration(s) successfully"}})j";
  const std::string passed =
      R"j({"jsonrpc":"2.0","id":1,"result":{"rolledBack":[],"count":0,"message":"Nothing was rolled back: the migrations were rolled back by another call"}})j";
  // Either engine may get the lock first, so both assignments of the two answers are accepted.
  // What counts is that exactly one reports 2_b and the other reports that nothing was left for
  // it, still as a result and not as an error.
  EXPECT_TRUE((*a == done && *b == passed) || (*a == passed && *b == done)) << *a << "\n" << *b;
  EXPECT_EQ(bj::serialize(AdminQuery("SELECT id FROM \"" + schema_ + "\"._kestrum_migrations")),
            R"j([{"id":"1_a"}])j");
  for (auto* e : {one.get(), two.get(), setup.get(), holder.get()}) {
    e->CloseStdin();
    EXPECT_EQ(e->Wait(), 0);
  }
}

// A hand-written file wrapped in its own transaction is refused over the
// wire before any of it runs, and deploys once it is fixed.
TEST_F(MigrateE2E, DeployRefusesAFileWithItsOwnTransaction) {
  auto p = StartEngine();
  dir_.WriteFile("migrations/1_wrapped/migration.sql",
                 "BEGIN;\nCREATE TABLE wrapped (id INT);\nCOMMIT;\n");
  // The script is examined before it is run. Had it run inside the deploy's transaction, its
  // COMMIT would have ended that transaction early, and the table could stay without its history
  // row.
  EXPECT_EQ(p->Call(request(1, "migrate.deploy", R"j({"migrationsDir":"migrations"})j")),
            R"j({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"failed to apply )j"
            R"j(migration '1_wrapped': the script holds BEGIN at line 1; the deploy runs each )j"
            R"j(migration in a transaction of its own, so the file must not begin, commit or roll )j"
            R"j(back transactions (SAVEPOINT, RELEASE and ROLLBACK TO are allowed)",)j"
            R"j("data":{"kind":"InvalidArgument"}}})j");
  // to_regclass gives NULL for a table that does not exist where a cast to regclass would raise an
  // error, so one query serves both before and after the fix.
  const std::string tables = "SELECT (SELECT count(*) FROM \"" + schema_ +
                             "\"._kestrum_migrations) AS recorded, to_regclass('\"" + schema_ +
                             "\".wrapped') IS NOT NULL AS created";
  EXPECT_EQ(bj::serialize(AdminQuery(tables)), R"j([{"created":false,"recorded":0}])j");

  // The refused file left no history row, so the same id can be used again with new content, and
  // the next deploy sees it as an ordinary pending migration.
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
  // The history table is made by hand so that the trigger can be attached before the first deploy.
  // It must also exist for WaitForBackendsToEnd, which looks up its oid even if the first kill
  // comes early.
  AdminExec("CREATE TABLE " + q + "\"_kestrum_migrations\" (\"id\" TEXT PRIMARY KEY, \"name\" TEXT NOT NULL, "
            "\"applied_at\" TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP, \"sql_content\" TEXT NOT NULL)");
  // The trigger holds up each history row by 0.1 s before it is inserted, which widens the moment
  // between the end of a script and its record. Without it hardly any kill would land there.
  AdminExec("CREATE FUNCTION " + q + "slow_record() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
            "PERFORM pg_sleep(0.1); RETURN NEW; END $$");
  AdminExec("CREATE TRIGGER slow_record BEFORE INSERT ON " + q + "\"_kestrum_migrations\" FOR EACH ROW "
            "EXECUTE FUNCTION " + q + "slow_record()");
  for (int i = 0; i < kMigrations; ++i) {
    char id[32];
    // Two digits with a leading zero make the text order of the ids the same as their number
    // order, up to 100 migrations.
    std::snprintf(id, sizeof id, "%02d_step", i);
    // The comment with the schema name is what WaitForBackendsToEnd searches for in the running
    // statements, so it has to stay in the script. The inserted row lets the last loop check that
    // the whole script took effect, not just its CREATE TABLE.
    dir_.WriteFile(std::string("migrations/") + id + "/migration.sql",
                   "/* " + schema_ + " */ CREATE TABLE t" + std::to_string(i) +
                       " (id INT);\nINSERT INTO t" + std::to_string(i) +
                       " VALUES (1);\nSELECT pg_sleep(0.1);\n");
  }
  // The fixed seed makes the delays repeatable from run to run; what a kill hits still depends on
  // timing.
  std::mt19937 rng(12345);
  // A migration takes at least 0.2 s, half in its script and half in the trigger. With a delay
  // between 100 and 500 ms a round completes two at most, so ten rounds are enough kills spread
  // over the sixteen migrations, and the loop stops early if all are recorded.
  std::uniform_int_distribution<int> delayMs(100, 500);
  int recorded = 0;
  for (int round = 0; round < 10 && recorded < kMigrations; ++round) {
    auto p = StartEngine();
    ASSERT_TRUE(p->Send(request(1, "migrate.deploy", R"j({"migrationsDir":"migrations"})j")));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
    p->Signal(SIGKILL);
    // 137 is the status for death by signal 9. It proves that the engine was still running when
    // the signal came and had not ended by itself.
    EXPECT_EQ(p->Wait(), 128 + SIGKILL);
    // Killing the client does not stop its server process at once. Without this wait the two
    // queries below could fall on either side of a late commit, and the next round would meet a
    // lock that is still held.
    WaitForBackendsToEnd();

    bj::array history = AdminQuery("SELECT id FROM \"" + schema_ + "\"._kestrum_migrations ORDER BY id");
    // Sorting by length first puts t2 before t10, which gives the tables the same order as the
    // zero-padded ids. Entry i of one list then belongs to entry i of the other.
    bj::array tables = AdminQuery(
        "SELECT table_name AS t FROM information_schema.tables WHERE table_schema = '" + schema_ +
        "' AND table_name NOT LIKE '\\_kestrum\\_%' ORDER BY length(table_name), table_name");
    // Fatal, because the loop indexes the tables by the size of the history.
    ASSERT_EQ(history.size(), tables.size()) << "round " << round;
    for (std::size_t i = 0; i < history.size(); ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "%02zu_step", i);
      // Comparing with the position also shows that there are no gaps: whatever is recorded is the
      // first migrations in order, not a selection of them.
      EXPECT_EQ(history[i].as_object().at("id").as_string(), id);
      EXPECT_EQ(tables[i].as_object().at("t").as_string(), "t" + std::to_string(i));
    }
    // A later round may add migrations but must not lose any that an earlier one had recorded.
    EXPECT_GE(static_cast<int>(history.size()), recorded);
    recorded = static_cast<int>(history.size());
  }

  // A deploy left to finish applies exactly the rest.
  auto p = StartEngine();
  // Up to sixteen migrations may be left, at no less than 0.2 s each or 3.2 s together, so this
  // call is given a longer limit.
  auto done = p->Call(request(1, "migrate.deploy", R"j({"migrationsDir":"migrations"})j"), std::chrono::seconds(30));
  ASSERT_TRUE(done.has_value());
  bj::value v = bj::parse(*done);
  ASSERT_NE(v.as_object().if_contains("result"), nullptr) << *done;
  // If, say, 11 were recorded before, this deploy has to report 5. A higher number would mean that
  // one ran twice, a lower one that one was passed over.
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


// The error message of an answer, or "" for a result.
std::string errorMessage(const std::optional<std::string>& line) {
  // A text of its own for a missing answer, because the empty string stands for a result. A
  // comparison with an expected message then fails with a clear reason.
  if (!line) return "<no answer>";
  bj::value v = bj::parse(*line);
  const bj::value* e = v.as_object().if_contains("error");
  return e ? std::string(e->as_object().at("message").as_string()) : std::string();
}

// Reports a failure when the answer is an error and then returns an empty object. A missing answer
// gives the empty object without a report here, so a caller's at() throws on it; callers that want
// a readable failure test with if_contains first.
bj::object resultOf(const std::optional<std::string>& line) {
  if (!line) return {};
  bj::value v = bj::parse(*line);
  const bj::value* r = v.as_object().if_contains("result");
  EXPECT_NE(r, nullptr) << *line;
  return r != nullptr && r->is_object() ? r->as_object() : bj::object{};
}

// Describes exactly the table that the baseline test creates by hand, so that adopting it finds no
// drift.
constexpr std::string_view kBaselineV1 = R"(model User {
  id    Int    @id @default(autoincrement())
  email String @unique
}
)";
// Differs from the first version only by the optional bio field, so the migration after the
// baseline has a single column to add.
constexpr std::string_view kBaselineV2 = R"(model User {
  id    Int     @id @default(autoincrement())
  email String  @unique
  bio   String?
}
)";

// A database made before its migrations: the baseline writes the
// full-schema script and the snapshot, records them without running them,
// and the next development migration holds only the change.
TEST_F(MigrateE2E, BaselineAdoptsAnExistingDatabase) {
  auto p = StartEngine();
  AdminExec("CREATE TABLE \"" + schema_ + "\".\"user\" (\"id\" SERIAL PRIMARY KEY, \"email\" TEXT NOT NULL UNIQUE)");
  AdminExec("INSERT INTO \"" + schema_ + "\".\"user\" (\"email\") VALUES ('a@example.com')");

  // The schema is sent as text instead of a path, so it goes through jsonString. The refusals
  // below cover the requests with a path or with neither.
  bj::object base = resultOf(p->Call(request(1, "migrate.baseline",
      R"j({"migrationsDir":"migrations","name":"Baseline","schema":)j" + jsonString(kBaselineV1) + "}")));
  const std::string id(base.at("migrationId").as_string());
  ASSERT_EQ(id.size(), 14 + std::string("_baseline").size()) << id;
  EXPECT_EQ(id.substr(14), "_baseline");
  EXPECT_EQ(base.at("message").as_string(),
            "Baseline migration '" + id + "' written and recorded as applied without running it");
  // The member is absent because the table made by hand matches the schema; the next test has the
  // case where it does not.
  EXPECT_EQ(base.if_contains("warnings"), nullptr) << bj::serialize(base);
  const std::string sql(base.at("sql").as_string());
  EXPECT_EQ(sql, "CREATE TABLE IF NOT EXISTS \"user\" (\n  \"id\" SERIAL PRIMARY KEY,\n  \"email\" TEXT NOT NULL UNIQUE\n);\n");
  EXPECT_EQ(ReadFile(dir_.path() + "/migrations/" + id + "/migration.sql"), sql);
  // The snapshot is the schema as it was sent, byte for byte. It is what later calls compare with,
  // both for drift and for the next development migration.
  EXPECT_EQ(ReadFile(dir_.path() + "/migrations/" + id + "/schema.kestrum"), kBaselineV1);
  // The recorded script is compared inside the database, as its newlines and quotes would make the
  // expected JSON hard to read. The checksum is checked by its length only: a SHA-256 digest in
  // hex has 64 characters.
  EXPECT_EQ(bj::serialize(AdminQuery("SELECT id, name, sql_content = " + std::string("'") +
                                     "CREATE TABLE IF NOT EXISTS \"user\" (\n  \"id\" SERIAL PRIMARY KEY,\n  \"email\" TEXT NOT NULL UNIQUE\n);\n" +
                                     "' AS same, length(checksum) AS c FROM \"" + schema_ + "\"._kestrum_migrations")),
            R"j([{"c":64,"id":")j" + id + R"j(","name":"baseline","same":true}])j");

  // Nothing to deploy, nothing drifted; the next change is a delta.
  EXPECT_EQ(p->Call(request(2, "migrate.deploy", R"j({"migrationsDir":"migrations"})j")),
            R"j({"jsonrpc":"2.0","id":2,"result":{"applied":[],"count":0,"message":"Database is already up to date"}})j");
  bj::object status = resultOf(p->Call(request(3, "migrate.status", R"j({"migrationsDir":"migrations"})j")));
  EXPECT_EQ(bj::serialize(status.at("drift")), "[]");
  dir_.WriteFile("v2.kestrum", kBaselineV2);
  bj::object dev = resultOf(p->Call(request(4, "migrate.dev",
      R"j({"migrationsDir":"migrations","name":"bio","schemaPath":"v2.kestrum"})j")));
  // A single ADD COLUMN shows that the change was computed from the baseline's snapshot. Measured
  // from an empty schema, it would have been a CREATE TABLE.
  EXPECT_EQ(dev.at("sql").as_string(), "ALTER TABLE \"user\" ADD COLUMN \"bio\" TEXT;\n");
  EXPECT_EQ(bj::serialize(AdminQuery("SELECT email FROM \"" + schema_ + "\".\"user\"")),
            R"j([{"email":"a@example.com"}])j");

  // Refusals: a directory with migrations, a history with rows, no schema.
  struct Case {
    std::string params;
    std::string message;
  };
  // The first case meets a directory that holds migrations. The others use one that does not
  // exist, so that they get to different checks: the history holds 2 rows, the baseline and bio.
  // The last two expect messages about the schema although the history is not empty, so the schema
  // is looked at before the history.
  const Case cases[] = {
      {R"j({"migrationsDir":"migrations","name":"again","schema":)j" + jsonString(kBaselineV1) + "}",
       "refusing to baseline: 'migrations' already holds migrations; a baseline is the first "
       "migration of its directory"},
      {R"j({"migrationsDir":"fresh","name":"again","schema":)j" + jsonString(kBaselineV1) + "}",
       "refusing to baseline: the history of this database already holds 2 migration(s); a "
       "baseline is recorded only where none is"},
      {R"j({"migrationsDir":"fresh","name":"again"})j",
       "migrate.baseline needs the schema: give schema or schemaPath"},
      {R"j({"migrationsDir":"fresh","schemaPath":"nope.kestrum"})j",
       "failed to read schema: open nope.kestrum: No such file or directory"},
  };
  int rid = 10;
  for (const Case& c : cases) {
    EXPECT_EQ(errorMessage(p->Call(request(rid++, "migrate.baseline", c.params))), c.message) << c.params;
  }
  // A refused baseline must not leave even an empty directory behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/fresh"));
}

// A baseline of a database that does not match the schema says so.
TEST_F(MigrateE2E, BaselineWarnsOfDrift) {
  auto p = StartEngine();
  AdminExec("CREATE TABLE \"" + schema_ + "\".\"user\" (\"id\" SERIAL PRIMARY KEY)");
  bj::object base = resultOf(p->Call(request(1, "migrate.baseline",
      R"j({"migrationsDir":"migrations","name":"b","schema":)j" + jsonString(kBaselineV1) + "}")));
  // The missing column and the unique constraint on it are reported separately. The answer is
  // still a result: drift at the baseline is a warning and no refusal.
  EXPECT_EQ(bj::serialize(base.at("warnings")),
            R"j(["column \"user\".\"email\" is missing from the database (text NOT NULL)","constraint \"user_email_key\" on \"user\" is missing from the database (UNIQUE (email))"])j");
}

// A file marked to run outside a transaction: its CREATE INDEX
// CONCURRENTLY runs (it cannot inside one), each statement commits on its
// own, and the history row follows the last one.
TEST_F(MigrateE2E, NoTransactionFileRunsItsStatementsOneByOne) {
  auto p = StartEngine();
  dir_.WriteFile("migrations/1_tag/migration.sql",
                 "CREATE TABLE tag (id SERIAL PRIMARY KEY, name TEXT NOT NULL);\n"
                 "INSERT INTO tag (name) VALUES ('a'), ('b');\n");
  // Each statement has to be sent on its own, so the script must be split in the right places. The
  // semicolons in the comment, in the dollar-quoted function body and in the quoted string with
  // its doubled quote end no statement, and the last statement has no semicolon at all.
  dir_.WriteFile("migrations/2_index/migration.sql",
                 "-- kestrum:no-transaction\n"
                 "CREATE INDEX CONCURRENTLY tag_name_idx ON tag (name);\n"
                 "/* a comment; with a semicolon */\n"
                 "CREATE FUNCTION tag_count() RETURNS bigint LANGUAGE sql AS $$ SELECT count(*) FROM tag; $$;\n"
                 "INSERT INTO tag (name) VALUES ('it''s; fine')\n");
  dir_.WriteFile("migrations/3_after/migration.sql", "ALTER TABLE tag ADD COLUMN note TEXT;\n");
  EXPECT_EQ(p->Call(request(1, "migrate.deploy", R"j({"migrationsDir":"migrations"})j")),
            R"j({"jsonrpc":"2.0","id":1,"result":{"applied":["1_tag","2_index","3_after"],"count":3,"message":"Applied 3 migration(s) successfully"}})j");
  const std::string s = "\"" + schema_ + "\".";
  // A concurrent build that fails leaves its index behind marked as not valid, so finding the
  // index is not enough and indisvalid is read as well. The 3 rows are a and b from the first file
  // and the one from the second.
  EXPECT_EQ(bj::serialize(AdminQuery(
                "SELECT i.indisvalid AS valid, (SELECT count(*) FROM " + s + "tag) AS n, to_regproc('" +
                s + "tag_count') IS NOT NULL AS f FROM pg_index i WHERE i.indexrelid = '" + s +
                "tag_name_idx'::regclass")),
            R"j([{"f":true,"n":3,"valid":true}])j");
  EXPECT_EQ(bj::serialize(AdminQuery("SELECT name FROM " + s + "tag WHERE id = 3")),
            R"j([{"name":"it's; fine"}])j");
  EXPECT_EQ(bj::serialize(AdminQuery("SELECT id, length(checksum) AS c FROM " + s +
                                     "_kestrum_migrations ORDER BY id")),
            R"j([{"c":64,"id":"1_tag"},{"c":64,"id":"2_index"},{"c":64,"id":"3_after"}])j");
  // Transaction control stays refused, in either kind of file.
  dir_.WriteFile("migrations/4_wrapped/migration.sql",
                 "-- kestrum:no-transaction\nBEGIN;\nCREATE TABLE x (id INT);\nCOMMIT;\n");
  EXPECT_EQ(errorMessage(p->Call(request(2, "migrate.deploy", R"j({"migrationsDir":"migrations"})j"))),
            "failed to apply migration '4_wrapped': the script holds BEGIN at line 2; a file marked "
            "-- kestrum:no-transaction runs each statement on its own, so it must not begin, "
            "commit or roll back transactions");
  // Without the directive, the index cannot be built.
  dir_.WriteFile("migrations/4_wrapped/migration.sql",
                 "CREATE INDEX CONCURRENTLY tag_note_idx ON tag (note);\n");
  EXPECT_EQ(errorMessage(p->Call(request(3, "migrate.deploy", R"j({"migrationsDir":"migrations"})j"))),
            "failed to apply migration '4_wrapped': ERROR: CREATE INDEX CONCURRENTLY cannot run "
            "inside a transaction block (SQLSTATE 25001)");
}

// A failing file outside a transaction: what ran stays, the migration is
// recorded as failed, deploys refuse naming both ways out and the invalid
// index, and each way out clears the way.
TEST_F(MigrateE2E, FailedNoTransactionFileIsResolvedByMarking) {
  auto p = StartEngine();
  const std::string s = "\"" + schema_ + "\".";
  // The two equal names are what makes the unique index in the next migration fail.
  dir_.WriteFile("migrations/1_tag/migration.sql",
                 "CREATE TABLE tag (id SERIAL PRIMARY KEY, name TEXT NOT NULL);\n"
                 "INSERT INTO tag (name) VALUES ('a'), ('a');\n");
  dir_.WriteFile("migrations/2_unique/migration.sql",
                 "-- kestrum:no-transaction\n"
                 "CREATE INDEX CONCURRENTLY tag_id_idx ON tag (id);\n"
                 "CREATE UNIQUE INDEX CONCURRENTLY tag_name_key ON tag (name);\n");
  dir_.WriteFile("migrations/3_next/migration.sql", "CREATE TABLE next (id INT);\n");
  const std::string failure =
      "failed to apply migration '2_unique': statement 2 of 2 (line 3) failed: ERROR: could not "
      "create unique index \"tag_name_key\" (SQLSTATE 23505); the file runs outside a transaction, "
      "so it is recorded as failed; statement 1 of 2 stayed applied and the invalid index "
      "\"tag_name_key\" was left behind (drop it with DROP INDEX CONCURRENTLY): either finish the "
      "rest by hand and run migrate.markApplied, or undo it and run migrate.markRolledBack so "
      "that migrate.deploy runs it again";
  EXPECT_EQ(errorMessage(p->Call(request(1, "migrate.deploy", R"j({"migrationsDir":"migrations"})j"))), failure);
  // The first migration alone is in the history; the failed one is not, and the one after it was
  // never started. The indexes show all three states at once: one that stayed applied, one left
  // invalid, and the primary key from before.
  EXPECT_EQ(bj::serialize(AdminQuery("SELECT (SELECT string_agg(id, ',' ORDER BY id) FROM " + s +
                                     "_kestrum_migrations) AS applied, (SELECT string_agg(c.relname || "
                                     "':' || i.indisvalid, ',' ORDER BY c.relname) FROM pg_index i JOIN "
                                     "pg_class c ON c.oid = i.indexrelid WHERE c.relname LIKE 'tag_%' AND "
                                     "c.relnamespace = '\"" + schema_ + "\"'::regnamespace) AS idx")),
            R"j([{"applied":"1_tag","idx":"tag_id_idx:true,tag_name_key:false,tag_pkey:true"}])j");

  // A later deploy tells the same story from the stored record, so the wording differs from the
  // first message, but the number of the statement, the invalid index and both ways out are still
  // named.
  const std::string refusal =
      "refusing to deploy: migration '2_unique' failed at statement 2 of 2 (ERROR: could not "
      "create unique index \"tag_name_key\" (SQLSTATE 23505)); statement 1 of 2 stayed applied "
      "and the invalid index \"tag_name_key\" was left behind (drop it with DROP INDEX "
      "CONCURRENTLY): either finish the rest by hand and run migrate.markApplied, or undo it and "
      "run migrate.markRolledBack so that migrate.deploy runs it again";
  EXPECT_EQ(errorMessage(p->Call(request(2, "migrate.deploy", R"j({"migrationsDir":"migrations"})j"))), refusal);
  bj::object status = resultOf(p->Call(request(3, "migrate.status", R"j({"migrationsDir":"migrations"})j")));
  // A failed migration still counts as pending, so it is listed there and, with its details, under
  // failed.
  EXPECT_EQ(bj::serialize(status.at("pending")), R"j(["2_unique","3_next"])j");
  ASSERT_EQ(status.at("failed").as_array().size(), 1u) << bj::serialize(status);
  bj::object failed = status.at("failed").as_array()[0].as_object();
  EXPECT_EQ(failed.at("id").as_string(), "2_unique");
  EXPECT_EQ(failed.at("statement").as_int64(), 2);
  EXPECT_EQ(failed.at("statements").as_int64(), 2);
  EXPECT_EQ(failed.at("error").as_string(),
            "ERROR: could not create unique index \"tag_name_key\" (SQLSTATE 23505)");
  EXPECT_NE(std::string(failed.at("resolve").as_string()).find("migrate.markApplied"), std::string::npos);
  EXPECT_EQ(bj::serialize(status.at("invalidIndexes")), R"j(["tag_name_key"])j");

  // Refused marks change nothing.
  struct Case {
    std::string method;
    std::string params;
    std::string message;
  };
  // Covers an unknown id, an applied one and a missing one for markApplied, and for markRolledBack
  // one that was never run and one that succeeded. The deploy after the loop must give the same
  // refusal as before, which shows that none of these calls touched the failure record.
  const Case refused[] = {
      {"migrate.markApplied", R"j({"migrationsDir":"migrations","id":"9_none"})j",
       "migration '9_none' is not in 'migrations'"},
      {"migrate.markApplied", R"j({"migrationsDir":"migrations","id":"1_tag"})j",
       "migration '1_tag' is already applied"},
      {"migrate.markApplied", R"j({"migrationsDir":"migrations"})j", "the migration id is missing"},
      {"migrate.markRolledBack", R"j({"migrationsDir":"migrations","id":"3_next"})j",
       "migration '3_next' has no failed deploy to roll back"},
      {"migrate.markRolledBack", R"j({"migrationsDir":"migrations","id":"1_tag"})j",
       "migration '1_tag' is applied; only a migration that failed can be marked rolled back"},
  };
  int rid = 10;
  for (const Case& c : refused) {
    EXPECT_EQ(errorMessage(p->Call(request(rid++, c.method, c.params))), c.message) << c.params;
  }
  EXPECT_EQ(errorMessage(p->Call(request(rid++, "migrate.deploy", R"j({"migrationsDir":"migrations"})j"))), refusal);

  // Way out 1: undo, mark rolled back, deploy runs it again.
  AdminExec("DROP INDEX " + s + "tag_name_key");
  // The valid index has to go as well, because the file is run again from its first statement and
  // creating an index that exists would fail.
  AdminExec("DROP INDEX " + s + "tag_id_idx");
  // Removes the second of the two equal names, the cause of the failure; without this the unique
  // index would fail again.
  AdminExec("DELETE FROM " + s + "tag WHERE id = 2");
  EXPECT_EQ(p->Call(request(20, "migrate.markRolledBack", R"j({"migrationsDir":"migrations","id":"2_unique"})j")),
            R"j({"jsonrpc":"2.0","id":20,"result":{"id":"2_unique","message":"Migration '2_unique' marked as rolled back; migrate.deploy runs it again"}})j");
  EXPECT_EQ(p->Call(request(21, "migrate.deploy", R"j({"migrationsDir":"migrations"})j")),
            R"j({"jsonrpc":"2.0","id":21,"result":{"applied":["2_unique","3_next"],"count":2,"message":"Applied 2 migration(s) successfully"}})j");

  // Way out 2: finish by hand, mark applied (its checksum recorded).
  dir_.WriteFile("migrations/4_more/migration.sql",
                 "-- kestrum:no-transaction\n"
                 "INSERT INTO tag (name) VALUES ('a');\n"
                 "INSERT INTO tag (name) VALUES ('b');\n");
  // The unique index on name now exists, so inserting a second 'a' fails in the first statement.
  // Only the 78 characters up to the start of the server's message are compared.
  EXPECT_EQ(errorMessage(p->Call(request(22, "migrate.deploy", R"j({"migrationsDir":"migrations"})j"))).substr(0, 78),
            "failed to apply migration '4_more': statement 1 of 2 (line 2) failed: ERROR: d");
  status = resultOf(p->Call(request(23, "migrate.status", R"j({"migrationsDir":"migrations"})j")));
  // With the first statement failed nothing has stayed applied, so there is nothing to undo, and
  // the advice is shorter than after a half-finished file.
  EXPECT_EQ(status.at("failed").as_array()[0].as_object().at("resolve").as_string(),
            "none of its statements stayed applied: fix the cause, then run migrate.markRolledBack "
            "so that migrate.deploy runs it again");
  EXPECT_EQ(bj::serialize(status.at("invalidIndexes")), "[]");
  // Does by hand what the second statement would have done. The row of the first one is already
  // there from the first migration.
  AdminExec("INSERT INTO " + s + "tag (name) VALUES ('b')");
  EXPECT_EQ(p->Call(request(24, "migrate.markApplied", R"j({"migrationsDir":"migrations","id":"4_more"})j")),
            R"j({"jsonrpc":"2.0","id":24,"result":{"id":"4_more","message":"Migration '4_more' recorded as applied without running it; its failure record was removed"}})j");
  // Computes the SHA-256 of the recorded script in the database and compares it with the stored
  // checksum, so a migration marked by hand is recorded like one that was run. The failure count
  // of 0 shows that its record is gone, which is what lets the deploy below pass.
  EXPECT_EQ(bj::serialize(AdminQuery("SELECT checksum = encode(sha256(convert_to(sql_content, 'UTF8')), 'hex') AS ok, "
                                     "(SELECT count(*) FROM " + s + "_kestrum_migration_failures) AS failures FROM " + s +
                                     "_kestrum_migrations WHERE id = '4_more'")),
            R"j([{"failures":0,"ok":true}])j");
  EXPECT_EQ(p->Call(request(25, "migrate.deploy", R"j({"migrationsDir":"migrations"})j")),
            R"j({"jsonrpc":"2.0","id":25,"result":{"applied":[],"count":0,"message":"Database is already up to date"}})j");
  status = resultOf(p->Call(request(26, "migrate.status", R"j({"migrationsDir":"migrations"})j")));
  // Once nothing has failed the member is left out, not given as an empty list.
  EXPECT_EQ(status.if_contains("failed"), nullptr);
}

// Engines deploying one directory at once, with a file outside a
// transaction between two inside one: each step runs once (a log table
// counts them), nobody deadlocks on the concurrent index build (whose
// waiters hold no snapshot) and every index is valid.
TEST_F(MigrateE2E, ConcurrentNoTransactionDeploysApplyEachStepOnce) {
  constexpr int kEngines = 4;
  // The log table has no unique key on purpose of the count: a step that ran twice adds a second
  // row and shows up in the list, as in 1,2a,2a, instead of raising an error.
  dir_.WriteFile("migrations/1_tag/migration.sql",
                 "CREATE TABLE log (step TEXT);\nCREATE TABLE tag (id SERIAL PRIMARY KEY, name TEXT);\n"
                 "INSERT INTO tag (name) SELECT 'n' || g FROM generate_series(1, 1000) g;\n"
                 "INSERT INTO log VALUES ('1');\n");
  // The pause between the first entry and the index build gives the other engines time to arrive
  // and wait while this file is half done. That is the moment when a waiter with an open snapshot
  // would block the concurrent build.
  dir_.WriteFile("migrations/2_index/migration.sql",
                 "-- kestrum:no-transaction\nINSERT INTO log VALUES ('2a');\nSELECT pg_sleep(0.3);\n"
                 "CREATE INDEX CONCURRENTLY tag_name_idx ON tag (name);\nINSERT INTO log VALUES ('2b');\n");
  dir_.WriteFile("migrations/3_more/migration.sql",
                 "-- kestrum:no-transaction\nCREATE INDEX CONCURRENTLY tag_id_name_idx ON tag (id, name);\n"
                 "INSERT INTO log VALUES ('3');\n");
  dir_.WriteFile("migrations/4_last/migration.sql", "INSERT INTO log VALUES ('4');\n");
  std::vector<std::unique_ptr<EngineProcess>> engines;
  for (int i = 0; i < kEngines; ++i) engines.push_back(StartEngine());
  // The requests go to all the engines, which are already up, before any answer is read, so that
  // the deploys overlap.
  for (auto& e : engines) ASSERT_TRUE(e->Send(request(1, "migrate.deploy", R"j({"migrationsDir":"migrations"})j")));
  int64_t applied = 0;
  for (auto& e : engines) {
    auto line = e->ReadLine(std::chrono::seconds(60));
    bj::object r = resultOf(line);
    ASSERT_NE(r.if_contains("count"), nullptr) << (line ? *line : "<none>");
    applied += r.at("count").as_int64();
  }
  // How the four migrations are shared out among the engines is open; one may apply all of them
  // and the others none. Only the sum is fixed, and a migration applied twice would raise it.
  EXPECT_EQ(applied, 4);
  const std::string s = "\"" + schema_ + "\".";
  EXPECT_EQ(bj::serialize(AdminQuery("SELECT string_agg(step, ',' ORDER BY step) AS steps FROM " + s + "log")),
            R"j([{"steps":"1,2a,2b,3,4"}])j");
  // The pattern matches tag_name_idx and tag_id_name_idx but not tag_pkey, hence 2. bool_and is
  // true only if both are valid.
  EXPECT_EQ(bj::serialize(AdminQuery("SELECT count(*) AS n, bool_and(i.indisvalid) AS valid FROM pg_index i "
                                     "JOIN pg_class c ON c.oid = i.indexrelid JOIN pg_namespace n ON n.oid = "
                                     "c.relnamespace WHERE n.nspname = '" + schema_ + "' AND c.relname LIKE 'tag_%idx'")),
            R"j([{"n":2,"valid":true}])j");
}

}  // namespace
}  // namespace kestrum::e2e
