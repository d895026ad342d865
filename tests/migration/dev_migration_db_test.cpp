// Development migrations against a real server: the files, the history row
// and the database after each kind of schema change, and what a failure
// leaves behind.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "migration/dev_migration.h"
#include "migration/migration_name.h"
#include "migration/migration_sql.h"
#include "query/builder/builder.h"
#include "schema_fixture.h"

namespace kestrum::migration {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// The tests derive their later schemas from this text with ReplaceOnce, which matches literally
// and changes the first occurrence, so the spacing and line ends here must agree with the strings
// they search for.
constexpr std::string_view kInitialSchema = R"(datasource db {
  provider = "postgresql"
  url      = env("DATABASE_URL")
}

// Declared before the model it refers to.
model Post {
  id       Int     @id @default(autoincrement())
  title    String
  body     String?
  author   User    @relation(fields: [authorId], references: [id])
  authorId Int
}

model User {
  id    Int    @id @default(autoincrement())
  email String @unique
  name  String?
  posts Post[]
}

enum Role {
  USER
  ADMIN
}
)";

// Whether `id` is 14 digits, "_" and `suffix`.
bool IsMigrationID(const std::string& id, const std::string& suffix) {
  // The 14 digits and the underscore make 15 characters, so an id ending in "clash" has 20. The
  // size is compared first because id[14] and substr(15) need a string at least that long.
  if (id.size() != 15 + suffix.size() || id[14] != '_' || id.substr(15) != suffix) return false;
  for (int i = 0; i < 14; ++i) {
    if (id[i] < '0' || id[i] > '9') return false;
  }
  return true;
}

class DevMigrationTest : public testing::MigrationDBTest {
 protected:
  // Set before SetUp and before any path is built, so dir() and schemaPath() both lie below
  // "project/" in the temporary directory.
  DevMigrationTest() { project_ = "project/"; }

  // Applies a schema that must succeed and returns its script.
  std::string MustDev(const std::string& schemaText, const std::string& name) {
    auto got = Dev(schemaText, name);
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    // EXPECT_TRUE does not leave the method, so a failed result has to be turned away before it is
    // read. The empty script returned then also fails the caller's comparison.
    if (!got) return {};
    EXPECT_EQ(got->message, "Migration '" + got->migrationId + "' created and applied successfully");
    return got->sql;
  }
};

using testing::ReplaceOnce;

TEST_F(DevMigrationTest, FirstMigrationCreatesTheWholeSchema) {
  // The name is given with outer blanks, a capital and an inner space to show how it is
  // normalized: it becomes "init_project" in the id and in the history row.
  auto got = Dev(std::string(kInitialSchema), "  Init Project ");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(IsMigrationID(got->migrationId, "init_project")) << got->migrationId;
  EXPECT_EQ(got->message,
            "Migration '" + got->migrationId + "' created and applied successfully");
  EXPECT_EQ(got->filePath, dir() + "/" + got->migrationId + "/migration.sql");

  schema::Schema expected = testing::ParseResolved(kInitialSchema);
  // With no earlier snapshot the script is the full one, equal to what the builder makes from the
  // same schema parsed separately.
  EXPECT_EQ(got->sql, buildFullSchemaSQL(expected, "postgresql"));
  // The referenced table is created first.
  EXPECT_LT(got->sql.find("CREATE TABLE IF NOT EXISTS \"user\""),
            got->sql.find("CREATE TABLE IF NOT EXISTS \"post\""));

  EXPECT_EQ(MigrationDirNames(), std::vector<std::string>{got->migrationId});
  const std::string migDir = dir() + "/" + got->migrationId;
  EXPECT_EQ(ReadFile(migDir + "/migration.sql"), got->sql);
  EXPECT_EQ(ReadFile(migDir + "/schema.kestrum"), kInitialSchema);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(migDir)) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"down.sql", "migration.sql", "schema.kestrum"}));

  // The server compares the stored script with the expected one, which is escaped to fit into a
  // string literal, so the row read back stays short.
  EXPECT_EQ(Rows("SELECT id, name, sql_content = '" + builder::EscapeStringLiteral(got->sql) +
                 "' AS same FROM _kestrum_migrations"),
            std::vector<std::string>{R"({"id":")" + got->migrationId +
                                     R"(","name":"init_project","same":true})"});
  EXPECT_EQ(Columns("user"), (std::vector<std::string>{"id integer NO", "email text NO",
                                                       "name text YES"}));
  // The field authorId becomes the column author_id, while the relation fields author and posts
  // get no column.
  EXPECT_EQ(Columns("post"), (std::vector<std::string>{"id integer NO", "title text NO",
                                                       "body text YES", "author_id integer NO"}));
  // The type is looked up in this test's schema alone, since tests running in parallel may have a
  // type of the same name in theirs.
  EXPECT_EQ(Rows("SELECT typname FROM pg_type WHERE typname = 'role' "
                 "AND typnamespace = current_schema()::regnamespace"),
            std::vector<std::string>{R"({"typname":"role"})"});

  // The same schema again: nothing to do, nothing written.
  auto same = engine_->CreateDevMigration(ctx_, dir(), "again", schemaPath());
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->message, "No schema changes detected");
  EXPECT_EQ(same->migrationId, "");
  EXPECT_EQ(same->sql, "");
  EXPECT_EQ(same->filePath, "");
  // The directory list and the history are compared as well as the message, so an empty migration
  // would not go unnoticed.
  EXPECT_EQ(MigrationDirNames(), std::vector<std::string>{got->migrationId});
  EXPECT_EQ(HistoryIDs(), std::vector<std::string>{got->migrationId});

  // A deploy of the same directory finds it applied.
  auto deployed = engine_->Deploy(ctx_, dir());
  ASSERT_TRUE(deployed) << deployed.error().message();
  EXPECT_EQ(deployed->message, "Database is already up to date");
}

