// Renames in development migrations against a real server: the data stays
// row by row, the objects named after renamed tables and columns follow,
// the structure is that of the new schema created afresh, the down script
// renames back; drops and adds that look like renames hold the migration
// back; hints that name nothing are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "support/migration_pairs.h"

namespace kestrum::migration {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ReplaceOnce;
using testing::WriteFile;

// Put in front of the schema texts when they are written to disk, so the tests spell out just
// their models and enums.
constexpr std::string_view kDatasource = R"(datasource db {
  provider = "postgresql"
  url      = env("DATABASE_URL")
}
)";

// Drives the migration engine through a schema file on disk and then reads the database itself.
// The main yardstick is a pair of catalog snapshots: the structure after a rename must equal the
// one FreshStructure gets from the new schema alone, so a constraint, index or sequence left under
// its old name shows up as a difference.
class RenameTest : public testing::MigrationDBTest {
 protected:
  // Overwrites the one schema file and asks for the next migration in dir(), so successive calls
  // in a test build up a history. With both flags at their defaults, a drop and add that look like
  // a rename are held back, not applied.
  Result<DevMigrationResult> DevWith(const std::string& schemaText, const std::string& name,
                                     const std::vector<RenameHint>& renames,
                                     bool createOnly = false, bool applyDestructive = false) {
    WriteFile(schemaPath(), std::string(kDatasource) + schemaText);
    return engine_->CreateDevMigration(ctx_, dir(), name, schemaPath(), createOnly, renames,
                                       applyDestructive);
  }

  // Turns the first row of the catalog query into a JSON string that can be compared. A failed
  // query is reported here, because two failed calls would both give an empty string and compare
  // equal.
  std::string Structure(connector::Connector& conn) {
    auto r = conn.Query(ctx_, std::string(kestrum::testing::kCatalogStructureSQL), {});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r && !r->rows.empty() ? boost::json::serialize(r->rows.front()) : "";
  }
  std::string Structure() { return Structure(*conn_); }

  // The structure of `schemaText` made by a first migration in a schema
  // of its own.
  std::string FreshStructure(const std::string& schemaText) {
    // The counter keeps repeated calls apart. It goes up within this line, so the first call uses
    // the schema fresh0 but the file and directory fresh1.
    const std::string name = ExtraSchema("fresh" + std::to_string(fresh_++));
    // The connector is stored in `extra_` because both the engine and the final Structure call
    // work on it.
    extra_.push_back(NewConnector(name));
    auto engine = NewMigrationEngine(*extra_.back());
    const std::string path = tmp_ / ("fresh" + std::to_string(fresh_) + ".kestrum");
    WriteFile(path, std::string(kDatasource) + schemaText);
    // Calls the new engine directly, since DevWith is tied to the fixture's own engine and
    // directory.
    auto made = engine->CreateDevMigration(ctx_, tmp_ / ("fresh" + std::to_string(fresh_)), "init",
                                           path);
    EXPECT_TRUE(made) << made.error().message();
    return Structure(*extra_.back());
  }

  int fresh_ = 0;
};

// Holds one of each kind of object whose name is derived from a table or column: keys, serial
// sequences, single and compound unique constraints, an index and a foreign key.
constexpr std::string_view kBlog = R"(model User {
  id    Int     @id @default(autoincrement())
  email String  @unique
  name  String?
  posts Post[]
  @@index([name])
}

model Post {
  id       Int    @id @default(autoincrement())
  authorId Int
  title    String
  author   User   @relation(fields: [authorId], references: [id])
  @@unique([authorId, title])
}
)";

// Differs from kBlog in names alone. Types, attributes and field order are the same, so a right
// migration consists of renames and nothing else.
constexpr std::string_view kRenamedBlog = R"(model User {
  uid      Int      @id @default(autoincrement())
  mail     String   @unique
  fullName String?
  articles Article[]
  @@index([fullName])
}

model Article {
  id       Int    @id @default(autoincrement())
  writerId Int
  title    String
  writer   User   @relation(fields: [writerId], references: [uid])
  @@unique([writerId, title])
}
)";

