// Down scripts and migrate.down against a real server: up then down gives
// the structure of before and up again that of after, what a down script
// says it cannot bring back, the refusals that leave everything as it
// was, and two engines rolling back at once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db_fixture.h"
#include "support/migration_pairs.h"

namespace kestrum::migration {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ReplaceOnce;
using testing::WriteFile;

constexpr std::string_view kDatasource = R"(datasource db {
  provider = "postgresql"
  url      = env("DATABASE_URL")
}
)";

class DownTest : public testing::MigrationDBTest {
 protected:
  // The catalog structure of this test's schema; "null" when it is empty.
  std::string Structure() {
    auto rows = Rows(std::string(kestrum::testing::kCatalogStructureSQL));
    return rows.empty() ? "" : rows.front();
  }

  // A development migration that applies drops and adds as they are.
  Result<DevMigrationResult> DevApplying(const std::string& schemaText, const std::string& name) {
    WriteFile(schemaPath(), std::string(kDatasource) + schemaText);
    return engine_->CreateDevMigration(ctx_, dir(), name, schemaPath(), false, {}, true);
  }

  std::string MustDev(const std::string& schemaText, const std::string& name) {
    auto got = DevApplying(schemaText, name);
    EXPECT_TRUE(got) << got.error().message();
    return got ? got->migrationId : "";
  }

  Result<DownResult> Down(std::optional<int64_t> steps, std::string to = "") {
    DownTarget target;
    target.steps = steps;
    target.to = std::move(to);
    return engine_->Down(ctx_, dir(), target);
  }

  std::string DownScript(const std::string& id) { return ReadFile(dir() + "/" + id + "/down.sql"); }
};

// For every schema pair of the migration tests: up, down, up again, and
// down past the first migration, each compared with the catalog.
TEST_F(DownTest, UpThenDownGivesTheStructureOfBeforeAndUpAgainThatOfAfter) {
  int n = 0;
  for (const auto& p : kestrum::testing::kMigrationSchemaPairs) {
    SCOPED_TRACE(p.name);
    project_ = "p" + std::to_string(n++) + "/";
    const std::string empty = Structure();
    const std::string first = MustDev(p.a, "a");
    const std::string before = Structure();
    const std::string second = MustDev(p.b, "b");
    ASSERT_FALSE(second.empty());
    const std::string after = Structure();
    ASSERT_NE(before, after);

    auto down = Down(1);
    ASSERT_TRUE(down) << down.error().message() << "\n" << DownScript(second);
    EXPECT_EQ(down->rolledBack, std::vector<std::string>{second});
    EXPECT_EQ(Structure(), before) << DownScript(second);
    EXPECT_EQ(HistoryIDs(), std::vector<std::string>{first});

    auto up = engine_->Deploy(ctx_, dir());
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_EQ(up->applied, std::vector<std::string>{second});
    EXPECT_EQ(Structure(), after);

    auto both = Down(2);
    ASSERT_TRUE(both) << both.error().message() << "\n" << DownScript(first);
    EXPECT_EQ(both->rolledBack, (std::vector<std::string>{second, first}));
    EXPECT_EQ(Structure(), empty) << DownScript(first);
    EXPECT_TRUE(HistoryIDs().empty());
  }
}

constexpr std::string_view kLossy = R"(model M {
  id Int      @id
  a  Int?
  f  Float?
  b  Boolean?
  t  String?
}
)";

