// Development migrations that measure their risks, migrations created
// without being applied, checksums of applied migrations, and the status
// of a migrations directory, against a real server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "db_fixture.h"

namespace kestrum::migration {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// Users with posts, and notes on their own.
const std::string kInitial = R"(model User {
  id    Int     @id @default(autoincrement())
  email String
  name  String?
  age   Int?
  score Int?
  posts Post[]
}

model Post {
  id       Int  @id @default(autoincrement())
  authorId Int
  author   User @relation(fields: [authorId], references: [id])
}

model Note {
  id   Int    @id @default(autoincrement())
  text String
}
)";

// Gives the tests below a real database and a migrations directory, with helpers that apply a
// first schema and fill it with rows whose NULLs and repeats are known. A test then changes the
// schema text, passes it to Dev or calls Deploy or GetStatus, and compares the warnings or error
// with counts that follow from those rows. It also looks at the directories, the history table and
// the tables themselves, since a refused change must leave them as they were.
class VerifyTest : public testing::MigrationDBTest {
 protected:
  // Applies the schema and returns the id of the migration. It uses EXPECT because gtest's ASSERT
  // macros need a function returning void. After a failure the caller therefore carries on with an
  // empty id.
  std::string MustDev(const std::string& schemaText, const std::string& name) {
    auto got = Dev(schemaText, name);
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    return got ? got->migrationId : std::string();
  }

  // The initial schema applied, with users (two share an email, two have
  // no name, two an age, one a score) and notes.
  std::string InitWithRows() {
    std::string id = MustDev(kInitial, "init");
    // The counts in the expected messages come from these four rows: age holds 1 and 2, so 2
    // values; name is NULL in the first and third, so 2 rows; score holds one value; and a@x
    // appears twice, which makes 1 group of duplicates. The table name is quoted because user is a
    // reserved word in PostgreSQL.
    Exec("INSERT INTO \"user\" (email, name, age, score) VALUES ('a@x', NULL, 1, NULL), "
         "('a@x', 'Ann', NULL, 5), ('b@x', NULL, 2, NULL), ('c@x', 'Cy', NULL, NULL)");
    Exec("INSERT INTO note (text) VALUES ('one'), ('two')");
    return id;
  }
};

using testing::ReplaceOnce;

TEST_F(VerifyTest, WarningsCountTheRowsAtRisk) {
  const std::string init = InitWithRows();
  // Every risky kind at once: a dropped table and column, a column made
  // required (with a default) over NULLs, a unique constraint over
  // repeated values, a type change over values. Created only: a script
  // with all of them would not apply.
  std::string next = ReplaceOnce(kInitial, "model Note {\n  id   Int    @id @default(autoincrement())\n"
                                    "  text String\n}\n", "");
  // Together with the removed Note model, these edits give one change per risk: age is dropped,
  // name becomes required with a default, email becomes unique and score changes type. Email also
  // becomes optional, which adds no warning of its own.
  next = ReplaceOnce(next, "  age   Int?\n", "");
  next = ReplaceOnce(next, "name  String?", "name  String @default(\"anon\")");
  next = ReplaceOnce(next, "email String", "email String? @unique");
  next = ReplaceOnce(next, "score Int?", "score Boolean?");
  // The third argument asks for the migration to be created without being applied. The rows are
  // still counted, so the warnings describe the database as it stands now.
  auto got = Dev(next, "risky", true);
  ASSERT_TRUE(got) << got.error().message();
  // The steps certain to fail come last.
  EXPECT_EQ(got->warnings,
            (std::vector<std::string>{
                "the table \"note\" holds 2 rows, which will be lost when it is dropped",
                "the column \"age\" of table \"user\" holds 2 non-null values, which will be lost "
                "when it is dropped",
                "the column \"name\" of table \"user\" is made required: 2 rows that hold NULL in "
                "it will be given its default",
                "the column \"score\" of table \"user\" changes type from Int to Boolean; its 1 "
                "non-null value may fail to convert",
                // What down.sql cannot bring back, where rows hold it.
                "the table \"note\" is dropped by this migration; down.sql creates it again, empty",
                "the column \"user\".\"age\" is dropped by this migration; down.sql adds it back, "
                "empty",
                "the column \"user\".\"score\" changes type from Int to Boolean in this migration; "
                "down.sql changes it back, but values do not get back what the conversion took "
                "from them",
                "a unique constraint is added over the column \"email\" of table \"user\", which "
                "holds 1 group of duplicate values; make those values distinct first",
            }));
  // The warnings speak of a dropped table, but nothing has run yet: note is still there and the
  // history holds the first migration alone.
  EXPECT_TRUE(TableExists("note"));
  EXPECT_EQ(HistoryIDs(), std::vector<std::string>{init});

  // Applied: the answer carries the warnings of what it did.
  fs::remove_all(dir() + "/" + got->migrationId);
  // The directory of the risky migration has been removed, so this change is taken from the
  // initial schema again and the answer speaks of age alone.
  auto dropped = Dev(ReplaceOnce(kInitial, "  age   Int?\n", ""), "drop_age");
  ASSERT_TRUE(dropped) << dropped.error().message();
  EXPECT_EQ(dropped->warnings,
            (std::vector<std::string>{"the column \"age\" of table \"user\" holds 2 non-null values, "
                                      "which will be lost when it is dropped",
                                      "the column \"user\".\"age\" is dropped by this migration; "
                                      "down.sql adds it back, empty"}));
  // The first migration and drop_age are recorded. The risky one was created but not applied, so
  // it has left no row.
  EXPECT_EQ(HistoryIDs().size(), 2u);

  // Nothing at risk: no warnings.
  auto safe = Dev(ReplaceOnce(kInitial, "  age   Int?\n", "  nick  String?\n"), "nick");
  // The age line is replaced by nick, so age stays absent as the previous step left it. What
  // remains is a new optional column, which puts no existing value at risk.
  ASSERT_TRUE(safe) << safe.error().message();
  EXPECT_TRUE(safe->warnings.empty());
}