// A model and fields renamed, a referenced key among them: the rows stay,
// and the table's keys, constraints, index and sequences carry the new
// names, as a database made from the new schema does; down renames back.
TEST_F(RenameTest, ModelsAndFieldsKeepTheirRows) {
  ASSERT_TRUE(DevWith(std::string(kBlog), "init", {}));
  // Taken after the first migration, as the state the down script has to bring back.
  const std::string before = Structure();
  Exec("INSERT INTO \"user\" (email, name) VALUES ('a@x', 'Ann'), ('b@x', NULL)");
  Exec("INSERT INTO post (author_id, title) VALUES (1, 'one'), (1, 'two'), (2, 'three')");

  // The members are kind, model, enum, from and to; an empty kind with a model means a field.
  // Field hints name the model as the new schema does, so authorId is looked for under Article,
  // not Post. The relation fields need hints too, though they have no column and give no SQL.
  const std::vector<RenameHint> hints = {
      {"model", "", "", "Post", "Article"},
      {"", "User", "", "id", "uid"},
      {"", "User", "", "email", "mail"},
      {"", "User", "", "name", "fullName"},
      {"", "Article", "", "authorId", "writerId"},
      {"", "Article", "", "author", "writer"},
      {"", "User", "", "posts", "articles"},
  };
  auto got = DevWith(std::string(kRenamedBlog), "rename", hints);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->warnings.empty());
  EXPECT_TRUE(got->renameCandidates.empty());
  // Tables are renamed first, then columns, then what is named after them, so the column statement
  // for writer_id already says "article". The table "user" keeps its name, and with it user_pkey,
  // but names containing a column change: user_email_key becomes user_mail_key and user_id_seq
  // becomes user_uid_seq.
  EXPECT_EQ(got->sql,
            "ALTER TABLE \"post\" RENAME TO \"article\";\n\n"
            "ALTER TABLE \"user\" RENAME COLUMN \"id\" TO \"uid\";\n\n"
            "ALTER TABLE \"user\" RENAME COLUMN \"email\" TO \"mail\";\n\n"
            "ALTER TABLE \"user\" RENAME COLUMN \"name\" TO \"full_name\";\n\n"
            "ALTER TABLE \"article\" RENAME COLUMN \"author_id\" TO \"writer_id\";\n\n"
            "ALTER TABLE \"article\" RENAME CONSTRAINT \"post_pkey\" TO \"article_pkey\";\n\n"
            "ALTER TABLE \"article\" RENAME CONSTRAINT \"post_author_id_title_key\" TO "
            "\"article_writer_id_title_key\";\n\n"
            "ALTER TABLE \"article\" RENAME CONSTRAINT \"post_author_id_fkey\" TO "
            "\"article_writer_id_fkey\";\n\n"
            "ALTER SEQUENCE IF EXISTS \"post_id_seq\" RENAME TO \"article_id_seq\";\n\n"
            "ALTER TABLE \"user\" RENAME CONSTRAINT \"user_email_key\" TO \"user_mail_key\";\n\n"
            "ALTER INDEX IF EXISTS \"user_name_idx\" RENAME TO \"user_full_name_idx\";\n\n"
            "ALTER SEQUENCE IF EXISTS \"user_id_seq\" RENAME TO \"user_uid_seq\";\n");
  EXPECT_EQ(Rows("SELECT uid, mail, full_name FROM \"user\" ORDER BY uid"),
            (std::vector<std::string>{R"({"uid":1,"mail":"a@x","full_name":"Ann"})",
                                      R"({"uid":2,"mail":"b@x","full_name":null})"}));
  EXPECT_EQ(Rows("SELECT id, writer_id, title FROM article ORDER BY id"),
            (std::vector<std::string>{R"({"id":1,"writer_id":1,"title":"one"})",
                                      R"({"id":2,"writer_id":1,"title":"two"})",
                                      R"({"id":3,"writer_id":2,"title":"three"})"}));
  EXPECT_EQ(Structure(), FreshStructure(std::string(kRenamedBlog)));
  // The sequences go on where they were.
  Exec("INSERT INTO \"user\" (mail) VALUES ('c@x')");
  // Two users were inserted before the rename, so the next value must be 3. A sequence created
  // anew would start at 1 and collide with the first row.
  EXPECT_EQ(Rows("SELECT max(uid) AS m FROM \"user\""), std::vector<std::string>{R"({"m":3})"});
  // Removes the probe row, so that the rows read after the down script are the two from the start.
  Exec("DELETE FROM \"user\" WHERE uid = 3");

  const std::string id = got->migrationId;
  // A default DownTarget takes back the last migration alone: the structure must equal the one
  // after init, not an empty database.
  auto down = engine_->Down(ctx_, dir(), DownTarget{});
  ASSERT_TRUE(down) << down.error().message() << "\n" << ReadFile(dir() + "/" + id + "/down.sql");
  EXPECT_EQ(Structure(), before);
  EXPECT_EQ(Rows("SELECT id, email, name FROM \"user\" ORDER BY id"),
            (std::vector<std::string>{R"({"id":1,"email":"a@x","name":"Ann"})",
                                      R"({"id":2,"email":"b@x","name":null})"}));
  EXPECT_EQ(Rows("SELECT count(*) AS n FROM post WHERE author_id = 1"),
            std::vector<std::string>{R"({"n":2})"});
}