// A dropped column comes back empty, a narrowed value as it was left; a
// widened one changes back with the cast it needs. The comments and the
// warnings say so.
TEST_F(DownTest, DownScriptSaysWhatItCannotBringBack) {
  MustDev(std::string(kLossy), "init");
  Exec("INSERT INTO m VALUES (1, 7, 2.5, true, '042'), (2, NULL, NULL, NULL, NULL)");
  std::string next = ReplaceOnce(std::string(kLossy), "  a  Int?\n", "");
  next = ReplaceOnce(next, "f  Float?", "f  Int?");
  next = ReplaceOnce(next, "b  Boolean?", "b  String?");
  next = ReplaceOnce(next, "t  String?", "t  Int?");
  auto got = DevApplying(next, "lossy");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->warnings,
            (std::vector<std::string>{
                "the column \"a\" of table \"m\" holds 1 non-null value, which will be lost when "
                "it is dropped",
                "the column \"f\" of table \"m\" changes type from Float to Int; its 1 non-null "
                "value may fail to convert",
                "the column \"t\" of table \"m\" changes type from String to Int; its 1 non-null "
                "value may fail to convert",
                "the column \"m\".\"a\" is dropped by this migration; down.sql adds it back, empty",
                "the column \"m\".\"f\" changes type from Float to Int in this migration; down.sql "
                "changes it back, but values do not get back what the conversion took from them",
                "the column \"m\".\"t\" changes type from String to Int in this migration; down.sql "
                "changes it back, but values do not get back what the conversion took from them",
            }));
  EXPECT_EQ(DownScript(got->migrationId),
            "-- the column \"m\".\"a\" is dropped by this migration; down.sql adds it back, empty\n"
            "ALTER TABLE \"m\" ADD COLUMN \"a\" INTEGER;\n\n"
            "-- the column \"m\".\"f\" changes type from Float to Int in this migration; down.sql "
            "changes it back, but values do not get back what the conversion took from them\n"
            "ALTER TABLE \"m\" ALTER COLUMN \"f\" TYPE DOUBLE PRECISION;\n\n"
            "ALTER TABLE \"m\" ALTER COLUMN \"b\" TYPE BOOLEAN USING \"b\"::BOOLEAN;\n\n"
            "-- the column \"m\".\"t\" changes type from String to Int in this migration; down.sql "
            "changes it back, but values do not get back what the conversion took from them\n"
            "ALTER TABLE \"m\" ALTER COLUMN \"t\" TYPE TEXT;\n");
  EXPECT_EQ(Rows("SELECT id, f, b, t FROM m ORDER BY id"),
            (std::vector<std::string>{R"({"id":1,"f":2,"b":"true","t":42})",
                                      R"({"id":2,"f":null,"b":null,"t":null})"}));

  auto down = Down(1);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(Rows("SELECT id, a, f, b, t FROM m ORDER BY id"),
            (std::vector<std::string>{R"({"id":1,"a":null,"f":2E0,"b":true,"t":"42"})",
                                      R"({"id":2,"a":null,"f":null,"b":null,"t":null})"}));

  // Nothing held: no warning about the down script, the comments stay.
  // (The rolled-back directory is pending; without it the snapshot to
  // compare with is the first one again.)
  const std::string script = DownScript(got->migrationId);
  fs::remove_all(dir() + "/" + got->migrationId);
  Exec("DELETE FROM m");
  auto empty = DevApplying(next, "lossy_again");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->warnings.empty());
  EXPECT_EQ(DownScript(empty->migrationId), script);
}

// A mapped name holding a carriage return stays inside the comment that
// names it: the server ends a line comment there as at a newline, and the
// rest of the name must not run as a statement of its own.
TEST_F(DownTest, NameInADownScriptCommentRunsNothing) {
  const std::string keep = "model Keep {\n  id Int @id\n}\n";
  const std::string before = keep +
                             "model M {\n  id Int @id\n  a  Int? @map(\"a\rDROP TABLE keep; --\")\n}\n";
  MustDev(before, "init");
  ASSERT_TRUE(TableExists("keep"));
  auto got = DevApplying(keep + "model M {\n  id Int @id\n}\n", "drop_a");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(DownScript(got->migrationId),
            "-- the column \"m\".\"a\n-- DROP TABLE keep; --\" is dropped by this migration; "
            "down.sql adds it back, empty\n"
            "ALTER TABLE \"m\" ADD COLUMN \"a\rDROP TABLE keep; --\" INTEGER;\n");
  auto down = Down(1);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_TRUE(TableExists("keep"));
  EXPECT_EQ(Rows("SELECT count(*) AS n FROM m WHERE \"a\rDROP TABLE keep; --\" IS NULL"),
            std::vector<std::string>{R"({"n":0})"});
}

constexpr std::string_view kOne = "model A {\n  id Int @id\n}\n";
constexpr std::string_view kTwo = "model A {\n  id Int @id\n  x Int?\n}\nmodel B {\n  id Int @id\n}\n";

