// Deploy against a real server: name order, one transaction per migration,
// the history table, and concurrent deploys of one directory.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db_fixture.h"

namespace kestrum::migration {
namespace {

using testing::ReadFile;
using testing::WriteFile;

using DeployTest = testing::MigrationDBTest;

// Three directories without migrations are tried in turn: a path that does not exist, the empty
// path, and the test's temporary directory before anything is written to it. Each counts as
// success with nothing applied, not as an error.
TEST_F(DeployTest, NothingToDeployStillCreatesTheHistoryTable) {
  for (const std::string& d : {tmp_ / "absent", std::string(), tmp_.path()}) {
    auto got = engine_->Deploy(ctx_, d);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->applied.empty());
    EXPECT_EQ(got->count, 0);
    EXPECT_EQ(got->message, "No migration files found");
  }
  // A subdirectory without a migration.sql is not a migration, so the deploy reports the same
  // message as for an empty directory instead of failing on 1_no_script.
  WriteFile(dir() + "/1_no_script/notes.txt", "x");
  auto got = engine_->Deploy(ctx_, dir());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->message, "No migration files found");
  // The table check comes before HistoryIDs, whose query would itself fail if the deploys had
  // returned without creating the history table.
  EXPECT_TRUE(TableExists("_kestrum_migrations"));
  EXPECT_TRUE(HistoryIDs().empty());
}

// Names are compared as text: digits sort before letters, so "init" comes after both timestamped
// ids even though it was added without a number. The second script depends on the table of the
// first, so a wrong order would fail the deploy as well.
TEST_F(DeployTest, AppliesPendingInNameOrderAndRecordsEach) {
  AddMigration("20250101000000_create", "CREATE TABLE item (id INT PRIMARY KEY);\n");
  // The blanks around the statements are deliberate: the stored script is compared with these
  // exact bytes below, so trimming before recording would show.
  AddMigration("20250102000000_seed",
               "  INSERT INTO item VALUES (1);\nINSERT INTO item VALUES (2);  \n\n");
  AddMigration("init", "CREATE TABLE other (id INT);");
  auto got = engine_->Deploy(ctx_, dir());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->applied, (std::vector<std::string>{"20250101000000_create",
                                                    "20250102000000_seed", "init"}));
  EXPECT_EQ(got->count, 3);
  EXPECT_EQ(got->message, "Applied 3 migration(s) successfully");
  EXPECT_EQ(Rows("SELECT id FROM item ORDER BY id"),
            (std::vector<std::string>{R"({"id":1})", R"({"id":2})"}));
  // Names come from the ids; the script is kept byte for byte.
  EXPECT_EQ(Rows("SELECT id, name FROM _kestrum_migrations ORDER BY id"),
            (std::vector<std::string>{R"({"id":"20250101000000_create","name":"create"})",
                                      R"({"id":"20250102000000_seed","name":"seed"})",
                                      R"({"id":"init","name":"init"})"}));
  auto content = conn_->Query(
      ctx_, "SELECT sql_content FROM _kestrum_migrations WHERE id = '20250102000000_seed'", {});
  ASSERT_TRUE(content);
  EXPECT_EQ(content->rows[0].as_object().at("sql_content").as_string(),
            "  INSERT INTO item VALUES (1);\nINSERT INTO item VALUES (2);  \n\n");

  // A recorded script that changed is refused, and nothing runs.
  AddMigration("20250102000000_seed", "INSERT INTO item VALUES (3);");
  // The edited script keeps its id, so its history row is found but the checksum differs. The
  // refusal covers the whole deploy, and the row count at the end of the test confirms that the
  // value 3 was never inserted.
  auto changed = engine_->Deploy(ctx_, dir());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            "refusing to deploy: migration '20250102000000_seed' was modified after it was "
            "applied: its checksum no longer matches");

  // Everything recorded: nothing runs again.
  AddMigration("20250102000000_seed",
               "  INSERT INTO item VALUES (1);\nINSERT INTO item VALUES (2);  \n\n");
  // Restoring the exact bytes is enough to lift the refusal, because the check compares content
  // and not file times.
  auto again = engine_->Deploy(ctx_, dir());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->applied.empty());
  EXPECT_EQ(again->count, 0);
  EXPECT_EQ(again->message, "Database is already up to date");
  // The count stays at 2: a rerun of the seed script would have made it 4, and the refused edit
  // would have made it 3.
  EXPECT_EQ(Rows("SELECT count(*) AS n FROM item"), std::vector<std::string>{R"({"n":2})"});
}