TEST_F(DevMigrationTest, EachKindOfChangeIsAppliedInTurn) {
  std::string s(kInitialSchema);
  MustDev(s, "init");
  // This row stays through the later steps, so the changes to the user table are made on a table
  // with data.
  Exec("INSERT INTO \"user\" (email) VALUES ('a@x')");

  // Each step edits the text left by the one before, so each expected script holds only the
  // difference from the last migration's snapshot.
  s = ReplaceOnce(s, "  name  String?\n", "  name  String?\n  age   Int?\n");
  EXPECT_EQ(MustDev(s, "add age"), "ALTER TABLE \"user\" ADD COLUMN \"age\" INTEGER;\n");

  s = ReplaceOnce(s, "  body     String?\n", "");
  EXPECT_EQ(MustDev(s, "drop body"), "ALTER TABLE \"post\" DROP COLUMN IF EXISTS \"body\";\n");

  // The row was inserted without a name, and SET NOT NULL would fail on its NULL, so it is filled
  // in first.
  Exec("UPDATE \"user\" SET name = 'A'");
  s = ReplaceOnce(s, "  name  String?\n", "  name  String\n");
  EXPECT_EQ(MustDev(s, "name required"),
            "ALTER TABLE \"user\" ALTER COLUMN \"name\" SET NOT NULL;\n");

  s = ReplaceOnce(s, "  age   Int?\n", "  age   BigInt?\n");
  EXPECT_EQ(MustDev(s, "age bigint"), "ALTER TABLE \"user\" ALTER COLUMN \"age\" TYPE BIGINT;\n");

  s += "\nenum Mood {\n  HAPPY\n  SAD @map(\"sad\")\n}\n";
  // The value SAD is stored under its mapped name 'sad'. PostgreSQL has no IF NOT EXISTS for
  // CREATE TYPE, so the block swallows the duplicate_object error instead.
  EXPECT_EQ(MustDev(s, "mood"),
            "DO $$ BEGIN\n  CREATE TYPE \"mood\" AS ENUM ('HAPPY', 'sad');\nEXCEPTION\n  WHEN "
            "duplicate_object THEN null;\nEND $$;\n");

  // The relation needs a field on both sides, but only the new model yields SQL: the list field on
  // User has no column.
  s = ReplaceOnce(s, "  posts Post[]\n", "  posts Post[]\n  comments Comment[]\n");
  s += "\nmodel Comment {\n  id     Int    @id @default(autoincrement())\n  text   String\n"
       "  user   User   @relation(fields: [userId], references: [id])\n  userId Int\n"
       "  mood   Mood   @default(HAPPY)\n}\n";
  EXPECT_EQ(MustDev(s, "comments"),
            "CREATE TABLE IF NOT EXISTS \"comment\" (\n  \"id\" SERIAL PRIMARY KEY,\n  \"text\" "
            "TEXT NOT NULL,\n  \"user_id\" INTEGER NOT NULL,\n  \"mood\" TEXT NOT NULL DEFAULT 'HAPPY',\n"
            "  FOREIGN KEY (\"user_id\") REFERENCES \"user\" (\"id\")\n);\n");

  EXPECT_EQ(Columns("user"), (std::vector<std::string>{"id integer NO", "email text NO",
                                                       "name text NO", "age bigint YES"}));
  EXPECT_EQ(Columns("post"), (std::vector<std::string>{"id integer NO", "title text NO",
                                                       "author_id integer NO"}));
  EXPECT_TRUE(TableExists("comment"));
  // Leaves mood out so that the column's default fills it; the single user row gives a single
  // comment.
  Exec("INSERT INTO comment (text, user_id) SELECT 'hi', id FROM \"user\"");
  EXPECT_EQ(Rows("SELECT mood FROM comment"), std::vector<std::string>{R"({"mood":"HAPPY"})"});

  // Seven migrations, in creation order by name, each recorded once.
  std::vector<std::string> names = MigrationDirNames();
  ASSERT_EQ(names.size(), 7u);
  EXPECT_EQ(HistoryIDs(), names);
  const std::vector<std::string> suffixes = {"init",          "add_age", "drop_body", "name_required",
                                             "age_bigint", "mood",    "comments"};
  // The suffixes are listed in creation order, not in alphabetical order, where add_age would
  // precede init. The leading digits must therefore differ and grow even when several migrations
  // are made within one second.
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(extractMigrationName(names[i]), suffixes[i]);

  // The directory deploys from scratch into another schema, giving the same
  // tables and the same history.
  const std::string copySchema = ExtraSchema("copy");
  // Ownership goes to extra_, so the connector outlives the local engine that uses it and TearDown
  // disconnects it.
  extra_.push_back(NewConnector(copySchema));
  auto copyEngine = NewMigrationEngine(*extra_.back());
  auto deployed = copyEngine->Deploy(ctx_, dir());
  ASSERT_TRUE(deployed) << deployed.error().message();
  EXPECT_EQ(deployed->applied, names);
  const std::string sameColumns =
      "SELECT table_name, column_name, data_type, is_nullable, column_default FROM "
      "information_schema.columns WHERE table_schema = '%s' ORDER BY table_name, ordinal_position";
  // Both schemas are read through conn_, whose search_path covers only this test's own schema. A
  // serial default of the copy therefore shows its sequence with the schema name in front, and
  // that prefix has to go before the two lists can be equal.
  auto columnsOf = [&](const std::string& schemaName) {
    std::string q = sameColumns;
    q.replace(q.find("%s"), 2, schemaName);
    auto rows = Rows(q);
    // Sequences outside the connection's search_path are qualified.
    const std::string qualifier = schemaName + ".";
    for (auto& r : rows) {
      // A row may hold the qualifier more than once. Each pass erases one occurrence and shortens
      // the text, so the loop ends.
      for (auto at = r.find(qualifier); at != std::string::npos; at = r.find(qualifier)) {
        r.erase(at, qualifier.size());
      }
    }
    return rows;
  };
  EXPECT_EQ(columnsOf(copySchema), columnsOf(schemaName_));
}