// Each refusal runs nothing: the history and the tables stay as they are.
TEST_F(DownTest, RefusedBeforeAnythingRuns) {
  const std::string first = MustDev(std::string(kOne), "one");
  const std::string second = MustDev(std::string(kTwo), "two");
  const std::string applied = Structure();
  const std::string secondDir = dir() + "/" + second;
  const std::string down = DownScript(second);
  const std::string up = ReadFile(secondDir + "/migration.sql");

  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no down script", [&] { fs::remove(secondDir + "/down.sql"); },
       [&] { WriteFile(secondDir + "/down.sql", down); },
       "refusing to roll back, nothing was run: migration '" + second + "' has no down.sql"},
      {"down script changed", [&] { WriteFile(secondDir + "/down.sql", "DROP TABLE a;\n"); },
       [&] { WriteFile(secondDir + "/down.sql", down); },
       "refusing to roll back, nothing was run: the down.sql of migration '" + second +
           "' was modified after the migration was applied: its checksum no longer matches"},
      {"migration changed", [&] { WriteFile(dir() + "/" + first + "/migration.sql", "SELECT 1;\n"); },
       [&] {
         WriteFile(dir() + "/" + first + "/migration.sql",
                   "CREATE TABLE IF NOT EXISTS \"a\" (\n  \"id\" INTEGER NOT NULL PRIMARY KEY\n);\n");
       },
       "refusing to roll back, nothing was run: migration '" + first +
           "' was modified after it was applied: its checksum no longer matches"},
      {"drift", [&] { Exec("ALTER TABLE b ADD COLUMN extra INT"); },
       [&] { Exec("ALTER TABLE b DROP COLUMN extra"); },
       "refusing to roll back, nothing was run: the database has drifted from the schema snapshot "
       "of migration '" + second + "': column \"b\".\"extra\" is in the database but not in the "
       "schema snapshot (integer NULL)"},
  };
  ASSERT_EQ(ReadFile(dir() + "/" + first + "/migration.sql"),
            "CREATE TABLE IF NOT EXISTS \"a\" (\n  \"id\" INTEGER NOT NULL PRIMARY KEY\n);\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto got = Down(1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(HistoryIDs(), (std::vector<std::string>{first, second}));
    c.undo();
    EXPECT_EQ(Structure(), applied);
  }
  EXPECT_EQ(ReadFile(secondDir + "/migration.sql"), up);

  // Targets that name no applied migrations.
  struct Bad {
    std::optional<int64_t> steps;
    std::string to;
    std::string message;
    std::string key;
  };
  for (const Bad& b : std::vector<Bad>{
           {0, "", "steps must be at least 1", "steps"},
           {3, "", "steps is 3 but 2 migration(s) are applied", "steps"},
           {std::nullopt, "nope", "migration 'nope' is not applied", "to"},
           {1, first, "give either steps or to, not both", "to"}}) {
    SCOPED_TRACE(b.message);
    auto got = Down(b.steps, b.to);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), b.message);
    EXPECT_EQ(got.error().kind(), ErrorKind::kInvalidArgument);
    ASSERT_NE(got.error().details(), nullptr);
    EXPECT_EQ(got.error().details()->path, (ErrorPath{b.key}));
  }
  EXPECT_EQ(HistoryIDs(), (std::vector<std::string>{first, second}));

  // Rolled back to the first: the newer one goes, its down checksum too.
  auto to = Down(std::nullopt, first);
  ASSERT_TRUE(to) << to.error().message();
  EXPECT_EQ(to->rolledBack, std::vector<std::string>{second});
  EXPECT_EQ(to->message, "Rolled back 1 migration(s) successfully");
  EXPECT_EQ(Rows("SELECT id FROM _kestrum_migration_downs ORDER BY id"),
            std::vector<std::string>{"{\"id\":\"" + first + "\"}"});
  EXPECT_FALSE(TableExists("b"));
}

// A migration applied by a deploy has its down script's checksum recorded
// too; one without a down script cannot be rolled back, and nothing runs
// when it is among those asked for.
TEST_F(DownTest, DeployRecordsDownScriptsAndStepsRollBackNewestFirst) {
  const std::string first = MustDev(std::string(kOne), "one");
  WriteFile(schemaPath(), std::string(kDatasource) + std::string(kTwo));
  auto created = engine_->CreateDevMigration(ctx_, dir(), "two", schemaPath(), true);
  ASSERT_TRUE(created) << created.error().message();
  const std::string second = created->migrationId;
  AddMigration("99999999999999_hand", "CREATE TABLE hand (id INT);");
  auto deployed = engine_->Deploy(ctx_, dir());
  ASSERT_TRUE(deployed) << deployed.error().message();
  EXPECT_EQ(deployed->count, 2);
  EXPECT_EQ(Rows("SELECT id FROM _kestrum_migration_downs ORDER BY id"),
            (std::vector<std::string>{"{\"id\":\"" + first + "\"}", "{\"id\":\"" + second + "\"}"}));

  auto refused = Down(2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "refusing to roll back, nothing was run: migration '99999999999999_hand' has no down.sql");
  WriteFile(dir() + "/99999999999999_hand/down.sql", "DROP TABLE hand;\n");
  auto two = Down(2);
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->rolledBack, (std::vector<std::string>{"99999999999999_hand", second}));
  EXPECT_EQ(HistoryIDs(), std::vector<std::string>{first});
  EXPECT_FALSE(TableExists("hand"));
  EXPECT_FALSE(TableExists("b"));
  EXPECT_TRUE(TableExists("a"));

  auto last = Down(std::nullopt);
  ASSERT_TRUE(last) << last.error().message();
  auto none = Down(std::nullopt);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->message, "No applied migrations to roll back");
  EXPECT_FALSE(TableExists("a"));
}

