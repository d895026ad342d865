// Table and enum DDL, and the creation order of tables.
#include "fixture.h"
#include "schema/parser.h"
#include "schema/validator.h"

namespace kestrum::builder {
namespace {

using namespace testing;

// Puts the given fields into a model of their own and returns its CREATE TABLE text. The schema
// lives only for this call, which is enough because the result is a string of its own.
std::string TableOf(std::initializer_list<schema::Field> fields) {
  schema::Schema s;
  // The enum is present for the fields of type Role. ADMIN has a database name that differs from
  // its schema name, and O'NEIL holds a quote that has to be doubled in SQL.
  s.enums.push_back(E("Role", {{"USER", ""}, {"ADMIN", "admin"}, {"O'NEIL", ""}}));
  s.models.push_back(M("Thing", fields));
  return Builder("postgresql", s).BuildCreateTable(s.models[0]);
}

// The one column line of a single-field table.
std::string ColumnOf(schema::Field f) {
  std::string sql = TableOf({f});
  const std::string head = "CREATE TABLE IF NOT EXISTS \"thing\" (\n  ";
  // The frame around the column is checked before it is cut off, so a changed table header shows
  // up as itself. EXPECT is used because the ASSERT macros of GoogleTest need a function that
  // returns void.
  EXPECT_EQ(sql.substr(0, head.size()), head);
  EXPECT_EQ(sql.substr(sql.size() - 2), "\n)");
  // What remains is the text between the header and the two closing characters, a line break and a
  // parenthesis.
  return sql.substr(head.size(), sql.size() - head.size() - 2);
}

// A column line is built as name, type, NOT NULL, then UNIQUE or PRIMARY KEY, then DEFAULT. An
// autoincrement field is the exception: SERIAL or BIGSERIAL already implies NOT NULL and a
// default, so neither is written. The functions cuid and dbgenerated give no DEFAULT clause at
// all, so the database does not fill in those columns.
TEST(CreateTable, ColumnDefinitions) {
  struct Case { schema::Field field; const char* want; };
  // Some values are chosen for their edges. 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, so it would change if the default went through floating point. List defaults are escaped
  // twice, first as array elements and then as an SQL string: b'c becomes "b''c", and a quote
  // followed by a backslash becomes "\"\\". A null element is a bare NULL, since "NULL" in quotes
  // would be text. The enum name GONE, which Role does not have, is written unchanged.
  const Case cases[] = {
      {F("id", "Int").Id().DefaultFn("autoincrement"), R"("id" SERIAL PRIMARY KEY)"},
      {F("id", "BigInt").Id().DefaultFn("autoincrement"), R"("id" BIGSERIAL PRIMARY KEY)"},
      {F("email", "String").Unique(), R"("email" TEXT NOT NULL UNIQUE)"},
      {F("bio", "String").Optional(), R"("bio" TEXT)"},
      {F("createdAt", "DateTime").DefaultFn("now"), R"("created_at" TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP)"},
      {F("id", "String").Id().DefaultFn("uuid"), R"("id" TEXT NOT NULL PRIMARY KEY DEFAULT gen_random_uuid())"},
      {F("id", "String").Id().DefaultFn("cuid"), R"("id" TEXT NOT NULL PRIMARY KEY)"},
      {F("x", "String").DefaultFn("dbgenerated"), R"("x" TEXT NOT NULL)"},
      {F("note", "String").Default("it's"), R"("note" TEXT NOT NULL DEFAULT 'it''s')"},
      {F("ok", "Boolean").Default(false), R"("ok" BOOLEAN NOT NULL DEFAULT false)"},
      {F("ok", "Boolean").Default(true), R"("ok" BOOLEAN NOT NULL DEFAULT true)"},
      {F("n", "Int").Default(0), R"("n" INTEGER NOT NULL DEFAULT 0)"},
      // Only an optional field is nullable, with or without a default.
      {F("n", "Int").Optional().Default(0), R"("n" INTEGER DEFAULT 0)"},
      {F("n", "BigInt").Default(int64_t{9007199254740993}), R"("n" BIGINT NOT NULL DEFAULT 9007199254740993)"},
      {F("r", "Float").Default(1.5), R"("r" DOUBLE PRECISION NOT NULL DEFAULT 1.5)"},
      {F("r", "Float").Default(2.0), R"("r" DOUBLE PRECISION NOT NULL DEFAULT 2)"},
      {F("r", "Float").Default(1e7), R"("r" DOUBLE PRECISION NOT NULL DEFAULT 1e+07)"},
      {F("d", "Decimal"), R"("d" DECIMAL(65,30) NOT NULL)"},
      {F("j", "Json").Optional(), R"("j" JSONB)"},
      {F("b", "Bytes"), R"("b" BYTEA NOT NULL)"},
      {F("u", "Unsupported"), R"("u" TEXT NOT NULL)"},
      // List fields are arrays of their element's type; @default([]) is the
      // empty list.
      {F("tags", "String").List().Default(nullptr), R"("tags" TEXT[] NOT NULL DEFAULT '{}')"},
      {F("tags", "String").List().Default(bj::array{"a", "b'c", nullptr, "\"\\"}),
       R"("tags" TEXT[] NOT NULL DEFAULT '{"a","b''c",NULL,"\"\\"}')"},
      {F("n", "Int").List().Default(bj::array{1, 2}), R"("n" INTEGER[] NOT NULL DEFAULT '{"1","2"}')"},
      {F("at", "DateTime").List().Optional(), R"("at" TIMESTAMP(3)[])"},
      {F("moods", "Role").Enum().List(), R"("moods" TEXT[] NOT NULL)"},
      // Enum fields are TEXT; a bare value name is a literal string.
      {F("role", "Role").Enum().Default("ADMIN"), R"("role" TEXT NOT NULL DEFAULT 'admin')"},
      // An enum-kind default goes through the value's database name.
      {F("role", "Role").Enum().DefaultEnum("ADMIN"), R"("role" TEXT NOT NULL DEFAULT 'admin')"},
      {F("role", "Role").Enum().DefaultEnum("O'NEIL"), R"("role" TEXT NOT NULL DEFAULT 'O''NEIL')"},
      {F("role", "Role").Enum().DefaultEnum("GONE"), R"("role" TEXT NOT NULL DEFAULT 'GONE')"},
      {F("userName", "String").Map("user name"), R"("user name" TEXT NOT NULL)"},
  };
  // The field name is shown on a mismatch, and the loop goes on to the remaining cases.
  for (const auto& c : cases) EXPECT_EQ(ColumnOf(c.field), c.want) << c.field.name;
}

TEST(CreateTable, ForeignKeysAndLayout) {
  const schema::Schema s = BlogSchema();
  const Builder b("postgresql", s);
  // The relation field author has no column. It appears just as the foreign key at the end, on
  // author_id, and without ON DELETE or ON UPDATE because the relation declares no action.
  EXPECT_EQ(b.BuildCreateTable(s.models[1]),
            "CREATE TABLE IF NOT EXISTS \"post\" (\n"
            "  \"id\" SERIAL PRIMARY KEY,\n"
            "  \"title\" TEXT NOT NULL,\n"
            "  \"published\" BOOLEAN NOT NULL DEFAULT false,\n"
            "  \"author_id\" INTEGER NOT NULL,\n"
            "  FOREIGN KEY (\"author_id\") REFERENCES \"user\" (\"id\")\n"
            ")");
  // The list side of the relation gives no foreign key.
  EXPECT_EQ(b.BuildCreateTable(s.models[0]),
            "CREATE TABLE IF NOT EXISTS \"user\" (\n"
            "  \"id\" SERIAL PRIMARY KEY,\n"
            "  \"email\" TEXT NOT NULL UNIQUE,\n"
            "  \"name\" TEXT,\n"
            "  \"role\" TEXT NOT NULL DEFAULT 'USER',\n"
            "  \"created_at\" TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP\n"
            ")");
}

TEST(CreateTable, ForeignKeyEdgeCases) {
  schema::Schema s;
  // Tenant is unique because PostgreSQL accepts a foreign key only to columns under a primary key
  // or unique constraint, and the relations below refer to it.
  s.models.push_back(M("Account", {F("id", "Int").Id(), F("tenant", "Int").Unique()}));
  // Names that match no field are dropped from each list on its own, before the lists are paired.
  // For acct, (a, zz, b) becomes (a, b) and (id, tenant, nope) becomes (id, tenant), so b is
  // paired with tenant although the two stood at different positions. In w the fields argument is
  // a number, neither a string nor a list, and counts as naming nothing.
  s.models.push_back(M("Member", {
      F("a", "Int"),
      F("b", "Int").Map("b_col"),
      // Two columns, names matching nothing passed over.
      F("acct", "Account").Model().Relation({"a", "zz", "b"}, {"id", "tenant", "nope"}),
      // No fields/references, unknown target, nothing that matches: no key.
      F("x", "Account").Model().Attr("relation", schema::Args{{"fields", bj::array{"a"}}}),
      F("y", "Ghost").Model().Relation({"a"}, {"id"}),
      F("z", "Account").Model().Relation({"nope"}, {"id"}),
      F("w", "Account").Model().Attr("relation", schema::Args{{"fields", 1}, {"references", bj::array{"id"}}}),
      F("list", "Account").Model().List().Relation({"a"}, {"id"}),
      // A single string works like a one-element list.
      F("one", "Account").Model().Attr("relation", schema::Args{{"fields", "b"}, {"references", "tenant"}}),
  }));
  // Of the seven relation fields just acct and one give a key. Both write b as b_col, since
  // foreign keys use column names and not field names.
  EXPECT_EQ(Builder("postgresql", s).BuildCreateTable(s.models[1]),
            "CREATE TABLE IF NOT EXISTS \"member\" (\n"
            "  \"a\" INTEGER NOT NULL,\n"
            "  \"b_col\" INTEGER NOT NULL,\n"
            "  FOREIGN KEY (\"a\", \"b_col\") REFERENCES \"account\" (\"id\", \"tenant\"),\n"
            "  FOREIGN KEY (\"b_col\") REFERENCES \"account\" (\"tenant\")\n"
            ")");
  // Model attributes produce nothing; dbName names the table.
  schema::Model m = M("Odd", {});
  // The table name is taken from dbName as it stands, while the map attribute set below has no
  // effect on it.
  m.dbName = "odd_things";
  m.attributes.push_back(schema::ModelAttribute{"map", schema::Args{{"_0", "ignored"}}});
  // The model is not part of the schema given to the Builder; the statement is made from the model
  // passed in. Without fields the body is just the indentation between the parentheses.
  EXPECT_EQ(Builder("postgresql", s).BuildCreateTable(m), "CREATE TABLE IF NOT EXISTS \"odd_things\" (\n  \n)");
}

// Keys over several columns, named and unnamed unique constraints, indexes
// and referential actions, as table DDL writes them and as they are added,
// ensured and dropped one by one.
TEST(CreateTable, DeclaredConstraints) {
  // Unlike the tables above, this schema comes from text, so the attributes have the form that the
  // parser gives them. It covers each way to name a constraint: by default, by name and by map.
  auto parsed = schema::Parse(R"(
model User {
  id    Int     @id
  email String  @unique(map: "user_email_uq")
  posts Post[]
}
model Post {
  authorId Int
  title    String
  slug     String  @unique
  editorId Int?
  author   User  @relation(fields: [authorId], references: [id], onDelete: Cascade, onUpdate: Restrict)
  editor   User? @relation("ed", fields: [editorId], references: [id], onDelete: SetNull, map: "post_editor")
  @@id([authorId, title])
  @@unique([title, slug], name: "titleSlug")
  @@unique([slug, authorId], map: "post_slug_author")
  @@index([title])
  @@index([slug, title], map: "post_by_slug")
}
)");
  // The test must stop here on a parse error, because the result is dereferenced next.
  ASSERT_TRUE(parsed) << parsed.error().message();
  schema::Schema s = std::move(*parsed);
  // Type resolution comes after parsing and before the Builder is used, as for the other parsed
  // schemas below.
  schema::ResolveFieldTypes(s);
  const Builder b("postgresql", s);
  // A unique field with a map name stays on its column line, with CONSTRAINT and the name put
  // before UNIQUE.
  EXPECT_EQ(b.BuildCreateTable(s.models[0]),
            "CREATE TABLE IF NOT EXISTS \"user\" (\n"
            "  \"id\" INTEGER NOT NULL PRIMARY KEY,\n"
            "  \"email\" TEXT NOT NULL CONSTRAINT \"user_email_uq\" UNIQUE\n"
            ")");
  // Uniqueness of one field is written on its column, while keys over several columns follow as
  // named constraints. The argument name: "titleSlug" does not reach the database: the constraint
  // is still post_title_slug_key, and just map sets a database name. Actions are written when
  // declared, so the editor key has ON DELETE but no ON UPDATE. The two indexes are absent, as
  // CREATE TABLE in PostgreSQL has no clause for plain indexes.
  EXPECT_EQ(b.BuildCreateTable(s.models[1]),
            "CREATE TABLE IF NOT EXISTS \"post\" (\n"
            "  \"author_id\" INTEGER NOT NULL,\n"
            "  \"title\" TEXT NOT NULL,\n"
            "  \"slug\" TEXT NOT NULL UNIQUE,\n"
            "  \"editor_id\" INTEGER,\n"
            "  CONSTRAINT \"post_pkey\" PRIMARY KEY (\"author_id\", \"title\"),\n"
            "  CONSTRAINT \"post_title_slug_key\" UNIQUE (\"title\", \"slug\"),\n"
            "  CONSTRAINT \"post_slug_author\" UNIQUE (\"slug\", \"author_id\"),\n"
            "  FOREIGN KEY (\"author_id\") REFERENCES \"user\" (\"id\") ON DELETE CASCADE ON UPDATE RESTRICT,\n"
            "  CONSTRAINT \"post_editor\" FOREIGN KEY (\"editor_id\") REFERENCES \"user\" (\"id\") ON DELETE SET NULL\n"
            ")");

  struct Case { const char* name; const char* add; const char* drop; };
  // The rows follow the order of TableConstraints: primary key, unique constraints of fields and
  // then of the model, foreign keys, indexes. The names post_slug_key and post_author_id_fkey are
  // not written in the table DDL above. They equal the names PostgreSQL gives to such unnamed
  // constraints, so dropping by name also works on a table made by that DDL.
  const Case cases[] = {
      {"post_pkey", "ALTER TABLE \"post\" ADD CONSTRAINT \"post_pkey\" PRIMARY KEY (\"author_id\", \"title\")",
       "ALTER TABLE \"post\" DROP CONSTRAINT IF EXISTS \"post_pkey\""},
      {"post_slug_key", "ALTER TABLE \"post\" ADD CONSTRAINT \"post_slug_key\" UNIQUE (\"slug\")",
       "ALTER TABLE \"post\" DROP CONSTRAINT IF EXISTS \"post_slug_key\""},
      {"post_title_slug_key", "ALTER TABLE \"post\" ADD CONSTRAINT \"post_title_slug_key\" UNIQUE (\"title\", \"slug\")",
       "ALTER TABLE \"post\" DROP CONSTRAINT IF EXISTS \"post_title_slug_key\""},
      {"post_slug_author", "ALTER TABLE \"post\" ADD CONSTRAINT \"post_slug_author\" UNIQUE (\"slug\", \"author_id\")",
       "ALTER TABLE \"post\" DROP CONSTRAINT IF EXISTS \"post_slug_author\""},
      {"post_author_id_fkey",
       "ALTER TABLE \"post\" ADD CONSTRAINT \"post_author_id_fkey\" FOREIGN KEY (\"author_id\") REFERENCES \"user\" "
       "(\"id\") ON DELETE CASCADE ON UPDATE RESTRICT",
       "ALTER TABLE \"post\" DROP CONSTRAINT IF EXISTS \"post_author_id_fkey\""},
      {"post_editor",
       "ALTER TABLE \"post\" ADD CONSTRAINT \"post_editor\" FOREIGN KEY (\"editor_id\") REFERENCES \"user\" (\"id\") "
       "ON DELETE SET NULL",
       "ALTER TABLE \"post\" DROP CONSTRAINT IF EXISTS \"post_editor\""},
      {"post_title_idx", "CREATE INDEX IF NOT EXISTS \"post_title_idx\" ON \"post\" (\"title\")",
       "DROP INDEX IF EXISTS \"post_title_idx\""},
      {"post_by_slug", "CREATE INDEX IF NOT EXISTS \"post_by_slug\" ON \"post\" (\"slug\", \"title\")",
       "DROP INDEX IF EXISTS \"post_by_slug\""},
  };
  const auto constraints = b.TableConstraints(s.models[1]);
  // The loop indexes cases by the number of constraints found, so a longer result would read past
  // the array; the sizes must agree before it runs.
  ASSERT_EQ(constraints.size(), std::size(cases));
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    EXPECT_EQ(constraints[i].name, cases[i].name);
    // An index is no constraint to PostgreSQL, so the same call gives CREATE INDEX for it where
    // the others get ALTER TABLE; the drop differs in the same way.
    EXPECT_EQ(b.BuildAddConstraint(s.models[1], constraints[i]), cases[i].add) << cases[i].name;
    EXPECT_EQ(b.BuildDropConstraint(s.models[1], constraints[i]), cases[i].drop) << cases[i].name;
  }
  // Ensuring: a primary key when the table has none, others by name,
  // indexes if absent.
  EXPECT_EQ(b.BuildEnsureConstraint(s.models[1], constraints[0]),
            "DO $$ BEGIN\n  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conrelid = '\"post\"'::regclass AND "
            "contype = 'p') THEN\n    " + std::string(cases[0].add) + ";\n  END IF;\nEND $$");
  // The lookup is limited to this table by conrelid, because another table may have a constraint
  // of the same name. The DO block is needed since ADD CONSTRAINT has no IF NOT EXISTS. The
  // primary key above is found by its type instead of its name, as a table can have just one, and
  // one under another name must count too.
  EXPECT_EQ(b.BuildEnsureConstraint(s.models[1], constraints[1]),
            "DO $$ BEGIN\n  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conrelid = '\"post\"'::regclass AND "
            "conname = 'post_slug_key') THEN\n    " + std::string(cases[1].add) + ";\n  END IF;\nEND $$");
  // The add statement of an index already has IF NOT EXISTS, so it is used as it is, without a DO
  // block.
  EXPECT_EQ(b.BuildEnsureConstraint(s.models[1], constraints[6]), cases[6].add);