// A renamed model whose new name maps to a table of another name: the
// table takes the mapped name, and what is named after it follows.
TEST_F(RenameTest, RenamedModelTakesItsMappedTableName) {
  ASSERT_TRUE(DevWith("model User {\n  id    Int    @id @default(autoincrement())\n  email String "
                      "@unique\n}\n",
                      "init", {}));
  Exec("INSERT INTO \"user\" (email) VALUES ('a@x')");
  const std::string next = "model Member {\n  id    Int    @id @default(autoincrement())\n  email "
                           "String @unique\n  @@map(\"members\")\n}\n";
  // One hint is enough, because the fields keep their names. The table goes straight from "user"
  // to "members", with no step through a table called "member".
  auto got = DevWith(next, "member", {{"model", "", "", "User", "Member"}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->sql,
            "ALTER TABLE \"user\" RENAME TO \"members\";\n\n"
            "ALTER TABLE \"members\" RENAME CONSTRAINT \"user_pkey\" TO \"members_pkey\";\n\n"
            "ALTER TABLE \"members\" RENAME CONSTRAINT \"user_email_key\" TO "
            "\"members_email_key\";\n\n"
            "ALTER SEQUENCE IF EXISTS \"user_id_seq\" RENAME TO \"members_id_seq\";\n");
  EXPECT_EQ(Rows("SELECT id, email FROM members"), std::vector<std::string>{R"({"id":1,"email":"a@x"})"});
  EXPECT_EQ(Structure(), FreshStructure(next));
}

constexpr std::string_view kRoles = R"(enum Role {
  USER
  ADMIN
}

model M {
  id    Int    @id
  role  Role   @default(USER)
  roles Role[]
  note  String?
}
)";

// Against kRoles, the enum, its first value and the column `note` change names, the default
// follows the value, and the renamed column also turns from String to Int.
constexpr std::string_view kRanks = R"(enum Rank {
  MEMBER
  ADMIN
}

model M {
  id    Int    @id
  role  Rank   @default(MEMBER)
  roles Rank[]
  text  Int?
}
)";

// An enum and one of its values renamed: the type and its label follow,
// and the rows holding the old label hold the new one. A renamed column
// that also changes type is renamed, then changed.
TEST_F(RenameTest, EnumsAndValuesKeepTheirRows) {
  ASSERT_TRUE(DevWith(std::string(kRoles), "init", {}));
  const std::string before = Structure();
  // The rows cover the old label as a value, inside a list and next to another label, plus an
  // empty list. The note '7' is text that can be read as a number, so the type change can succeed;
  // NULL must stay NULL.
  Exec("INSERT INTO m VALUES (1, 'USER', '{USER,ADMIN}', '7'), (2, 'ADMIN', '{}', NULL), "
       "(3, 'USER', '{USER}', NULL)");
  // The value hint names its enum as Rank, the new name, just as field hints use the new model
  // name.
  auto got = DevWith(std::string(kRanks), "ranks",
                     {{"enum", "", "", "Role", "Rank"},
                      {"", "", "Rank", "USER", "MEMBER"},
                      {"", "M", "", "note", "text"}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Rows("SELECT id, role, roles, text FROM m ORDER BY id"),
            (std::vector<std::string>{R"({"id":1,"role":"MEMBER","roles":["MEMBER","ADMIN"],"text":7})",
                                      R"({"id":2,"role":"ADMIN","roles":[],"text":null})",
                                      R"({"id":3,"role":"MEMBER","roles":["MEMBER"],"text":null})"}));
  EXPECT_EQ(Structure(), FreshStructure(std::string(kRanks)));

  auto down = engine_->Down(ctx_, dir(), DownTarget{});
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(Structure(), before);
  // The down script turns the number 7 back into the text "7" and MEMBER back into USER, within
  // the lists as well.
  EXPECT_EQ(Rows("SELECT id, role, roles, note FROM m ORDER BY id"),
            (std::vector<std::string>{R"({"id":1,"role":"USER","roles":["USER","ADMIN"],"note":"7"})",
                                      R"({"id":2,"role":"ADMIN","roles":[],"note":null})",
                                      R"({"id":3,"role":"USER","roles":["USER"],"note":null})"}));
}

// The risks of what follows a rename are measured under the names the
// database has before it: a renamed column made required over NULLs is
// refused, a renamed column's type change counts its values.
TEST_F(RenameTest, RisksOfRenamedColumnsAreMeasured) {
  ASSERT_TRUE(DevWith("model Item {\n  id    Int     @id\n  label String?\n  n     Int?\n}\n", "init", {}));
  // Leaves exactly one NULL in `label` and one value in `n`, the two counts that the messages
  // below must give.
  Exec("INSERT INTO item VALUES (1, NULL, 5), (2, 'b', NULL)");
  const std::vector<RenameHint> hints = {{"model", "", "", "Item", "Thing"},
                                         {"", "Thing", "", "label", "title"},
                                         {"", "Thing", "", "n", "count"}};
  // The hints name "title" and "thing", but the message must speak of "label" and "item", the
  // names that exist in the database at that moment.
  auto refused = DevWith("model Thing {\n  id    Int     @id\n  title String\n  count Int?\n}\n",
                         "required", hints);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "migration refused, nothing was written or applied: the column \"label\" of table "
            "\"item\" is made required without a default, but 1 row holds NULL in it; give those "
            "rows a value first");
  // Reuses the same hints, which is possible because the refused call wrote nothing and the old
  // names are still in place. The title stays optional this time, so the NULL is no obstacle.
  auto changed = DevWith("model Thing {\n  id    Int     @id\n  title String?\n  count Boolean?\n}\n",
                         "type", hints);
  ASSERT_TRUE(changed) << changed.error().message();
  // The first warning describes the data before the migration and uses the old names; the second
  // is about undoing it later and uses the new ones.
  EXPECT_EQ(changed->warnings,
            (std::vector<std::string>{
                "the column \"n\" of table \"item\" changes type from Int to Boolean; its 1 "
                "non-null value may fail to convert",
                "the column \"thing\".\"count\" changes type from Int to Boolean in this migration; "
                "down.sql changes it back, but values do not get back what the conversion took "
                "from them"}));
  EXPECT_EQ(Rows("SELECT id, title, count FROM thing ORDER BY id"),
            (std::vector<std::string>{R"({"id":1,"title":null,"count":true})",
                                      R"({"id":2,"title":"b","count":null})"}));
}