TEST_F(VerifyTest, RequiredWithoutDefaultOverNullsIsRefusedBeforeAnythingIsWritten) {
  const std::string init = InitWithRows();
  // The change also drops Note, a step that could succeed by itself. That lets the checks below
  // show that the refusal holds for the migration as a whole and not just for the step that cannot
  // work.
  const std::string next = ReplaceOnce(ReplaceOnce(kInitial, "name  String?", "name  String"),
                                "model Note {\n  id   Int    @id @default(autoincrement())\n"
                                "  text String\n}\n",
                                "");
  auto got = Dev(next, "required");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "migration refused, nothing was written or applied: the column \"name\" of table "
            "\"user\" is made required without a default, but 2 rows hold NULL in it; give those "
            "rows a value first");
  // A refusal must come before the new directory is written. A directory left behind would be
  // picked up as a pending migration by a later deploy.
  EXPECT_EQ(MigrationDirNames(), std::vector<std::string>{init});
  EXPECT_EQ(HistoryIDs(), std::vector<std::string>{init});
  EXPECT_TRUE(TableExists("note"));

  // Created only, the refusal becomes a warning: the script is there to be
  // edited.
  auto created = Dev(next, "required", true);
  ASSERT_TRUE(created) << created.error().message();
  // Dropping note gives two warnings, one for its 2 lost rows and one for down.sql creating it
  // again empty. The required column gives the third, placed last because that step is certain to
  // fail.
  EXPECT_EQ(created->warnings.size(), 3u);
  EXPECT_EQ(created->warnings.back(),
            "the column \"name\" of table \"user\" is made required without a default, but 2 rows "
            "hold NULL in it; give those rows a value first");
  EXPECT_EQ(MigrationDirNames().size(), 2u);

  // Once the rows hold values the same change applies.
  fs::remove_all(dir() + "/" + created->migrationId);
  // Fills the two NULL names, so the change that was refused above can now set NOT NULL. The
  // created directory is removed first, so the same change is worked out afresh.
  Exec("UPDATE \"user\" SET name = 'x' WHERE name IS NULL");
  auto applied = Dev(next, "required");
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_FALSE(TableExists("note"));
}

// Members of teams: emails repeat, nicknames are NULL twice (NULLs never
// repeat for a unique constraint), and (team, seat) repeats in two pairs.
const std::string kMembers = R"(model Member {
  id    Int     @id @default(autoincrement())
  email String
  nick  String?
  team  Int
  seat  Int?
}
)";

// Starts from six members with known repeats, so the tests can try a new unique constraint or
// primary key against them and compare the table's keys before and after.
class UniqueOverDuplicatesTest : public VerifyTest {
 protected:
  std::string Init() {
    std::string id = MustDev(kMembers, "init");
    // The groups follow from these rows: email repeats once (a@x); team has two groups, 1 with two
    // rows and 2 with four; (team, seat) repeats as (1, 1) and as (2, 5). The two rows with team 2
    // and no seat are not a group, because a NULL makes them distinct.
    Exec("INSERT INTO member (email, nick, team, seat) VALUES ('a@x', NULL, 1, 1), "
         "('a@x', 'ann', 1, 1), ('b@x', NULL, 2, 5), ('c@x', 'cy', 2, 5), ('d@x', 'di', 2, NULL), "
         "('e@x', 'ed', 2, NULL)");
    return id;
  }

