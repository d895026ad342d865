// Keys, unique constraints, indexes and referential actions against
// PostgreSQL: what a push creates, what deletes do row by row, upserts on a
// compound key, and migrations that arrive at the structure a push makes.
#include "engine_fixture.h"
#include "migration/diff.h"
#include "migration/migration_sql.h"
#include "support/migration_pairs.h"

namespace kestrum::engine::testing {
namespace {

// Checks what PostgreSQL holds after schema pushes, deletes, upserts and migrations. The tests
// load a schema through the fixture, which pushes it, and then compare either the catalog text
// from Structure or rows read with raw SQL. The migration test also calls Wipe before it loads
// another schema, and Run to apply a generated script. The schema here gives Post two keys to
// User, one required and cascading, one optional and set to null, so a mix-up between them shows
// in the results.
constexpr std::string_view kAuthors = R"(
model User {
  id      Int    @id
  posts   Post[] @relation("author")
  edited  Post[] @relation("editor")
}
model Post {
  id       Int    @id
  authorId Int
  title    String
  views    Int    @default(0)
  editorId Int?
  author   User   @relation("author", fields: [authorId], references: [id], onDelete: Cascade)
  editor   User?  @relation("editor", fields: [editorId], references: [id], onDelete: SetNull)
  @@unique([authorId, title])
  @@index([title])
}
)";

class ConstraintsTest : public EngineTest {
 protected:
  void Run(const std::string& script) {
    // The script's statements one by one, as a deploy runs them.
    std::string_view rest = script;
    while (!rest.empty()) {
      std::size_t end = rest.find(";\n\n");
      if (end == std::string_view::npos) end = rest.size() - 2;
      Sql(rest.substr(0, end));
      rest.remove_prefix(std::min(rest.size(), end + 3));
    }
  }
};

// Pins the generated names as well as the definitions, because later pushes and migrations are
// compared by name too.
TEST_F(ConstraintsTest, PushCreatesDeclaredConstraintsAndIndexes) {
  Load(std::string(kHeader) + std::string(kAuthors));
  const std::string s = Structure();
  // (The structure is JSON text: a quote inside reads \".)
  for (const char* want : {
           "constraint post post_author_id_fkey FOREIGN KEY (author_id) REFERENCES \\\"user\\\"(id) ON DELETE CASCADE",
           "constraint post post_editor_id_fkey FOREIGN KEY (editor_id) REFERENCES \\\"user\\\"(id) ON DELETE SET NULL",
           "constraint post post_author_id_title_key UNIQUE (author_id, title)",
           "index post post_title_idx CREATE INDEX post_title_idx ON post USING btree (title)",
       }) {
    // A substring search lets the columns and primary keys stand in the text without being listed
    // here.
    EXPECT_NE(s.find(want), std::string::npos) << want << "\nnot in\n" << s;
  }
}

// A push over tables made without the constraints adds them, indexes
// included, and leaves rows and everything else alone.
TEST_F(ConstraintsTest, RepushAddsWhatIsMissingOnly) {
  Load(std::string(kHeader) + std::string(kAuthors));
  const std::string pushed = Structure();
  // Dropping the constraint also drops the unique index behind it, so two lines leave the
  // structure.
  Sql("ALTER TABLE \"post\" DROP CONSTRAINT \"post_author_id_title_key\"");
  Sql("ALTER TABLE \"post\" DROP CONSTRAINT \"post_author_id_fkey\"");
  Sql("DROP INDEX \"post_title_idx\"");
  Sql("INSERT INTO \"user\" (\"id\") VALUES (1)");
  // The row satisfies the dropped unique and foreign keys, so the next push can add them back over
  // existing data.
  Sql("INSERT INTO \"post\" (\"id\", \"author_id\", \"title\") VALUES (1, 1, 'a')");
  // Proves that the drops changed the structure; without it the comparison after the push could
  // pass with nothing repaired.
  ASSERT_NE(Structure(), pushed);
  Load(std::string(kHeader) + std::string(kAuthors));
  EXPECT_EQ(Structure(), pushed);
  // Once more: nothing to do.
  Load(std::string(kHeader) + std::string(kAuthors));
  EXPECT_EQ(Structure(), pushed);
  EXPECT_EQ(Rows("SELECT count(*) AS n FROM \"post\""), R"([{"n":1}])");
}

TEST_F(ConstraintsTest, DeletesCascadeAndSetNullRowByRow) {
  Load(std::string(kHeader) + std::string(kAuthors));
  Sql("INSERT INTO \"user\" (\"id\") VALUES (1), (2)");
  // The four posts cover the combinations: user 1 as author with and without an editor, user 1 as
  // editor of another's post, and user 2 as both author and editor.
  Sql("INSERT INTO \"post\" (\"id\", \"author_id\", \"title\", \"editor_id\") VALUES "
      "(1, 1, 'a', 2), (2, 1, 'b', NULL), (3, 2, 'c', 1), (4, 2, 'd', 2)");
  auto deleted = Exec("User", "delete", R"({"where": {"id": 1}})");
  ASSERT_TRUE(deleted) << deleted.error().message();
  // User 1's posts are gone; post 3, which user 1 edited, loses its editor.
  EXPECT_EQ(Rows("SELECT id, author_id, editor_id FROM \"post\" ORDER BY id"),
            R"([{"author_id":2,"editor_id":null,"id":3},{"author_id":2,"editor_id":2,"id":4}])");
  // Post 4 has user 2 as author and editor, so this delete reaches the same row through both keys,
  // and the cascade has to win.
  deleted = Exec("User", "delete", R"({"where": {"id": 2}})");
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(Rows("SELECT count(*) AS n FROM \"post\""), R"([{"n":0}])");
}

// Two relations between the same models: each list relation loads,
// counts, filters and writes through the key of its own relation name.
TEST_F(ConstraintsTest, TwoRelationsBetweenTheSameModelsKeepTheirKeys) {
  Load(std::string(kHeader) + std::string(kAuthors));
  Sql("INSERT INTO \"user\" (\"id\") VALUES (1), (2)");
  Sql("INSERT INTO \"post\" (\"id\", \"author_id\", \"title\", \"editor_id\") VALUES "
      "(1, 1, 'a', 2), (2, 1, 'b', NULL), (3, 2, 'c', 1), (4, 2, 'd', 2)");
  // Loading through the wrong key would show: user 1 wrote posts 1 and 2 but edited post 3. The
  // key column of the relation comes back in each child although the select names just the id.
  EXPECT_EQ(
      Ok("User", "findMany",
         R"({"orderBy": {"id": "asc"}, "select": {"id": true, "_count": true, "posts": {"select": {"id": true}, "orderBy": {"id": "asc"}}, "edited": {"select": {"id": true}, "orderBy": {"id": "asc"}}}})"),
      R"([{"_count":{"edited":1,"posts":2},"edited":[{"editor_id":1,"id":3}],"id":1,"posts":[{"author_id":1,"id":1},{"author_id":1,"id":2}]},)"
      R"({"_count":{"edited":2,"posts":2},"edited":[{"editor_id":2,"id":1},{"editor_id":2,"id":4}],"id":2,"posts":[{"author_id":2,"id":3},{"author_id":2,"id":4}]}])");
  // Post 3 was written by user 2 and edited by user 1, so a filter through the author key would
  // answer 2.
  EXPECT_EQ(Ok("User", "findMany", R"({"select": {"id": true}, "where": {"edited": {"some": {"id": 3}}}})"),
            R"([{"id":1}])");
  EXPECT_EQ(Ok("User", "create", R"({"data": {"id": 3, "edited": {"connect": {"id": 2}}}, "select": {"id": true}})"),
            R"({"id":3})");
  // The connect must set editor_id and leave author_id at 1.
  EXPECT_EQ(Rows("SELECT id, author_id, editor_id FROM \"post\" WHERE id = 2"),
            R"([{"author_id":1,"editor_id":3,"id":2}])");
}

TEST_F(ConstraintsTest, UpsertOnCompoundUnique) {
  Load(std::string(kHeader) + std::string(kAuthors));
  Sql("INSERT INTO \"user\" (\"id\") VALUES (1)");
  // The where names the compound key by its field names joined with an underscore. The same
  // arguments serve both calls, so the state of the table alone decides between create and update.
  const std::string args =
      R"({"where": {"authorId_title": {"authorId": 1, "title": "x"}},
          "create": {"id": 1, "authorId": 1, "title": "x"}, "update": {"views": 5}})";
  auto first = Exec("Post", "upsert", args);
  ASSERT_TRUE(first) << first.error().message();
  auto second = Exec("Post", "upsert", args);
  ASSERT_TRUE(second) << second.error().message();
  // The create leaves views at its default 0, so 5 in a single row shows that the second call took
  // the update branch.
  EXPECT_EQ(Rows("SELECT id, author_id, title, views FROM \"post\""),
            R"([{"author_id":1,"id":1,"title":"x","views":5}])");
}

// Schema A, then the migration to B, gives the structure of a push of B on
// an empty database.
TEST_F(ConstraintsTest, MigrationArrivesWherePushArrives) {
  for (const auto& p : kestrum::testing::kMigrationSchemaPairs) {
    SCOPED_TRACE(p.name);
    Wipe();
    Load(std::string(kHeader) + p.b);
    const std::string pushed = Structure();
    const schema::Schema b = *schema_;

    Wipe();
    Load(std::string(kHeader) + p.a);
    const schema::Schema a = *schema_;
    auto script = migration::GenerateMigrationSQL(migration::DiffSchemas(&a, b), a, b, "postgresql");
    ASSERT_TRUE(script) << script.error().message();
    Run(*script);
    EXPECT_EQ(Structure(), pushed) << *script;
  }
}

}  // namespace
}  // namespace kestrum::engine::testing