// Every migration commits on its own, so a failure keeps those before it and leaves the failing
// one and those after it pending.
TEST_F(DeployTest, SecondOfThreeFailsAndTheNextDeployResumesThere) {
  AddMigration("1_a", "CREATE TABLE a (id INT);");
  // The valid CREATE TABLE stands before the failing INSERT so that there is something to roll
  // back: table b exists inside the transaction until the second statement fails.
  AddMigration("2_b", "CREATE TABLE b (id INT);\nINSERT INTO missing VALUES (1);");
  AddMigration("3_c", "CREATE TABLE c (id INT);");
  auto got = engine_->Deploy(ctx_, dir());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "failed to apply migration '2_b': ERROR: relation \"missing\" does not exist (SQLSTATE "
            "42P01)");
  EXPECT_EQ(HistoryIDs(), std::vector<std::string>{"1_a"});
  EXPECT_TRUE(TableExists("a"));
  // The failing script is rolled back as a whole, and the third never ran.
  EXPECT_FALSE(TableExists("b"));
  EXPECT_FALSE(TableExists("c"));

  // Changing 2_b is allowed here, unlike a recorded script, because its failure left no history
  // row whose checksum could disagree. The next deploy therefore starts at 2_b and skips 1_a.
  AddMigration("2_b", "CREATE TABLE b (id INT);");
  auto fixed = engine_->Deploy(ctx_, dir());
  ASSERT_TRUE(fixed) << fixed.error().message();
  EXPECT_EQ(fixed->applied, (std::vector<std::string>{"2_b", "3_c"}));
  EXPECT_EQ(fixed->message, "Applied 2 migration(s) successfully");
  EXPECT_EQ(HistoryIDs(), (std::vector<std::string>{"1_a", "2_b", "3_c"}));
}

// A script of nothing but whitespace counts as a migration file, so the message is "already up to
// date" and not "No migration files found", yet it is neither applied nor recorded.
TEST_F(DeployTest, BlankScriptStaysPendingAndIsNeverRecorded) {
  AddMigration("1_blank", " \n\t\r\n");
  // The second pass shows that the first left no state behind that would change the answer.
  for (int i = 0; i < 2; ++i) {
    auto got = engine_->Deploy(ctx_, dir());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->count, 0);
    EXPECT_EQ(got->message, "Database is already up to date");
  }
  EXPECT_TRUE(HistoryIDs().empty());

  AddMigration("2_real", "CREATE TABLE t (id INT);");
  auto got = engine_->Deploy(ctx_, dir());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->applied, std::vector<std::string>{"2_real"});
  // Content written into the blank one later is applied then.
  AddMigration("1_blank", "CREATE TABLE late (id INT);");
  // 1_blank sorts before 2_real, which is already recorded. It is applied all the same, so pending
  // means "has no history row" and not "comes after the last applied id".
  auto later = engine_->Deploy(ctx_, dir());
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->applied, std::vector<std::string>{"1_blank"});
}