  // The unique constraints and primary key of "member": "name definition".
  std::vector<std::string> Keys() {
    // The order by name keeps the list stable, so two calls can be compared directly. Rows gives
    // back a JSON object for each row, with the text under the alias c.
    return Rows("SELECT conname || ' ' || pg_get_constraintdef(oid) AS c FROM pg_constraint "
                "WHERE conrelid = 'member'::regclass AND contype IN ('u', 'p') ORDER BY conname");
  }
};

TEST_F(UniqueOverDuplicatesTest, RefusedBeforeAnythingIsWrittenNamingTheColumnsAndGroups) {
  const std::string init = Init();
  // Taken before any attempt, so that a constraint added or a primary key lost by a refused change
  // shows up as a difference later.
  const std::vector<std::string> keys = Keys();
  struct Case {
    std::string name;
    std::string from, to;  // replaced once in kMembers
    std::string failure;
  };
  // The cases cover a field, a pair of columns, a single column in a list, a moved primary key and
  // a default. In the last one nick is NULL in two rows; filled with "anon" they would be equal,
  // so the 1 group exists only after the fill and has to be foreseen.
  const Case cases[] = {
      {"field @unique", "email String", "email String @unique",
       "a unique constraint is added over the column \"email\" of table \"member\", which holds 1 "
       "group of duplicate values; make those values distinct first"},
      {"@@unique", "  seat  Int?\n", "  seat  Int?\n  @@unique([team, seat])\n",
       "a unique constraint is added over the columns \"team\", \"seat\" of table \"member\", "
       "which holds 2 groups of duplicate values; make those values distinct first"},
      {"@@unique over one column", "  seat  Int?\n", "  seat  Int?\n  @@unique([team])\n",
       "a unique constraint is added over the column \"team\" of table \"member\", which holds 2 "
       "groups of duplicate values; make those values distinct first"},
      {"primary key moved", "  id    Int     @id @default(autoincrement())\n  email String\n",
       "  id    Int     @default(autoincrement())\n  email String  @id\n",
       "a primary key is added over the column \"email\" of table \"member\", which holds 1 group "
       "of duplicate values; make those values distinct first"},
      // The NULLs that the default fills become repeated values.
      {"made required with a default and unique", "nick  String?",
       "nick  String  @default(\"anon\") @unique",
       "a unique constraint is added over the column \"nick\" of table \"member\", which holds 1 "
       "group of duplicate values; make those values distinct first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Dev(ReplaceOnce(kMembers, c.from, c.to), "unique");
    // Printing got->sql is fine here, since the message is built when the check fails, which means
    // got does hold a value.
    ASSERT_FALSE(got) << got->sql;
    EXPECT_EQ(got.error().message(), "migration refused, nothing was written or applied: " + c.failure);
    EXPECT_EQ(MigrationDirNames(), std::vector<std::string>{init});
    EXPECT_EQ(HistoryIDs(), std::vector<std::string>{init});
    EXPECT_EQ(Keys(), keys);

    // Created only: written with the warning, neither applied nor recorded.
    auto created = Dev(ReplaceOnce(kMembers, c.from, c.to), "unique", true);
    ASSERT_TRUE(created) << created.error().message();
    // Only the last warning is compared. Others may stand before it: the nick case also reports
    // the NULL rows that would be given the default.
    EXPECT_EQ(created->warnings.back(), c.failure);
    EXPECT_EQ(ReadFile(created->filePath), created->sql);
    EXPECT_EQ(MigrationDirNames().size(), 2u);
    EXPECT_EQ(HistoryIDs(), std::vector<std::string>{init});
    EXPECT_EQ(Keys(), keys);
    // The next case expects to find the first migration's directory alone and to start from its
    // schema, so the one created here has to go.
    fs::remove_all(dir() + "/" + created->migrationId);
  }
  // The nick case would have given both NULL rows a default. They are still NULL, so no part of
  // the refused or created-only scripts touched the data.
  EXPECT_EQ(Rows("SELECT count(*) AS n FROM member WHERE nick IS NULL"),
            std::vector<std::string>{R"({"n":2})"});
}

TEST_F(UniqueOverDuplicatesTest, NullsAreNoDuplicates) {
  const std::string init = Init();
  // Left: nick NULL twice, and (team, seat) repeated only where seat is
  // NULL.
  Exec("DELETE FROM member WHERE email = 'c@x' OR nick = 'ann'");
  // Four rows are left, with (team, seat) being (1, 1), (2, 5), (2, NULL) and (2, NULL), and nick
  // being NULL, NULL, 'di' and 'ed'. Counting the NULLs as equal would give a false group for both
  // constraints.
  auto got = Dev(ReplaceOnce(ReplaceOnce(kMembers, "nick  String?", "nick  String? @unique"),
                             "  seat  Int?\n", "  seat  Int?\n  @@unique([team, seat])\n"),
                 "unique");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->warnings.empty());
  // The raw strings use j as a delimiter because the text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  EXPECT_EQ(Keys(), (std::vector<std::string>{R"j({"c":"member_nick_key UNIQUE (nick)"})j",
                                              R"j({"c":"member_pkey PRIMARY KEY (id)"})j",
                                              R"j({"c":"member_team_seat_key UNIQUE (team, seat)"})j"}));
  EXPECT_EQ(HistoryIDs().size(), 2u);
}