// A drop and an add that may be a rename: nothing is written or applied
// until the request names the renames, creates only, or applies the drops.
TEST_F(RenameTest, LikelyRenamesHoldTheMigrationBack) {
  const std::string init = "enum E {\n  A\n}\n\nmodel M {\n  id Int @id\n  a  Int?\n}\n\n"
                           "model Old {\n  id Int @id\n  x  String\n}\n";
  auto first = DevWith(init, "init", {});
  ASSERT_TRUE(first) << first.error().message();
  Exec("INSERT INTO m VALUES (1, 5)");
  // Three pairs can be taken for renames: Old and New with the same fields, `a` and `b` with the
  // same type, E and F with the same value. The new String field `c` is not offered as a match for
  // the Int field `a`.
  const std::string next = "enum F {\n  A\n}\n\nmodel M {\n  id Int @id\n  b  Int?\n  c  String?\n}\n\n"
                           "model New {\n  id Int @id\n  x  String\n}\n";

  auto held = DevWith(next, "next", {});
  ASSERT_TRUE(held) << held.error().message();
  // Holding back is a successful result, not an error. The empty id and path are what tell a
  // caller that no migration exists.
  EXPECT_EQ(held->migrationId, "");
  EXPECT_EQ(held->filePath, "");
  EXPECT_EQ(held->message,
            "Possible renames found, nothing was written or applied: name them in renames, or "
            "give applyDestructive: true to drop and add");
  ASSERT_EQ(held->renameCandidates.size(), 3u);
  EXPECT_EQ(held->renameCandidates[0].kind, RenameKind::kModel);
  EXPECT_EQ(held->renameCandidates[0].from, "Old");
  EXPECT_EQ(held->renameCandidates[0].to, "New");
  EXPECT_EQ(held->renameCandidates[1].kind, RenameKind::kField);
  EXPECT_EQ(held->renameCandidates[1].model, "M");
  EXPECT_EQ(held->renameCandidates[1].from, "a");
  EXPECT_EQ(held->renameCandidates[1].to, "b");
  EXPECT_EQ(held->renameCandidates[2].kind, RenameKind::kEnum);
  EXPECT_EQ(held->renameCandidates[2].from, "E");
  EXPECT_EQ(held->renameCandidates[2].to, "F");
  // Today's warnings stay.
  EXPECT_EQ(held->warnings.front(),
            "the column \"a\" of table \"m\" holds 1 non-null value, which will be lost when it is "
            "dropped");
  EXPECT_EQ(MigrationDirNames(), std::vector<std::string>{first->migrationId});
  // The database is untouched too: `a` is still there, and neither `b` nor `c` has been added.
  EXPECT_EQ(Columns("m"), (std::vector<std::string>{"id integer NO", "a integer YES"}));

  // Created only: written, the candidates still listed.
  auto created = DevWith(next, "next", {}, true);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->renameCandidates.size(), 3u);
  EXPECT_EQ(MigrationDirNames().size(), 2u);
  // Deletes the migration that was written but not applied, so the next call starts from init
  // alone again.
  fs::remove_all(dir() + "/" + created->migrationId);

  // Named: the values stay; the other candidates go by drop and add.
  auto named = DevWith(next, "next", {{"", "M", "", "a", "b"}}, false, true);
  ASSERT_TRUE(named) << named.error().message();
  // The two pairs without a hint are still listed, although applyDestructive has let them go
  // through as drops and adds.
  EXPECT_EQ(named->renameCandidates.size(), 2u);
  // The 5 stored under `a` is now read from `b`, which a drop and add would have left NULL.
  EXPECT_EQ(Rows("SELECT id, b, c FROM m"), std::vector<std::string>{R"({"id":1,"b":5,"c":null})"});
  EXPECT_TRUE(TableExists("new"));
  EXPECT_FALSE(TableExists("old"));
}