TEST_F(DeployTest, HistoryRowsWithoutDirectoriesRefuseTheDeploy) {
  // The table must exist before the row is inserted by hand, since no deploy has run yet in this
  // schema.
  ASSERT_TRUE(engine_->EnsureMigrationsTable(ctx_));
  Exec("INSERT INTO _kestrum_migrations (id, name, sql_content) VALUES ('0_gone', 'gone', '')");
  AddMigration("1_a", "CREATE TABLE a (id INT);");
  auto got = engine_->Deploy(ctx_, dir());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "refusing to deploy: migration '0_gone' was applied but is missing from '" + dir() + "'");
  // 1_a is a valid pending script, so its missing table shows that the history is compared with
  // the directory before any script runs.
  EXPECT_FALSE(TableExists("a"));
  // The applied ids come from the history table alone, so 0_gone is still listed although it has
  // no directory.
  auto applied = engine_->GetAppliedMigrations(ctx_);
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, std::vector<std::string>{"0_gone"});
}

TEST_F(DeployTest, ScriptWithNulByteIsRefusedNotTruncated) {
  // The explicit length of 38 keeps the whole text: 24 characters up to the first semicolon, the
  // NUL, and 13 for the DROP. Without it the string would end at the NUL and the test would deploy
  // a valid script.
  AddMigration("1_nul", std::string("CREATE TABLE a (id INT);\0DROP TABLE a;", 38));
  auto got = engine_->Deploy(ctx_, dir());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "failed to apply migration '1_nul': the script holds a NUL byte, which cannot be sent "
            "to the server");
  // Cut at the NUL, the script would have been a complete CREATE TABLE, so the absence of table a
  // shows that the part before the NUL was not sent on its own.
  EXPECT_FALSE(TableExists("a"));
  EXPECT_TRUE(HistoryIDs().empty());
}

// A script that would end the deploy's transaction is refused before any
// of it runs: nothing recorded, nothing changed, and once the file is fixed
// the next deploy applies it.
TEST_F(DeployTest, ScriptThatControlsTransactionsIsRefusedBeforeRunning) {
  const std::string why =
      "; the deploy runs each migration in a transaction of its own, so the file must not begin, "
      "commit or roll back transactions (SAVEPOINT, RELEASE and ROLLBACK TO are allowed)";
  const struct {
    const char* id;
    const char* script;
    const char* found;
  } cases[] = {
      {"1_commit", "CREATE TABLE a (id INT);\nCOMMIT;\nCREATE TABLE b (id INT);\n",
       "COMMIT at line 2"},
      {"2_rollback", "CREATE TABLE a (id INT);\nINSERT INTO a VALUES (1);\nROLLBACK;",
       "ROLLBACK at line 3"},
      {"3_wrapped", "BEGIN;\nCREATE TABLE a (id INT);\nCREATE TABLE b (id INT);\nCOMMIT;\n",
       "BEGIN at line 1"},
  };
  // Ids of the cases already fixed and deployed. The cases share one schema and directory, so
  // after a refusal the history must equal this list, not be empty.
  std::vector<std::string> recorded;
  for (const auto& c : cases) {
    AddMigration(c.id, c.script);
    auto got = engine_->Deploy(ctx_, dir());
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error().message(),
              "failed to apply migration '" + std::string(c.id) + "': the script holds " +
                  c.found + why);
    EXPECT_EQ(HistoryIDs(), recorded) << c.id;
    EXPECT_FALSE(TableExists("a")) << c.id;
    EXPECT_FALSE(TableExists("b")) << c.id;

    // The replacement uses each of the savepoint statements the message allows. Table a is created
    // before the savepoint and survives, while b is created after it and is undone by ROLLBACK TO,
    // which the checks on both tables confirm.
    AddMigration(c.id, "CREATE TABLE a (id INT);\nSAVEPOINT s;\nCREATE TABLE b (id INT);\n"
                       "ROLLBACK TO SAVEPOINT s;\nRELEASE SAVEPOINT s;\n");
    auto fixed = engine_->Deploy(ctx_, dir());
    ASSERT_TRUE(fixed) << c.id << ": " << fixed.error().message();
    EXPECT_EQ(fixed->applied, std::vector<std::string>{c.id});
    recorded.push_back(c.id);
    EXPECT_EQ(HistoryIDs(), recorded);
    EXPECT_TRUE(TableExists("a")) << c.id;
    EXPECT_FALSE(TableExists("b")) << c.id;
    // The next case asserts that table a is absent and then creates it again, so it has to go. The
    // history row stays, and later deploys still accept it because the file on disk is unchanged.
    Exec("DROP TABLE a");
  }
}