// Changes that cannot fail to convert (widening, and anything to String)
// warn of nothing and keep every value; narrowing ones keep the warning.
TEST_F(VerifyTest, WideningTypeChangesGiveNoWarning) {
  // Fields a to k each take one widening change or a change to String. The fields n and s stay as
  // they are in the first step and are narrowed in the second.
  const std::string before = R"(enum Mood {
  HAPPY
}

model V {
  id Int       @id
  a  Int?
  b  Int?
  c  BigInt?
  d  Int?
  e  Int?
  f  BigInt?
  g  Float?
  h  Decimal?
  i  Boolean?
  j  DateTime?
  k  Mood?
  n  BigInt?
  s  String?
}
)";
  MustDev(before, "init");
  // The values sit where a lossy conversion would show: the largest 32-bit integer, the smallest
  // 64-bit one, and 9007199254740993, which is 2^53 + 1 and would be rounded by a double. The
  // insert names no columns, so the values must follow the order of the fields. The second row
  // checks that NULL stays NULL.
  Exec("INSERT INTO v VALUES (1, 2147483647, -7, 9007199254740993, 3, 12, -9223372036854775808, "
       "1.5, 2.25, true, '2024-01-02 03:04:05.678', 'HAPPY', 5, '42'), "
       "(2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  std::string after = before;
  // The field letter and its spaces are part of each search text, since types such as "Int?" occur
  // several times and ReplaceOnce changes one place.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"a  Int?", "a  BigInt?"},   {"b  Int?", "b  Decimal?"},   {"c  BigInt?", "c  Decimal?"},
           {"d  Int?", "d  Float?"},    {"e  Int?", "e  String?"},    {"f  BigInt?", "f  String?"},
           {"g  Float?", "g  String?"}, {"h  Decimal?", "h  String?"}, {"i  Boolean?", "i  String?"},
           {"j  DateTime?", "j  String?"}, {"k  Mood?", "k  String?"}}) {
    after = ReplaceOnce(after, from, to);
  }
  auto got = Dev(after, "widen");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->warnings, std::vector<std::string>{});
  EXPECT_EQ(Columns("v"), (std::vector<std::string>{
                              "id integer NO", "a bigint YES", "b numeric YES", "c numeric YES",
                              "d double precision YES", "e text YES", "f text YES", "g text YES",
                              "h text YES", "i text YES", "j text YES", "k text YES",
                              "n bigint YES", "s text YES"}));
  // Numeric columns b and c are cast to text so that the comparison sees their exact digits. The
  // text columns must show the values as the former type printed them, milliseconds included.
  EXPECT_EQ(Rows("SELECT a, b::text AS b, c::text AS c, d, e, f, g, h, i, j, k FROM v ORDER BY id"),
            (std::vector<std::string>{
                R"({"a":2147483647,"b":"-7.000000000000000000000000000000","c":"9007199254740993.000000000000000000000000000000","d":3E0,"e":"12","f":"-9223372036854775808","g":"1.5","h":"2.250000000000000000000000000000","i":"true","j":"2024-01-02 03:04:05.678","k":"HAPPY"})",
                R"({"a":null,"b":null,"c":null,"d":null,"e":null,"f":null,"g":null,"h":null,"i":null,"j":null,"k":null})",
            }));

  // Narrowing: the warning stays, counting the values at stake; the text
  // column is cast to a number with a USING clause. Changing a text back
  // does not restore it ('042' would come back as '42'); an integer that
  // fits keeps its value.
  auto narrowed = Dev(ReplaceOnce(ReplaceOnce(after, "n  BigInt?", "n  Int?"), "s  String?", "s  Int?"),
                      "narrow");
  ASSERT_TRUE(narrowed) << narrowed.error().message();
  // Both columns warn about their one non-null value. Only s gets a second warning, about
  // down.sql, because turning text into a number can lose how it was written, while a BigInt that
  // fits in Int comes back unchanged.
  EXPECT_EQ(narrowed->warnings,
            (std::vector<std::string>{
                "the column \"n\" of table \"v\" changes type from BigInt to Int; its 1 non-null "
                "value may fail to convert",
                "the column \"s\" of table \"v\" changes type from String to Int; its 1 non-null "
                "value may fail to convert",
                "the column \"v\".\"s\" changes type from String to Int in this migration; down.sql "
                "changes it back, but values do not get back what the conversion took from them",
            }));
  EXPECT_EQ(Rows("SELECT n, s FROM v ORDER BY id"),
            (std::vector<std::string>{R"({"n":5,"s":42})", R"({"n":null,"s":null})"}));
}