TEST_F(DevMigrationTest, FailingScriptLeavesNoDirectoryAndNoRow) {
  std::string s(kInitialSchema);
  // The lambda runs the first migration and hands back its directory name; at(0) throws, and so
  // fails the test, if none was made.
  const std::string first = [&] {
    MustDev(s, "init");
    return MigrationDirNames().at(0);
  }();
  // The failure below depends on this row: on an empty table the required column could be added.
  Exec("INSERT INTO \"user\" (email) VALUES ('a@x')");

  // A required column without default cannot be added to a table with rows.
  std::string bad = ReplaceOnce(s, "  name  String?\n", "  name  String?\n  age   Int\n");
  auto got = Dev(bad, "add age");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "failed to apply migration: ERROR: column \"age\" of relation \"user\" contains null "
            "values (SQLSTATE 23502)");
  EXPECT_EQ(MigrationDirNames(), std::vector<std::string>{first});
  EXPECT_EQ(HistoryIDs(), std::vector<std::string>{first});
  // The columns are still id, email and name, so the failed script left no trace in the table
  // either.
  EXPECT_EQ(Columns("user").size(), 3u);

  // Fixed, the same call goes through against the same snapshot.
  std::string good = ReplaceOnce(s, "  name  String?\n", "  name  String?\n  age   Int @default(0)\n");
  // The script is again the difference from the first migration, since the failed call left no
  // snapshot behind. The default of 0 gives the existing row a value.
  EXPECT_EQ(MustDev(good, "add age"),
            "ALTER TABLE \"user\" ADD COLUMN \"age\" INTEGER NOT NULL DEFAULT 0;\n");
  EXPECT_EQ(MigrationDirNames().size(), 2u);
}