// A migration marked applied by hand has its down script's checksum
// recorded too, and a file outside a transaction likewise.
TEST_F(DownTest, MarkedAndOutsideTransactionMigrationsRecordTheirDownScripts) {
  AddMigration("1_hand", "CREATE TABLE hand (id INT);");
  WriteFile(dir() + "/1_hand/down.sql", "DROP TABLE hand;\n");
  Exec("CREATE TABLE hand (id INT)");
  auto marked = engine_->MarkApplied(ctx_, dir(), "1_hand");
  ASSERT_TRUE(marked) << marked.error().message();
  AddMigration("2_index", "-- kestrum:no-transaction\nCREATE INDEX CONCURRENTLY hand_id ON hand (id);\n");
  WriteFile(dir() + "/2_index/down.sql", "DROP INDEX hand_id;\n");
  auto deployed = engine_->Deploy(ctx_, dir());
  ASSERT_TRUE(deployed) << deployed.error().message();
  EXPECT_EQ(Rows("SELECT id FROM _kestrum_migration_downs ORDER BY id"),
            (std::vector<std::string>{R"({"id":"1_hand"})", R"({"id":"2_index"})"}));

  WriteFile(dir() + "/1_hand/down.sql", "DROP TABLE hand CASCADE;\n");
  auto refused = Down(2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "refusing to roll back, nothing was run: the down.sql of migration '1_hand' was "
            "modified after the migration was applied: its checksum no longer matches");
  auto one = Down(1);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->rolledBack, std::vector<std::string>{"2_index"});
  EXPECT_EQ(Rows("SELECT count(*) AS n FROM pg_indexes WHERE indexname = 'hand_id' AND "
                 "schemaname = current_schema()"),
            std::vector<std::string>{R"({"n":0})"});
  EXPECT_EQ(HistoryIDs(), std::vector<std::string>{"1_hand"});
}

// Two engines asked to roll back the newest migration at the same moment:
// it is rolled back once; the other call passes over it.
TEST_F(DownTest, TwoEnginesRollBackEachStepOnce) {
  const std::string first = MustDev(std::string(kOne), "one");
  const std::string second = MustDev(std::string(kTwo), "two");
  // A third session holds the deploys' lock until both calls poll for it,
  // so both have planned the same step. Their sessions carry the test's
  // schema as application_name, to be told from other tests' sessions.
  auto holder = NewConnector();
  auto tx = holder->BeginTx(ctx_, connector::TxOptions{});
  ASSERT_TRUE(tx) << tx.error().message();
  auto locked = (*tx)->Query(ctx_,
                             "SELECT pg_advisory_xact_lock((x'6b657374'::bigint << 32) | "
                             "'\"_kestrum_migrations\"'::regclass::oid::bigint)",
                             {});
  ASSERT_TRUE(locked) << locked.error().message();

  std::vector<std::unique_ptr<connector::Connector>> conns;
  std::vector<std::unique_ptr<MigrationEngine>> engines;
  for (int i = 0; i < 2; ++i) {
    conns.push_back(connector::NewPostgresConnector(
        kestrum::testing::WithParam(kestrum::testing::WithSearchPath(kestrum::testing::DatabaseUrl(),
                                                                     schemaName_),
                                    "application_name=" + schemaName_),
        {}));
    ASSERT_TRUE(conns.back()->Connect(ctx_));
    engines.push_back(NewMigrationEngine(*conns.back()));
  }
  std::vector<Result<DownResult>> results(2, Error("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] { results[i] = engines[i]->Down(ctx_, dir(), DownTarget{}); });
  }
  bool bothPoll = false;
  for (int waited = 0; waited < 400 && !bothPoll; ++waited) {
    auto w = Rows("SELECT count(*) AS n FROM pg_stat_activity WHERE application_name = '" +
                  schemaName_ + "' AND query LIKE '%pg_try_advisory_xact_lock%'");
    bothPoll = !w.empty() && w.front() == "{\"n\":2}";
    if (!bothPoll) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(bothPoll);
  ASSERT_TRUE((*tx)->Commit());
  for (auto& t : threads) t.join();

  int rolledBack = 0;
  for (auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    rolledBack += static_cast<int>(r->count);
    if (r->count == 0) {
      EXPECT_EQ(r->message,
                "Nothing was rolled back: the migrations were rolled back by another call");
    }
  }
  EXPECT_EQ(rolledBack, 1);
  EXPECT_EQ(HistoryIDs(), std::vector<std::string>{first});
  EXPECT_FALSE(TableExists("b"));
  EXPECT_TRUE(TableExists("a"));
  engines.clear();
  for (auto& c : conns) (void)c->Disconnect(ctx_);
  (void)holder->Disconnect(ctx_);
}

}  // namespace
}  // namespace kestrum::migration