// A column made required with a default: the script gives the rows that
// hold NULL the default, then sets NOT NULL, and the answer counts them.
TEST_F(VerifyTest, RequiredWithDefaultFillsTheNullsFirst) {
  // The field seen already has its default and nick has none, so the script has to treat them
  // differently: one needs a new default, the other just the fill.
  const std::string before = R"(model P {
  id   Int       @id
  nick String?
  seen DateTime? @default(now())
  tag  String?
}
)";
  MustDev(before, "init");
  // Nick is NULL in rows 1 and 3, and seen in row 1 alone, which gives the counts of 2 rows and 1
  // row in the warnings.
  Exec("INSERT INTO p (id, nick, seen, tag) VALUES (1, NULL, NULL, 'x'), (2, 'bo', '2024-01-01', "
       "'y'), (3, NULL, '2024-01-02', 'z')");
  const std::string after =
      ReplaceOnce(ReplaceOnce(before, "nick String?", "nick String   @default(\"it's\")"),
                  "seen DateTime? @default(now())", "seen DateTime  @default(now())");
  auto got = Dev(after, "required");
  ASSERT_TRUE(got) << got.error().message();
  // The order matters: SET NOT NULL fails while a row still holds NULL, so the UPDATE must come
  // before it. The quote in it's is doubled in the SQL literal. There is no SET DEFAULT for seen,
  // whose default was there before.
  EXPECT_EQ(got->sql,
            "ALTER TABLE \"p\" ALTER COLUMN \"nick\" SET DEFAULT 'it''s';\n\n"
            "UPDATE \"p\" SET \"nick\" = 'it''s' WHERE \"nick\" IS NULL;\n\n"
            "ALTER TABLE \"p\" ALTER COLUMN \"nick\" SET NOT NULL;\n\n"
            "UPDATE \"p\" SET \"seen\" = CURRENT_TIMESTAMP WHERE \"seen\" IS NULL;\n\n"
            "ALTER TABLE \"p\" ALTER COLUMN \"seen\" SET NOT NULL;\n");
  EXPECT_EQ(got->warnings,
            (std::vector<std::string>{
                "the column \"nick\" of table \"p\" is made required: 2 rows that hold NULL in it "
                "will be given its default",
                "the column \"seen\" of table \"p\" is made required: 1 row that holds NULL in it "
                "will be given its default",
            }));
  // The alias now tells a filled row from an untouched one. Row 1 gets the current time and gives
  // true; rows 2 and 3 keep their dates from 2024 and give false. An UPDATE without the NULL
  // condition would make them true as well.
  EXPECT_EQ(Rows("SELECT id, nick, seen IS NOT NULL AND seen > now() - interval '1 day' AS now, tag "
                 "FROM p ORDER BY id"),
            (std::vector<std::string>{R"({"id":1,"nick":"it's","now":true,"tag":"x"})",
                                      R"({"id":2,"nick":"bo","now":false,"tag":"y"})",
                                      R"({"id":3,"nick":"it's","now":false,"tag":"z"})"}));
  EXPECT_EQ(Columns("p"), (std::vector<std::string>{"id integer NO", "nick text NO",
                                                    "seen timestamp without time zone NO",
                                                    "tag text YES"}));
  // The migrated table is the table a push makes: no drift.
  auto status = engine_->GetStatus(ctx_, dir());
  ASSERT_TRUE(status) << status.error().message();
  // drift is an optional list, so this passes only if a comparison took place and found nothing. A
  // missing list would not be equal to an empty one.
  EXPECT_EQ(status->drift, std::vector<std::string>{});

  // A default the database does not compute fills nothing: refused.
  Exec("UPDATE p SET tag = NULL WHERE id = 2");
  // One tag was just set to NULL. The default cuid() is not computed by the database, so no UPDATE
  // could fill that row, and the change is refused like one without a default.
  auto cuid = Dev(ReplaceOnce(after, "tag  String?", "tag  String @default(cuid())"), "cuid");
  ASSERT_FALSE(cuid);
  EXPECT_EQ(cuid.error().message(),
            "migration refused, nothing was written or applied: the column \"tag\" of table \"p\" "
            "is made required with a default that the database does not compute, but 1 row holds "
            "NULL in it; give those rows a value first");
  EXPECT_EQ(HistoryIDs().size(), 2u);
}

// Follows a migration through both steps: Dev writes the script and the schema snapshot without
// touching the database, then Deploy reads the script from disk and runs it.
TEST_F(VerifyTest, CreateOnlyWritesTheDirectoryAndDeployAppliesIt) {
  auto got = Dev(kInitial, "init", true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->message, "Migration '" + got->migrationId +
                              "' created without applying it; apply it with migrate.deploy");
  EXPECT_EQ(got->filePath, dir() + "/" + got->migrationId + "/migration.sql");
  // The file must match the returned SQL exactly, since the file is what a later deploy runs.
  EXPECT_EQ(ReadFile(got->filePath), got->sql);
  EXPECT_EQ(ReadFile(dir() + "/" + got->migrationId + "/schema.kestrum"), kInitial);
  EXPECT_FALSE(TableExists("user"));
  EXPECT_TRUE(HistoryIDs().empty());

  // Edited, then deployed: the edited script runs and is recorded.
  WriteFile(got->filePath, got->sql + "\nCREATE TABLE extra (id INT);\n");
  auto deployed = engine_->Deploy(ctx_, dir());
  ASSERT_TRUE(deployed) << deployed.error().message();
  EXPECT_EQ(deployed->applied, std::vector<std::string>{got->migrationId});
  EXPECT_TRUE(TableExists("user"));
  // This table exists only in the edited file, so finding it shows that Deploy ran the file as it
  // is on disk and not the SQL that Dev returned.
  EXPECT_TRUE(TableExists("extra"));
  // The snapshot already holds the schema: nothing more to create.
  auto again = Dev(kInitial, "again");
  ASSERT_TRUE(again) << again.error().message();
  // The table extra is in the database but not in the schema, and still no change is reported, so
  // a hand-written addition to a script does not come back as a table to drop.
  EXPECT_EQ(again->message, "No schema changes detected");
}

TEST_F(VerifyTest, HistoryRecordsTheChecksumOfTheAppliedScript) {
  const std::string id = MustDev(kInitial, "init");
  // Written with a carriage return and newline, while the checksum expected below is that of the
  // text with a plain newline. This shows that line endings are normalised before hashing.
  AddMigration("1_a", "CREATE TABLE a (id INT);\r\n");
  ASSERT_TRUE(engine_->Deploy(ctx_, dir()));
  EXPECT_EQ(Rows("SELECT id, checksum FROM _kestrum_migrations ORDER BY id"),
            (std::vector<std::string>{
                R"({"id":"1_a","checksum":")" + Sha256Hex("CREATE TABLE a (id INT);\n") + "\"}",
                R"({"id":")" + id + R"(","checksum":")" +
                    Sha256Hex(ReadFile(dir() + "/" + id + "/migration.sql")) + "\"}",
            }));
  EXPECT_EQ(migrationChecksum("a\r\nb\r\n"), migrationChecksum("a\nb\n"));
  // A lone carriage return is not a line ending here, so it changes the checksum. Other whitespace
  // counts as well, as the added space in the next check shows.
  EXPECT_NE(migrationChecksum("a\rb"), migrationChecksum("a\nb"));
  EXPECT_NE(migrationChecksum("a\nb"), migrationChecksum("a\n b"));

  // Other line endings in the same script still match.
  AddMigration("1_a", "CREATE TABLE a (id INT);\n");
  auto got = engine_->Deploy(ctx_, dir());
  ASSERT_TRUE(got) << got.error().message();
  // The file now has plain newlines. If its checksum differed from the recorded one, Deploy would
  // refuse instead of finding nothing to do.
  EXPECT_EQ(got->message, "Database is already up to date");
}