// A script that ends the transaction through a route the scan cannot see
// (here a word BEGIN in a function's head, which the scan takes for the
// start of a body) is caught once it ran and is not recorded.
TEST_F(DeployTest, ScriptThatEndedTheTransactionIsNotRecorded) {
  // The COMMIT on the third line really ends the transaction, and the CREATE TABLE after it runs
  // outside. The error therefore warns that statements may have been committed, and no claim is
  // made here about after_end.
  AddMigration("1_slips",
               "CREATE FUNCTION f() RETURNS int AS 'SELECT 1' LANGUAGE sql\n"
               "  SET search_path = begin;\nCOMMIT;\nCREATE TABLE after_end (id INT);\n");
  auto got = engine_->Deploy(ctx_, dir());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "failed to apply migration '1_slips': the script ended the transaction the deploy runs "
            "it in, so it was not recorded; statements it ran after that end may have been "
            "committed");
  EXPECT_TRUE(HistoryIDs().empty());

  // The replacement creates a table of a new name and does not touch f, which the COMMIT in the
  // first script may have left in the schema. Deploying through the same engine also shows that
  // its session still works after the failure.
  AddMigration("1_slips", "CREATE TABLE fixed (id INT);\n");
  auto fixed = engine_->Deploy(ctx_, dir());
  ASSERT_TRUE(fixed) << fixed.error().message();
  EXPECT_EQ(fixed->applied, std::vector<std::string>{"1_slips"});
  EXPECT_EQ(HistoryIDs(), std::vector<std::string>{"1_slips"});
  EXPECT_TRUE(TableExists("fixed"));
}

TEST_F(DeployTest, UnreadableScriptAndDirectoryErrors) {
  WriteFile(tmp_ / "file", "x");
  // A path that exists but is a regular file is an error, whereas an absent path is treated as
  // having no migrations.
  auto notDir = engine_->Deploy(ctx_, tmp_ / "file");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message(),
            "failed to read migrations directory: open " + (tmp_ / "file") + ": Not a directory");

  // Making migration.sql a directory gives a script that is found but cannot be read. Unlike
  // removed permissions, this fails for every user, including root.
  std::filesystem::create_directories(dir() + "/1_dir/migration.sql");
  auto unreadable = engine_->Deploy(ctx_, dir());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(),
            "failed to read migration '1_dir': read " + dir() + "/1_dir/migration.sql: Is a directory");
}

TEST_F(DeployTest, CancelledContextFailsBeforeAnything) {
  AddMigration("1_a", "CREATE TABLE a (id INT);");
  // A context of its own is cancelled, because ctx_ is still needed for the table check below and
  // for disconnecting in TearDown.
  Context cancelled;
  cancelled.Cancel();
  auto got = engine_->Deploy(cancelled, dir());
  ASSERT_FALSE(got);
  // The message names the history table step, so the cancelled call stopped there, before the
  // directory's scripts came into play.
  EXPECT_EQ(got.error().message(), "failed to ensure migrations table: context canceled");
  EXPECT_FALSE(TableExists("a"));
}