TEST_F(DevMigrationTest, ListFieldsIndexesAndRelationOnlyChanges) {
  std::string s(kInitialSchema);
  MustDev(s, "init");
  const auto before = MigrationDirNames();
  // A list field is an array column.
  std::string withList =
      ReplaceOnce(s, "  name  String?\n", "  name  String?\n  tags  String[]\n  extra Int?\n");
  // Two new fields make one migration with two statements. The list column is NOT NULL without a
  // default, which works here because the table has no rows.
  EXPECT_EQ(MustDev(withList, "tags"),
            "ALTER TABLE \"user\" ADD COLUMN \"tags\" TEXT[] NOT NULL;\n\n"
            "ALTER TABLE \"user\" ADD COLUMN \"extra\" INTEGER;\n");
  EXPECT_EQ(MigrationDirNames().size(), before.size() + 1);
  EXPECT_EQ(Columns("user").size(), 5u);
  // The base moves on with the applied schema; otherwise the next text would also drop tags and
  // extra.
  s = withList;

  // An index is a change of its own.
  std::string withIndex = ReplaceOnce(s, "  posts Post[]\n", "  posts Post[]\n  @@index([name])\n");
  auto idx = Dev(withIndex, "index");
  ASSERT_TRUE(idx) << idx.error().message();
  EXPECT_NE(idx->message, "No schema changes detected");
  // The index name is built from the table and the column. The schema filter keeps indexes of
  // other tests' schemas out of the result.
  EXPECT_EQ(Rows("SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() AND "
                 "indexname = 'user_name_idx'"),
            std::vector<std::string>{R"({"indexname":"user_name_idx"})"});

  // A change that only adds a relation field without columns is none.
  std::string withRelation =
      ReplaceOnce(withIndex, "  posts Post[]\n", "  posts Post[]\n  more  Post[]\n");
  const auto withIndexDirs = MigrationDirNames();
  auto rel = Dev(withRelation, "relation");
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(rel->message, "No schema changes detected");
  EXPECT_EQ(MigrationDirNames(), withIndexDirs);
}