TEST_F(VerifyTest, DeployRefusesWhenAnAppliedMigrationChangedOrIsMissing) {
  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas below cannot capture anything and get the
    // migrations directory as their argument.
    void (*change)(const std::string& dir);
    // The start of the message and not the whole of it, because the text about a missing migration
    // goes on with the path of the directory.
    std::string error;
  };
  const Case cases[] = {
      {"modified",
       [](const std::string& d) { WriteFile(d + "/1_a/migration.sql", "CREATE TABLE a (id BIGINT);\n"); },
       "refusing to deploy: migration '1_a' was modified after it was applied: its checksum no "
       "longer matches"},
      {"missing", [](const std::string& d) { fs::remove_all(d + "/1_a"); },
       "refusing to deploy: migration '1_a' was applied but is missing from '"},
      {"both",
       [](const std::string& d) {
         fs::remove_all(d + "/1_a");
         WriteFile(d + "/1_b/migration.sql", "-- edited\nCREATE TABLE b (id INT);\n");
       },
       "refusing to deploy: migration '1_a' was applied but is missing from '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so the history and the tables have to go before the first
    // deploy can run again. The directory is emptied for the same reason.
    Exec("DROP TABLE IF EXISTS _kestrum_migrations, a, b, later");
    fs::remove_all(dir());
    AddMigration("1_a", "CREATE TABLE a (id INT);\n");
    AddMigration("1_b", "CREATE TABLE b (id INT);\n");
    ASSERT_TRUE(engine_->Deploy(ctx_, dir()));
    // The change is made after the deploy, so the history already holds the checksums and ids of
    // the files as they were.
    c.change(dir());
    // A valid pending migration. If Deploy checked the history too late, or applied what it could,
    // the table later would exist.
    AddMigration("2_later", "CREATE TABLE later (id INT);\n");
    auto got = engine_->Deploy(ctx_, dir());
    ASSERT_FALSE(got);
    // rfind with position 0 can match only at the start of the text, so this asks whether the
    // message begins with the expected words.
    EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << got.error().message();
    EXPECT_FALSE(TableExists("later"));
    EXPECT_EQ(HistoryIDs(), (std::vector<std::string>{"1_a", "1_b"}));
  }
  // Both faults named, in one message.
  auto got = engine_->Deploy(ctx_, dir());
  ASSERT_FALSE(got);
  // The directory is as the last case left it, with 1_a removed and 1_b edited. The missing
  // migration is named first and the modified one after it, joined by a semicolon.
  EXPECT_EQ(got.error().message(),
            "refusing to deploy: migration '1_a' was applied but is missing from '" + dir() +
                "'; migration '1_b' was modified after it was applied: its checksum no longer "
                "matches");
}