// Several deploys of one directory at once: every script has a side effect
// that is not idempotent (a row in a table without keys), so running one
// twice would show.
TEST_F(DeployTest, ConcurrentDeploysApplyEachMigrationExactlyOnce) {
  Exec("CREATE TABLE runs (migration TEXT)");
  constexpr int kMigrations = 12;
  constexpr int kDeployers = 4;
  std::vector<std::string> ids;
  for (int i = 0; i < kMigrations; ++i) {
    char id[32];
    // Zero padding makes text order equal to numeric order: "02_step" sorts before "10_step",
    // while "2_step" would sort after it. The comparisons with the ordered queries below rely on
    // ids being sorted.
    std::snprintf(id, sizeof id, "%02d_step", i);
    ids.push_back(id);
    // The short sleep holds each migration's transaction open, which makes it likely that the
    // deployers overlap.
    AddMigration(id, "INSERT INTO runs VALUES ('" + std::string(id) +
                         "');\nSELECT pg_sleep(0.01);");
  }
  std::vector<std::unique_ptr<MigrationEngine>> engines;
  for (int i = 0; i < kDeployers; ++i) {
    // Each deployer gets a connector of its own, as separate processes would have. The engine
    // refers to the object behind the pointer, so growth of extra_ does not invalidate it, and
    // TearDown disconnects it.
    extra_.push_back(NewConnector());
    engines.push_back(NewMigrationEngine(*extra_.back()));
  }
  // The vector has its full size before the threads start, so each thread assigns one element of
  // its own and nothing is reallocated. "not run" would show up in the assertion if a slot were
  // never filled.
  std::vector<Result<DeployResult>> results(kDeployers, Error("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kDeployers; ++i) {
    // The index is captured by value, since the loop changes i while the threads are already
    // running.
    threads.emplace_back([&, i] { results[i] = engines[i]->Deploy(ctx_, dir()); });
  }
  for (auto& t : threads) t.join();

  // A multiset keeps duplicates, so a migration claimed by two deployers makes the comparison
  // fail; a plain set would hide it. How the work is split between the calls is left open.
  std::multiset<std::string> appliedByCalls;
  for (auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->count, static_cast<int64_t>(r->applied.size()));
    appliedByCalls.insert(r->applied.begin(), r->applied.end());
  }
  EXPECT_EQ(appliedByCalls, std::multiset<std::string>(ids.begin(), ids.end()));
  EXPECT_EQ(HistoryIDs(), ids);
  std::vector<std::string> runs;
  for (const auto& id : ids) runs.push_back(R"({"migration":")" + id + R"("})");
  EXPECT_EQ(Rows("SELECT migration FROM runs ORDER BY migration"), runs);
}

// In PostgreSQL, sessions creating the same table at once can get a duplicate error even with IF
// NOT EXISTS, so the test demands success from all three deployers. The race depends on timing,
// hence several rounds.
TEST_F(DeployTest, ConcurrentFirstDeploysBothCreateTheHistoryTable) {
  AddMigration("1_a", "CREATE TABLE a (id INT);");
  for (int round = 0; round < 5; ++round) {
    // Both tables are dropped so that each round is a first deploy again: without the history the
    // migration is pending, and without table a its CREATE can succeed.
    Exec("DROP TABLE IF EXISTS _kestrum_migrations");
    Exec("DROP TABLE IF EXISTS a");
    std::vector<std::unique_ptr<MigrationEngine>> engines;
    std::vector<std::unique_ptr<connector::Connector>> conns;
    for (int i = 0; i < 3; ++i) {
      conns.push_back(NewConnector());
      engines.push_back(NewMigrationEngine(*conns.back()));
    }
    std::vector<Result<DeployResult>> results(3, Error("not run"));
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] { results[i] = engines[i]->Deploy(ctx_, dir()); });
    }
    for (auto& t : threads) t.join();
    int applied = 0;
    for (auto& r : results) {
      ASSERT_TRUE(r) << r.error().message();
      applied += static_cast<int>(r->count);
    }
    // Exactly one deployer applies 1_a and the other two report 0, whichever wins.
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(HistoryIDs(), std::vector<std::string>{"1_a"});
    // The engines were built on references to the connectors, so they go first, in the same order
    // as in TearDown. Disconnecting here keeps sessions from piling up over the rounds.
    engines.clear();
    for (auto& c : conns) (void)c->Disconnect(ctx_);
  }
}

}  // namespace
}  // namespace kestrum::migration