  // Compound keys by their name, else their field names joined by "_".
  EXPECT_EQ(CompoundKeyFields(s.models[1], "authorId_title").size(), 2u);
  EXPECT_EQ(CompoundKeyFields(s.models[1], "titleSlug").size(), 2u);
  // This constraint has a map name but no name argument, so the joined field names still select
  // it; map matters to the database alone.
  EXPECT_EQ(CompoundKeyFields(s.models[1], "slug_authorId").size(), 2u);
  // The given name titleSlug replaces the joined form, so title_slug no longer finds the
  // constraint.
  EXPECT_TRUE(CompoundKeyFields(s.models[1], "title_slug").empty());
  // Title is part of several keys, but a single field is not a compound key.
  EXPECT_TRUE(CompoundKeyFields(s.models[1], "title").empty());
  // An upsert keyed on one takes its columns as the conflict target.
  auto upsert = b.BuildUpsert("Post", json::Parse(R"({"where": {"titleSlug": {"title": "t", "slug": "s"}},
      "create": {"title": "t"}, "update": {"slug": "s"}, "select": {"title": true}})")->as_object());
  ASSERT_TRUE(upsert) << upsert.error().message();
  // The where values "t" and "s" are not bound; they serve to pick the conflict columns. The title
  // from create is $1 and the slug from update is $2.
  EXPECT_EQ(upsert->sql,
            "INSERT INTO \"post\" (\"title\") VALUES ($1) ON CONFLICT (\"title\", \"slug\") DO UPDATE SET "
            "\"slug\" = $2 RETURNING \"title\"");
}

// Names cut as the server cuts them: the longer part first, never inside a
// UTF-8 character.
TEST(CreateTable, PostgresObjectNames) {
  // Two parts of 40 bytes are too long together but not alone: with the separator and "_idx" they
  // make 40 + 1 + 40 + 4 = 85 bytes.
  const std::string t40(40, 't');
  const std::string c40(40, 'c');
  struct Case { std::string table; std::vector<std::string> cols; const char* label; std::string want; };
  // The third case has 63 - 4 - 1 = 58 bytes for its two parts, and cutting the longer one in turn
  // leaves 29 for each. The fourth is 40 + 2 + 5 = 47 bytes and stays whole. In the last the table
  // takes 57 + 2 bytes and the label 5, which is one byte too many. Cutting one byte would split
  // the two-byte character, so both go and the name ends at 62 bytes.
  const Case cases[] = {
      {"post", {}, "pkey", "post_pkey"},
      {"post", {"a", "b"}, "key", "post_a_b_key"},
      {t40, {c40}, "idx", std::string(29, 't') + "_" + std::string(29, 'c') + "_idx"},
      {t40, {"x"}, "fkey", t40 + "_x_fkey"},
      {std::string(57, 'a') + "\xC3\xA9", {}, "pkey", std::string(57, 'a') + "_pkey"},
  };
  for (const auto& c : cases) {
    const std::string got = PostgresObjectName(c.table, c.cols, c.label);
    EXPECT_EQ(got, c.want) << c.table;
    // The limit of 63 is in bytes, as is size(). A longer name would be cut by the server, and a
    // later lookup by conname with the full text would not find it.
    EXPECT_LE(got.size(), 63u);
  }
}

TEST(CreateEnum, Statement) {
  const schema::Schema s = BlogSchema();
  const Builder b("postgresql", s);
  // CREATE TYPE has no IF NOT EXISTS, so the block catches duplicate_object to let the statement
  // run again. A type that exists already is left as it is, even if its values differ. The labels
  // are the database names, hence 'admin' in lower case.
  EXPECT_EQ(b.BuildCreateEnum(s.enums[0]),
            "DO $$ BEGIN\n"
            "  CREATE TYPE \"role\" AS ENUM ('USER', 'admin');\n"
            "EXCEPTION\n"
            "  WHEN duplicate_object THEN null;\n"
            "END $$");
  // The enum is not part of the schema; the statement is made from the argument, with the type
  // name in snake case and the quote doubled.
  schema::Enum e = E("OrderState", {{"it's", ""}});
  EXPECT_EQ(b.BuildCreateEnum(e),
            "DO $$ BEGIN\n"
            "  CREATE TYPE \"order_state\" AS ENUM ('it''s');\n"
            "EXCEPTION\n"
            "  WHEN duplicate_object THEN null;\n"
            "END $$");
}

TEST(TableOrder, ReferencedTablesFirst) {
  // A space follows each name, the last one too, so the expected strings end in a space.
  auto names = [](const schema::Schema& s) {
    std::string out;
    for (const schema::Model* m : OrderModelsForCreate(s)) out.append(m->name).push_back(' ');
    return out;
  };
  schema::Schema s;
  // Comment -> Post -> User, declared in the worst order; Tag stands alone;
  // Node refers to itself.
  s.models.push_back(M("Comment", {F("postId", "Int"), F("post", "Post").Model().Relation({"postId"}, {"id"})}));
  s.models.push_back(M("Tag", {F("id", "Int")}));
  s.models.push_back(M("Post", {F("id", "Int"), F("userId", "Int"),
                                F("user", "User").Model().Relation({"userId"}, {"id"})}));
  s.models.push_back(M("Node", {F("id", "Int"), F("parentId", "Int"),
                                F("parent", "Node").Model().Relation({"parentId"}, {"id"})}));
  // The list side refers to Comment but holds no foreign key. If it counted as a dependency, User,
  // Post and Comment would form a cycle.
  s.models.push_back(M("User", {F("id", "Int"), F("comments", "Comment").Model().List()}));
  // Tag, Node and User wait for no other table and come first, in declaration order; Node's
  // reference to itself does not hold it back. Post can follow once User is there, and Comment
  // once Post is there.
  EXPECT_EQ(names(s), "Tag Node User Post Comment ");

  // A cycle keeps declaration order among its members and terminates.
  schema::Schema c;
  // A and B refer to each other, so neither can have its target created first.
  c.models.push_back(M("A", {F("id", "Int"), F("bId", "Int"), F("b", "B").Model().Relation({"bId"}, {"id"})}));
  c.models.push_back(M("B", {F("id", "Int"), F("aId", "Int"), F("a", "A").Model().Relation({"aId"}, {"id"})}));
  // C is outside the cycle and just depends on it, so it has to come after A.
  c.models.push_back(M("C", {F("id", "Int"), F("aId", "Int"), F("a", "A").Model().Relation({"aId"}, {"id"})}));
  EXPECT_EQ(names(c), "A B C ");

  EXPECT_TRUE(OrderModelsForCreate(schema::Schema{}).empty());
  EXPECT_EQ(names(BlogSchema()), "User Post UserProfile ");
}


// Each many-to-many relation gets one join table, created after both of
// its sides: columns A and B of the two key types, key (A, B), an index on
// B, and foreign keys that delete the pairs of a deleted record.
TEST(CreateTable, JoinTables) {
  // Tag has a String key and Post an Int key, so that swapped columns would show in the types. Two
  // relations join the same pair of models and need the name "topics" to tell them apart;
  // "follows" joins User to itself.
  auto parsed = schema::Parse(
      "model Tag {\n  id String @id\n  posts Post[]\n  topicsOf Post[] @relation(\"topics\")\n}\n"
      "model Post {\n  id Int @id @default(autoincrement())\n  tags Tag[]\n"
      "  topics Tag[] @relation(\"topics\")\n}\n"
      "model User {\n  id Int @id\n  followers User[] @relation(\"follows\")\n"
      "  following User[] @relation(\"follows\")\n}\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  schema::ResolveFieldTypes(*parsed);
  const schema::Schema& s = *parsed;
  // Three models are declared and each of the three relations adds one for its join table. The
  // indexes used below rely on this: 3 is _PostToTag, 4 is _topics and 5 is _follows.
  ASSERT_EQ(s.models.size(), 6u);
  std::string order;
  for (const schema::Model* m : OrderModelsForCreate(s)) order.append(m->name).push_back(' ');
  // A relation without a name is called after its two models in alphabetical order, so it is
  // _PostToTag although Tag is declared first. A named relation gives its table that name after an
  // underscore.
  EXPECT_EQ(order, "Tag Post User _PostToTag _topics _follows ");
  const Builder b("postgresql", s);
  // Column A belongs to Post and B to Tag, in the order of the table name. A is INTEGER and not
  // SERIAL, although the key of Post is autoincremented: the join table stores ids that exist and
  // must not generate any.
  EXPECT_EQ(b.BuildCreateTable(s.models[3]),
            "CREATE TABLE IF NOT EXISTS \"_PostToTag\" (\n"
            "  \"A\" INTEGER NOT NULL,\n"
            "  \"B\" TEXT NOT NULL,\n"
            "  CONSTRAINT \"_PostToTag_pkey\" PRIMARY KEY (\"A\", \"B\"),\n"
            "  FOREIGN KEY (\"A\") REFERENCES \"post\" (\"id\") ON DELETE CASCADE,\n"
            "  FOREIGN KEY (\"B\") REFERENCES \"tag\" (\"id\") ON DELETE CASCADE\n"
            ")");
  // In a relation of a model to itself both columns refer to the same table, and just their places
  // as A and B tell the two sides apart.
  EXPECT_EQ(b.BuildCreateTable(s.models[5]),
            "CREATE TABLE IF NOT EXISTS \"_follows\" (\n"
            "  \"A\" INTEGER NOT NULL,\n"
            "  \"B\" INTEGER NOT NULL,\n"
            "  CONSTRAINT \"_follows_pkey\" PRIMARY KEY (\"A\", \"B\"),\n"
            "  FOREIGN KEY (\"A\") REFERENCES \"user\" (\"id\") ON DELETE CASCADE,\n"
            "  FOREIGN KEY (\"B\") REFERENCES \"user\" (\"id\") ON DELETE CASCADE\n"
            ")");
  std::vector<std::string> rest;
  for (const TableConstraint& c : b.TableConstraints(s.models[4])) {
    // Just the index is kept, since the primary key and the foreign keys are already part of
    // CREATE TABLE. The primary key on (A, B) serves lookups by A; those that start from B need
    // this index.
    if (c.kind == ConstraintKind::kIndex) rest.push_back(b.BuildAddConstraint(s.models[4], c));
  }
  EXPECT_EQ(rest, std::vector<std::string>{
                      "CREATE INDEX IF NOT EXISTS \"_topics_B_idx\" ON \"_topics\" (\"B\")"});
}

// A side with a table name of its own (@@map) is referred to by it; the
// join table's name follows the model names.
TEST(CreateTable, JoinTableOfAMappedModel) {
  // The table name "labels" sorts before "post", unlike the model name Tag. Post still gets column
  // A, which shows that the sides are ordered by model name.
  auto parsed = schema::Parse(
      "model Tag {\n  id Int @id\n  posts Post[]\n  @@map(\"labels\")\n}\n"
      "model Post {\n  id Int @id\n  tags Tag[]\n}\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  schema::ResolveFieldTypes(*parsed);
  // The join table comes after the two declared models, so it is at index 2 below.
  ASSERT_EQ(parsed->models.size(), 3u);
  EXPECT_EQ(Builder("postgresql", *parsed).BuildCreateTable(parsed->models[2]),
            "CREATE TABLE IF NOT EXISTS \"_PostToTag\" (\n"
            "  \"A\" INTEGER NOT NULL,\n"
            "  \"B\" INTEGER NOT NULL,\n"
            "  CONSTRAINT \"_PostToTag_pkey\" PRIMARY KEY (\"A\", \"B\"),\n"
            "  FOREIGN KEY (\"A\") REFERENCES \"post\" (\"id\") ON DELETE CASCADE,\n"
            "  FOREIGN KEY (\"B\") REFERENCES \"labels\" (\"id\") ON DELETE CASCADE\n"
            ")");
}

}  // namespace
}  // namespace kestrum::builder