TEST_F(VerifyTest, HistoryWithoutChecksumsGetsTheColumnAndKeepsItsRows) {
  // Builds the history table without a checksum column, so Deploy has to add the column before it
  // can record a new migration.
  Exec("CREATE TABLE \"_kestrum_migrations\" (\"id\" TEXT PRIMARY KEY, \"name\" TEXT NOT NULL, "
       "\"applied_at\" TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP, \"sql_content\" TEXT NOT "
       "NULL)");
  Exec("CREATE TABLE a (id INT)");
  Exec("INSERT INTO _kestrum_migrations (id, name, sql_content) VALUES ('1_a', 'a', 'x')");
  // Its file differs from what was recorded; without a checksum it is
  // taken as it is.
  AddMigration("1_a", "CREATE TABLE a (id INT);\n");
  AddMigration("2_b", "CREATE TABLE b (id INT);\n");
  auto got = engine_->Deploy(ctx_, dir());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->applied, std::vector<std::string>{"2_b"});
  // The new column stays NULL for 1_a and is not filled from the file on disk, since nothing
  // proves that this file is what was applied. Migration 2_b was applied just now and has its
  // checksum.
  EXPECT_EQ(Rows("SELECT id, checksum IS NULL AS old FROM _kestrum_migrations ORDER BY id"),
            (std::vector<std::string>{R"({"id":"1_a","old":true})", R"({"id":"2_b","old":false})"}));
  auto status = engine_->GetStatus(ctx_, dir());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->states.modified.empty());
}

TEST_F(VerifyTest, StatusListsTheMigrationsAndTheDrift) {
  // No directory, no snapshot: empty lists and no drift.
  auto empty = engine_->GetStatus(ctx_, dir());
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->states.applied.empty());
  EXPECT_TRUE(empty->states.pending.empty());
  // No value means that there was no snapshot to compare with. That differs from an empty list,
  // which is expected further down once a snapshot exists and the database agrees with it.
  EXPECT_FALSE(empty->drift.has_value());

  const std::string init = MustDev(kInitial, "init");
  auto clean = engine_->GetStatus(ctx_, dir());
  ASSERT_TRUE(clean) << clean.error().message();
  ASSERT_EQ(clean->states.applied.size(), 1u);
  EXPECT_EQ(clean->states.applied[0].id, init);
  // A date, a separator and a time with milliseconds take 10 + 1 + 12 = 23 characters, as in
  // "2024-01-02 03:04:05.678".
  EXPECT_EQ(clean->states.applied[0].appliedAt.size(), 23u) << clean->states.applied[0].appliedAt;
  ASSERT_TRUE(clean->drift.has_value());
  EXPECT_EQ(*clean->drift, std::vector<std::string>{});

  // This id has no directory, so it must be listed as missing. The next two lines make one
  // migration pending and one modified, which gives each of the lists one known entry.
  Exec("INSERT INTO _kestrum_migrations (id, name, sql_content) VALUES ('0_gone', 'gone', '')");
  AddMigration("99990101000000_next", "SELECT 1;\n");
  WriteFile(dir() + "/" + init + "/migration.sql", "-- edited\n");
  // From here on the database is changed behind the engine's back, with one statement for each
  // kind of drift: a column added, altered and dropped, a constraint dropped, and a table dropped
  // and added.
  Exec("ALTER TABLE \"user\" ADD COLUMN extra INT");
  Exec("ALTER TABLE \"user\" ALTER COLUMN name SET NOT NULL");
  Exec("ALTER TABLE \"user\" DROP COLUMN score");
  Exec("ALTER TABLE post DROP CONSTRAINT post_author_id_fkey");
  Exec("DROP TABLE note");
  Exec("CREATE TABLE stray (id INT)");

  auto got = engine_->GetStatus(ctx_, dir());
  ASSERT_TRUE(got) << got.error().message();
  // Applied means recorded in the history, so both the missing 0_gone and the edited first
  // migration count here as well as in their own lists.
  ASSERT_EQ(got->states.applied.size(), 2u);
  EXPECT_EQ(got->states.pending, std::vector<std::string>{"99990101000000_next"});
  EXPECT_EQ(got->states.modified, std::vector<std::string>{init});
  EXPECT_EQ(got->states.missing, std::vector<std::string>{"0_gone"});
  ASSERT_TRUE(got->drift.has_value());
  // Columns come first, then constraints, then tables. A table that is missing or extra gets a
  // single line, without further lines for its columns or keys.
  EXPECT_EQ(*got->drift, (std::vector<std::string>{
                             "column \"user\".\"extra\" is in the database but not in the schema "
                             "snapshot (integer NULL)",
                             "column \"user\".\"name\" differs: database text NOT NULL, schema "
                             "snapshot text NULL",
                             "column \"user\".\"score\" is missing from the database (integer NULL)",
                             "constraint \"post_author_id_fkey\" on \"post\" is missing from the "
                             "database (FOREIGN KEY (author_id) REFERENCES \"user\"(id))",
                             "table \"note\" is missing from the database",
                             "table \"stray\" is in the database but not in the schema snapshot",
                         }));
}