TEST_F(DevMigrationTest, DirectoryOfAnotherCallIsNeitherUsedNorRemoved) {
  // Directories for this second and the next few, as another call in the
  // same second under the same name would have made them; they hold no
  // script yet, so discovery passes over them.
  const std::time_t now = std::time(nullptr);
  // The engine picks its id from the clock a moment later, so five directories cover the second
  // before now up to three seconds after it.
  for (std::time_t t = now - 1; t <= now + 3; ++t) {
    WriteFile(dir() + "/" + makeMigrationID(t, "clash") + "/owner.txt", "someone else");
  }
  const auto before = MigrationDirNames();
  auto got = Dev(std::string(kInitialSchema), "clash");
  ASSERT_FALSE(got);
  const std::string msg = got.error().message();
  const std::string prefix = "failed to create migration directory: mkdir " + dir() + "/";
  const std::string suffix = ": File exists";
  ASSERT_EQ(msg.rfind(prefix, 0), 0u) << msg;
  // The message must be longer than both parts together, so that they cannot overlap and the
  // length computed for the id below cannot wrap around.
  ASSERT_GT(msg.size(), prefix.size() + suffix.size()) << msg;
  ASSERT_EQ(msg.substr(msg.size() - suffix.size()), suffix) << msg;
  // The test cannot know which second the engine used, so it cuts the id out of the message,
  // between the fixed prefix and suffix.
  const std::string id = msg.substr(prefix.size(), msg.size() - prefix.size() - suffix.size());
  EXPECT_TRUE(IsMigrationID(id, "clash")) << msg;
  // Cleaning up after the failure must not touch a directory the call did not create, so the other
  // owner's file is still there.
  EXPECT_EQ(ReadFile(dir() + "/" + id + "/owner.txt"), "someone else");
  EXPECT_EQ(MigrationDirNames(), before);
  // The query itself must succeed, so the history table exists by now although the call failed.
  EXPECT_TRUE(HistoryIDs().empty());
  EXPECT_FALSE(TableExists("user"));
}

TEST_F(DevMigrationTest, HandWrittenMigrationsWithoutSnapshotsBlockDevelopment) {
  // A script without a schema.kestrum beside it tells the engine nothing about the schema it led
  // to, so there is nothing to compare the new schema with.
  WriteFile(dir() + "/0001_manual/migration.sql", "CREATE TABLE manual (id INT);");
  auto got = Dev(std::string(kInitialSchema), "next");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "existing migrations were found in '" + dir() +
                "' but no schema snapshots are available; add 'schema.kestrum' to older "
                "migrations or create a new baseline");
  // The history table is set up before the snapshots are checked, so it remains after the error,
  // while no model table does.
  EXPECT_TRUE(TableExists("_kestrum_migrations"));
  EXPECT_FALSE(TableExists("user"));
}

TEST_F(DevMigrationTest, SnapshotOfTheNewestMigrationThatHasOneIsUsed) {
  WriteFile(dir() + "/1_base/migration.sql", "CREATE TABLE \"thing\" (\"id\" INTEGER);");
  WriteFile(dir() + "/1_base/schema.kestrum", "model Thing {\n  id Int @id\n}\n");
  // Newer than 1_base but without a snapshot, so the search has to pass over it to the older one.
  WriteFile(dir() + "/2_manual/migration.sql", "SELECT 1;");
  // The table is made by hand because the call does not run the older scripts: the CREATE TABLE of
  // 1_base would fail on the existing table, yet the call succeeds.
  Exec("CREATE TABLE \"thing\" (\"id\" INTEGER)");
  auto got = Dev("model Thing {\n  id Int @id\n  label String?\n}\n", "label");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->sql, "ALTER TABLE \"thing\" ADD COLUMN \"label\" TEXT;\n");

  WriteFile(dir() + "/9_broken/migration.sql", "SELECT 1;");
  // This directory now counts as the newest with a snapshot. Its text does not parse, and the call
  // fails and names the file instead of falling back to an older snapshot.
  WriteFile(dir() + "/9_broken/schema.kestrum", "model {");
  auto broken = Dev("model Thing {\n  id Int @id\n}\n", "x");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("failed to parse schema snapshot '" + dir() +
                                               "/9_broken/schema.kestrum': ",
                                           0),
            0u)
      << broken.error().message();
}

TEST_F(DevMigrationTest, SchemaFileErrors) {
  // An empty path reaches open as it is, hence the gap before the colon in the message.
  auto missing = engine_->CreateDevMigration(ctx_, dir(), "x", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to read schema: open : No such file or directory");
  // The closing brace is missing. Only the start of the message is compared, which leaves the
  // parser's own wording free.
  auto bad = Dev("model User {\n  id Int @id\n", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("schema parse error: ", 0), 0u) << bad.error().message();
  // The schema is read and parsed before anything is written, so neither failure creates the
  // migrations directory.
  EXPECT_FALSE(fs::exists(dir()));
}

}  // namespace
}  // namespace kestrum::migration