// Hints that name nothing: refused with the path of the entry's key,
// before anything is written.
TEST_F(RenameTest, HintsThatNameNothingAreRefused) {
  const std::string init = "enum E {\n  A\n}\n\nmodel M {\n  id Int @id\n  a  Int?\n}\n";
  auto first = DevWith(init, "init", {});
  ASSERT_TRUE(first) << first.error().message();
  const std::string next = "enum E {\n  B\n}\n\nmodel M {\n  id Int @id\n  b  Int?\n}\n";
  // One refused request. `index` is the position of the faulty hint in the list and `key` the
  // member at fault; together with "renames" they form the expected error path.
  struct Case {
    std::vector<RenameHint> hints;
    int64_t index;
    std::string key;
    std::string message;
  };
  // A valid hint. Put before a bad one, it shows that the index points at the faulty entry, and
  // given twice, it makes the second copy the one refused.
  const RenameHint good{"", "M", "", "a", "b"};
  // A hint has to fit both schemas: `from` must be in the previous one and gone from the new one,
  // and `to` must be in the new one. That is why `id` is refused as a source, since M still has
  // it.
  const std::vector<Case> cases = {
      {{{"", "Nope", "", "a", "b"}}, 0, "model", "model 'Nope' is not in the schema"},
      {{{"", "M", "", "zz", "b"}}, 0, "from", "field 'zz' is not in model 'M' of the previous schema"},
      {{{"", "M", "", "a", "zz"}}, 0, "to", "field 'zz' is not in model 'M'"},
      {{{"", "M", "", "id", "b"}}, 0, "from", "field 'id' is still in model 'M'"},
      {{good, {"model", "", "", "X", "M"}}, 1, "from", "model 'X' is not in the previous schema"},
      {{{"weird", "", "", "a", "b"}}, 0, "kind",
       "unknown rename kind 'weird'; use model, field, enum or enumValue"},
      {{{"", "", "", "a", "b"}}, 0, "kind",
       "a rename needs \"model\" (a field), \"enum\" (an enum value) or \"kind\" (\"model\", "
       "\"enum\")"},
      {{{"", "M", "", "", "b"}}, 0, "from", "a rename needs \"from\""},
      {{{"", "", "Nope", "A", "B"}}, 0, "enum", "enum 'Nope' is not in the schema"},
      {{{"", "", "E", "C", "B"}}, 0, "from", "value 'C' is not in enum 'E' of the previous schema"},
      {{{"enum", "", "", "E", "F"}}, 0, "from", "enum 'E' is still in the schema"},
      {{good, good}, 1, "from", "'a' is renamed twice"},
  };
  // Refused requests leave nothing behind, so the rows can share one database and one directory
  // without resetting them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = DevWith(next, "next", c.hints);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(got.error().kind(), ErrorKind::kInvalidArgument);
    ASSERT_NE(got.error().details(), nullptr);
    EXPECT_EQ(got.error().details()->path, (ErrorPath{std::string("renames"), c.index, c.key}));
  }
  // Checked once after the loop: a migration written by any of the refused requests would show up
  // beside the first.
  EXPECT_EQ(MigrationDirNames(), std::vector<std::string>{first->migrationId});
}

}  // namespace
}  // namespace kestrum::migration