// Indexes are part of the drift: a search index changed by hand, one
// dropped and one added outside the schema; indexes that back a key are
// the constraints' lines only.
TEST_F(VerifyTest, StatusListsIndexDrift) {
  MustDev(R"(model Article {
  id    Int     @id
  title String  @unique
  body  String?

  @@index([body])
  @@searchIndex([title, body], config: "english")
}
)",
          "init");
  auto clean = engine_->GetStatus(ctx_, dir());
  ASSERT_TRUE(clean) << clean.error().message();
  ASSERT_TRUE(clean->drift.has_value());
  // The primary key and the unique title are backed by indexes of their own. An empty list here
  // shows that they are not taken for indexes added outside the schema.
  EXPECT_EQ(*clean->drift, std::vector<std::string>{});

  Exec("DROP INDEX article_title_body_search_idx");
  // The index keeps its name but uses another text search configuration. It must therefore be
  // listed as one that differs, not as one missing and one added.
  Exec("CREATE INDEX article_title_body_search_idx ON article USING gin "
       "(to_tsvector('simple', title), to_tsvector('simple', body))");
  Exec("DROP INDEX article_body_idx");
  Exec("CREATE INDEX stray_idx ON article (title, id)");
  auto got = engine_->GetStatus(ctx_, dir());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->drift.has_value());
  // The lines are in order of index name. PostgreSQL writes the definitions in its own form, with
  // a cast to regconfig, so the texts differ from the SQL used above.
  EXPECT_EQ(*got->drift,
            (std::vector<std::string>{
                "index \"article_body_idx\" on \"article\" is missing from the database (btree "
                "(body))",
                "index \"article_title_body_search_idx\" on \"article\" differs: database gin "
                "(to_tsvector('simple'::regconfig, title), to_tsvector('simple'::regconfig, body)), "
                "schema snapshot gin (to_tsvector('english'::regconfig, title), "
                "to_tsvector('english'::regconfig, body))",
                "index \"stray_idx\" on \"article\" is in the database but not in the schema "
                "snapshot (btree (title, id))",
            }));
}

// A required field whose column still accepts NULL (as tables made before
// required fields with a default were NOT NULL) is drift.
TEST_F(VerifyTest, StatusListsRequiredFieldsWhoseColumnsAreNullable) {
  MustDev("model P {\n  id   Int    @id\n  nick String @default(\"anon\")\n  note String?\n}\n",
          "init");
  // The default stays and just the NOT NULL goes, so the expected line shows the same default on
  // both sides. The optional field note is nullable in both and must not be listed.
  Exec("ALTER TABLE p ALTER COLUMN nick DROP NOT NULL");
  auto got = engine_->GetStatus(ctx_, dir());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->drift, (std::vector<std::string>{
                            "column \"p\".\"nick\" differs: database text NULL DEFAULT "
                            "'anon'::text, schema snapshot text NOT NULL DEFAULT 'anon'::text",
                        }));
}

}  // namespace
}  // namespace kestrum::migration
