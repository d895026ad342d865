// Keys, unique constraints, indexes and referential actions against
// PostgreSQL: what a push creates, what deletes do row by row, upserts on a
// compound key, and migrations that arrive at the structure a push makes.
#include "engine_fixture.h"
#include "migration/diff.h"
#include "migration/migration_sql.h"

namespace kestrum::engine::testing {
namespace {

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
  // The structure of the current schema, read from the catalog: one line
  // per table column (type, nullability, default), constraint (its
  // definition) and index (its definition), and per enum type.
  std::string Structure() {
    return Rows(R"(
SELECT string_agg(line, E'\n' ORDER BY line) AS s FROM (
  SELECT 'column ' || table_name || '.' || column_name || ' ' || data_type || ' ' || is_nullable || ' ' ||
         coalesce(column_default, '-') AS line
  FROM information_schema.columns WHERE table_schema = current_schema()
  UNION ALL
  SELECT 'constraint ' || conrelid::regclass::text || ' ' || conname || ' ' || pg_get_constraintdef(oid)
  FROM pg_constraint WHERE connamespace = current_schema()::regnamespace
  UNION ALL
  SELECT 'index ' || tablename || ' ' || indexname || ' ' ||
         replace(indexdef, current_schema() || '.', '')
  FROM pg_indexes WHERE schemaname = current_schema()
  UNION ALL
  SELECT 'enum ' || t.typname || ' ' || string_agg(e.enumlabel, ',' ORDER BY e.enumsortorder)
  FROM pg_type t JOIN pg_enum e ON e.enumtypid = t.oid
  WHERE t.typnamespace = current_schema()::regnamespace GROUP BY t.typname
) lines)");
  }

  // Drops every table and enum type of the test's schema.
  void Wipe() {
    Sql(R"(DO $$ DECLARE r record; BEGIN
  FOR r IN SELECT tablename FROM pg_tables WHERE schemaname = current_schema() LOOP
    EXECUTE 'DROP TABLE IF EXISTS ' || quote_ident(r.tablename) || ' CASCADE';
  END LOOP;
  FOR r IN SELECT typname FROM pg_type WHERE typnamespace = current_schema()::regnamespace AND typtype = 'e' LOOP
    EXECUTE 'DROP TYPE ' || quote_ident(r.typname);
  END LOOP;
END $$)");
  }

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
    EXPECT_NE(s.find(want), std::string::npos) << want << "\nnot in\n" << s;
  }
}

// A push over tables made without the constraints adds them, indexes
// included, and leaves rows and everything else alone.
TEST_F(ConstraintsTest, RepushAddsWhatIsMissingOnly) {
  Load(std::string(kHeader) + std::string(kAuthors));
  const std::string pushed = Structure();
  Sql("ALTER TABLE \"post\" DROP CONSTRAINT \"post_author_id_title_key\"");
  Sql("ALTER TABLE \"post\" DROP CONSTRAINT \"post_author_id_fkey\"");
  Sql("DROP INDEX \"post_title_idx\"");
  Sql("INSERT INTO \"user\" (\"id\") VALUES (1)");
  Sql("INSERT INTO \"post\" (\"id\", \"author_id\", \"title\") VALUES (1, 1, 'a')");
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
  Sql("INSERT INTO \"post\" (\"id\", \"author_id\", \"title\", \"editor_id\") VALUES "
      "(1, 1, 'a', 2), (2, 1, 'b', NULL), (3, 2, 'c', 1), (4, 2, 'd', 2)");
  auto deleted = Exec("User", "delete", R"({"where": {"id": 1}})");
  ASSERT_TRUE(deleted) << deleted.error().message();
  // User 1's posts are gone; post 3, which user 1 edited, loses its editor.
  EXPECT_EQ(Rows("SELECT id, author_id, editor_id FROM \"post\" ORDER BY id"),
            R"([{"author_id":2,"editor_id":null,"id":3},{"author_id":2,"editor_id":2,"id":4}])");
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
  EXPECT_EQ(
      Ok("User", "findMany",
         R"({"orderBy": {"id": "asc"}, "select": {"id": true, "_count": true, "posts": {"select": {"id": true}, "orderBy": {"id": "asc"}}, "edited": {"select": {"id": true}, "orderBy": {"id": "asc"}}}})"),
      R"([{"_count":{"edited":1,"posts":2},"edited":[{"editor_id":1,"id":3}],"id":1,"posts":[{"author_id":1,"id":1},{"author_id":1,"id":2}]},)"
      R"({"_count":{"edited":2,"posts":2},"edited":[{"editor_id":2,"id":1},{"editor_id":2,"id":4}],"id":2,"posts":[{"author_id":2,"id":3},{"author_id":2,"id":4}]}])");
  EXPECT_EQ(Ok("User", "findMany", R"({"select": {"id": true}, "where": {"edited": {"some": {"id": 3}}}})"),
            R"([{"id":1}])");
  EXPECT_EQ(Ok("User", "create", R"({"data": {"id": 3, "edited": {"connect": {"id": 2}}}, "select": {"id": true}})"),
            R"({"id":3})");
  EXPECT_EQ(Rows("SELECT id, author_id, editor_id FROM \"post\" WHERE id = 2"),
            R"([{"author_id":1,"editor_id":3,"id":2}])");
}

TEST_F(ConstraintsTest, UpsertOnCompoundUnique) {
  Load(std::string(kHeader) + std::string(kAuthors));
  Sql("INSERT INTO \"user\" (\"id\") VALUES (1)");
  const std::string args =
      R"({"where": {"authorId_title": {"authorId": 1, "title": "x"}},
          "create": {"id": 1, "authorId": 1, "title": "x"}, "update": {"views": 5}})";
  auto first = Exec("Post", "upsert", args);
  ASSERT_TRUE(first) << first.error().message();
  auto second = Exec("Post", "upsert", args);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(Rows("SELECT id, author_id, title, views FROM \"post\""),
            R"([{"author_id":1,"id":1,"title":"x","views":5}])");
}

// Schema A, then the migration to B, gives the structure of a push of B on
// an empty database.
TEST_F(ConstraintsTest, MigrationArrivesWherePushArrives) {
  struct Pair { const char* name; const char* a; const char* b; };
  const Pair pairs[] = {
      {"unique added", "model M {\n id Int @id\n a Int\n b Int\n}",
       "model M {\n id Int @id\n a Int @unique\n b Int\n @@unique([a, b])\n}"},
      {"unique removed", "model M {\n id Int @id\n a Int @unique\n b Int\n @@unique([a, b])\n}",
       "model M {\n id Int @id\n a Int\n b Int\n}"},
      {"unique renamed", "model M {\n id Int @id\n a Int\n @@unique([a])\n}",
       "model M {\n id Int @id\n a Int\n @@unique([a], map: \"m_a_uq\")\n}"},
      {"index added", "model M {\n id Int @id\n a Int\n b Int\n}",
       "model M {\n id Int @id\n a Int\n b Int\n @@index([a, b])\n @@index([b], map: \"by_b\")\n}"},
      {"index removed", "model M {\n id Int @id\n a Int\n @@index([a])\n}", "model M {\n id Int @id\n a Int\n}"},
      {"composite primary key", "model M {\n a Int @id\n b Int\n}", "model M {\n a Int\n b Int\n @@id([a, b])\n}"},
      {"column added with unique", "model M {\n id Int @id\n}",
       "model M {\n id Int @id\n a Int @unique\n b Int\n @@unique([id, b])\n}"},
      {"column with unique dropped", "model M {\n id Int @id\n a Int @unique\n b Int\n @@unique([a, b])\n}",
       "model M {\n id Int @id\n}"},
      {"default changed", "model M {\n id Int @id\n a Int @default(1)\n b String @default(\"x\")\n c Int?\n}",
       "model M {\n id Int @id\n a Int @default(2)\n b String\n c Int? @default(3)\n}"},
      {"optional to required", "model M {\n id Int @id\n a Int?\n b Int\n}", "model M {\n id Int @id\n a Int\n b Int?\n}"},
      {"type changed", "model M {\n id Int @id\n a Int\n b Int\n}", "model M {\n id Int @id\n a BigInt\n b Float\n}"},
      {"widened", "model M {\n id Int @id\n a Int\n b BigInt?\n c Boolean\n d DateTime?\n}",
       "model M {\n id Int @id\n a Decimal\n b Decimal?\n c String\n d String?\n}"},
      {"made required with a default", "model M {\n id Int @id\n a String?\n b DateTime? @default(now())\n c Int?\n}",
       "model M {\n id Int @id\n a String @default(\"x\")\n b DateTime @default(now())\n c Int @default(0) @unique\n}"},
      {"made optional with a default", "model M {\n id Int @id\n a String @default(\"x\")\n}",
       "model M {\n id Int @id\n a String? @default(\"x\")\n}"},
      {"required column added with a default", "model M {\n id Int @id\n}",
       "model M {\n id Int @id\n a String @default(\"x\")\n b Boolean @default(false)\n}"},
      {"referential action changed",
       "model U {\n id Int @id\n ms M[]\n}\nmodel M {\n id Int @id\n uId Int\n u U @relation(fields: [uId], references: [id])\n}",
       "model U {\n id Int @id\n ms M[]\n}\nmodel M {\n id Int @id\n uId Int\n u U @relation(fields: [uId], references: [id], onDelete: Cascade, onUpdate: SetDefault)\n}"},
      {"relation added over new column",
       "model U {\n id Int @id\n}\nmodel M {\n id Int @id\n}",
       "model U {\n id Int @id\n ms M[]\n}\nmodel M {\n id Int @id\n uId Int?\n u U? @relation(fields: [uId], references: [id], onDelete: SetNull)\n}"},
      {"enum values added and removed", "enum E {\n A\n B\n}\nmodel M {\n id Int @id\n e E @default(A)\n}",
       "enum E {\n B\n C\n}\nmodel M {\n id Int @id\n e E @default(C)\n}"},
      {"new table with index and compound key", "model U {\n id Int @id\n}",
       "model U {\n id Int @id\n}\nmodel N {\n a Int\n b Int\n @@id([a, b])\n @@index([b])\n}"},
      // Many-to-many relations: their join tables come and go with them.
      {"many-to-many added", "model P {\n id Int @id\n}\nmodel T {\n id String @id\n}",
       "model P {\n id Int @id\n ts T[]\n}\nmodel T {\n id String @id\n ps P[]\n}"},
      {"many-to-many removed",
       "model P {\n id Int @id\n ts T[]\n}\nmodel T {\n id String @id\n ps P[]\n}",
       "model P {\n id Int @id\n}\nmodel T {\n id String @id\n}"},
      {"many-to-many on both sides, one renamed, a self-relation added",
       "model P {\n id Int @id\n ts T[]\n}\nmodel T {\n id String @id\n ps P[]\n}",
       "model P {\n id Int @id\n ts T[] @relation(\"tagging\")\n likes P[] @relation(\"likes\")\n"
       " likedBy P[] @relation(\"likes\")\n}\nmodel T {\n id String @id\n ps P[] @relation(\"tagging\")\n}"},
      {"many-to-many with new models", "model U {\n id Int @id\n}",
       "model U {\n id Int @id\n}\nmodel P {\n id Int @id\n ts T[]\n}\nmodel T {\n id Int @id\n ps P[]\n}"},
  };
  for (const Pair& p : pairs) {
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
