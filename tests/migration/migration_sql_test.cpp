/*
 * Checks the SQL text that the column builder and the migration generator produce, with no
 * database behind it. Schema text goes through ParseResolved and from there to the builder for one
 * column, through DiffSchemas into GenerateMigrationSQL for a pair of schemas, or into
 * buildFullSchemaSQL for a whole one. A parameterised table holds the pairs, while a second table
 * feeds Diff lists written by hand, to reach errors and entry orders without depending on what
 * DiffSchemas reports. Scripts are compared as whole strings, so a change in statement order,
 * quoting or blank lines fails a test just as a wrong clause does.
 */
#include "migration/migration_sql.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/builder/builder.h"
#include "schema_fixture.h"

namespace kestrum::migration {
namespace {

using testing::ParseResolved;

// Looks a field up by the names the schema gives, not the column names. The reference points into
// `s`, so the schema must outlive it. A failed lookup is reported with EXPECT, since ASSERT cannot
// be used in a function that returns a value, and the test goes on with an empty field.
const schema::Field& FieldOf(const schema::Schema& s, std::string_view model,
                             std::string_view field) {
  const schema::Model* m = s.GetModelByName(model);
  EXPECT_NE(m, nullptr) << model;
  // A missing model skips the second lookup, so both expectations fail and report both names
  // without a null pointer being used.
  const schema::Field* f = m ? m->GetFieldByName(field) : nullptr;
  EXPECT_NE(f, nullptr) << field;
  // Static, because the caller gets a reference that must stay valid after this function returns.
  static const schema::Field kNone;
  return f ? *f : kNone;
}

// The declaration is pasted into a model as it stands; `type` is the bare column type and
// `definition` the full clause with the quoted column name.
struct ColumnCase {
  std::string decl;  // one field line of model M
  std::string type;
  std::string definition;
};

// Runs each field line through both builder functions, so the bare type and the type inside the
// definition cannot drift apart unnoticed.
TEST(ColumnDefinitionTest, TypeAndClauses) {
  // The rows fix some rules that are easy to miss. An autoincrement key becomes SERIAL or
  // BIGSERIAL and is written without NOT NULL or DEFAULT. cuid() leaves no DEFAULT in the column,
  // while uuid() becomes gen_random_uuid(). An empty @map counts as none, so lastName falls back
  // to last_name. A quote is doubled in both kinds of quoting: it's gives 'it''s', and a"b gives
  // "a""b".
  const ColumnCase cases[] = {
      {"id Int @id @default(autoincrement())", "SERIAL", R"("id" SERIAL PRIMARY KEY)"},
      {"id BigInt @id @default(autoincrement())", "BIGSERIAL", R"("id" BIGSERIAL PRIMARY KEY)"},
      {"email String @unique", "TEXT", R"("email" TEXT NOT NULL UNIQUE)"},
      {"age Int", "INTEGER", R"("age" INTEGER NOT NULL)"},
      {"n BigInt?", "BIGINT", R"("n" BIGINT)"},
      {"f Float", "DOUBLE PRECISION", R"("f" DOUBLE PRECISION NOT NULL)"},
      {"d Decimal", "DECIMAL(65,30)", R"("d" DECIMAL(65,30) NOT NULL)"},
      {"b Boolean @default(false)", "BOOLEAN", R"("b" BOOLEAN NOT NULL DEFAULT false)"},
      {"t DateTime? @default(now())", "TIMESTAMP(3)", R"("t" TIMESTAMP(3) DEFAULT CURRENT_TIMESTAMP)"},
      {"t DateTime @default(now())", "TIMESTAMP(3)", R"("t" TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP)"},
      {"j Json", "JSONB", R"("j" JSONB NOT NULL)"},
      {"j Json @default([1, 2])", "JSONB", R"("j" JSONB NOT NULL DEFAULT '[1,2]')"},
      {"raw Bytes?", "BYTEA", R"("raw" BYTEA)"},
      {"id String @id @default(uuid())", "TEXT", R"("id" TEXT NOT NULL PRIMARY KEY DEFAULT gen_random_uuid())"},
      {"id String @id @default(cuid())", "TEXT", R"("id" TEXT NOT NULL PRIMARY KEY)"},
      {"s String @default(\"it's\")", "TEXT", R"("s" TEXT NOT NULL DEFAULT 'it''s')"},
      {"i Int @default(0)", "INTEGER", R"("i" INTEGER NOT NULL DEFAULT 0)"},
      {"x Float @default(1.5)", "DOUBLE PRECISION", R"("x" DOUBLE PRECISION NOT NULL DEFAULT 1.5)"},
      {"x Float @default(1000000.0)", "DOUBLE PRECISION", R"("x" DOUBLE PRECISION NOT NULL DEFAULT 1e+06)"},
      {"role Role @default(USER)", "TEXT", R"("role" TEXT NOT NULL DEFAULT 'USER')"},
      {"u Unknown", "TEXT", R"("u" TEXT NOT NULL)"},
      {"tags String[]", "TEXT[]", R"("tags" TEXT[] NOT NULL)"},
      {"firstName String @map(\"first\")", "TEXT", R"("first" TEXT NOT NULL)"},
      {"lastName String @map(\"\")", "TEXT", R"("last_name" TEXT NOT NULL)"},
      {"q String @map(\"a\\\"b\")", "TEXT", R"("a""b" TEXT NOT NULL)"},
      // Schema text can only ever become a quoted literal.
      {"evil String @default([\"x'); DROP TABLE m; --\"])", "TEXT",
       R"("evil" TEXT NOT NULL DEFAULT '["x''); DROP TABLE m; --"]')"},
  };
  for (const auto& c : cases) {
    // Role is declared beside the model so that the `role Role` line resolves to an enum. Unknown
    // is declared nowhere, and its column still comes out as TEXT.
    schema::Schema s = ParseResolved("enum Role {\n USER\n}\nmodel M {\n " + c.decl + "\n}\n");
    // Takes the field name from the parsed model, so the rows need not repeat it. If parsing gave
    // no model, the empty name lets FieldOf report the failure instead of indexing an empty list.
    const schema::Field& f = FieldOf(s, "M", s.models.empty() ? "" : s.models[0].fields[0].name);
    EXPECT_EQ(builder::ColumnType(f), c.type) << c.decl;
    EXPECT_EQ(builder::Builder("postgresql", s).BuildColumnDefinition(f), c.definition) << c.decl;
  }
}

// Statements come in without semicolons. Two of them are parted by a semicolon and a blank line,
// the last ends in a semicolon and one newline, and an empty list gives an empty string, not a
// lone semicolon.
TEST(JoinStatementsTest, SeparatorsAndFinalSemicolon) {
  EXPECT_EQ(joinStatements({}), "");
  EXPECT_EQ(joinStatements({"A"}), "A;\n");
  EXPECT_EQ(joinStatements({"A", "B"}), "A;\n\nB;\n");
}

// The script for the differences between two schema texts.
Result<std::string> Script(std::string_view from, std::string_view to) {
  // Both schemas are kept in locals because they are used twice: DiffSchemas compares them, then
  // the generator looks names up in them, the old ones in `a` and the new ones in `b`.
  schema::Schema a = ParseResolved(from);
  schema::Schema b = ParseResolved(to);
  return GenerateMigrationSQL(DiffSchemas(&a, b), a, b, "postgresql");
}

// One before and after pair. The name becomes part of the test's name, so it must be unique and
// made of letters and digits. `wantError` comes last and has a default, so a row expecting a
// script can leave it out.
struct ScriptCase {
  const char* name;
  std::string from;
  std::string to;
  std::string want;  // script, or the error when wantError
  bool wantError = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ScriptCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class ScriptCaseTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptCaseTest, Script) {
  const ScriptCase& c = GetParam();
  auto got = Script(c.from, c.to);
  if (c.wantError) {
    // The streamed *got is evaluated only if the assertion fails, which is just when there is a
    // value to read. The success branch below does the same with error().
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().message(), c.want);
  } else {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Statement order is part of what is checked: a table rename comes first, so the statements after
// it use the new name. Derived names join table, columns and a suffix, as in user_email_code_idx.
// In the label swap one CASE has to make both changes, because an UPDATE from x to y followed by
// one from y to x would leave both groups of rows at x. The list form numbers the elements with
// WITH ORDINALITY and sorts by that number, so a relabelled list keeps its order.
const ScriptCase kScriptCases[] = {
    {"AddRequiredInt", "model User {\n id Int @id\n}", "model User {\n id Int @id\n age Int\n}",
     "ALTER TABLE \"user\" ADD COLUMN \"age\" INTEGER NOT NULL;\n"},
    {"AddOptionalDateTimeWithNow", "model User {\n id Int @id\n}",
     "model User {\n id Int @id\n seen DateTime? @default(now())\n}",
     "ALTER TABLE \"user\" ADD COLUMN \"seen\" TIMESTAMP(3) DEFAULT CURRENT_TIMESTAMP;\n"},
    {"AddRequiredWithDefault", "model User {\n id Int @id\n}",
     "model User {\n id Int @id\n active Boolean @default(true)\n}",
     "ALTER TABLE \"user\" ADD COLUMN \"active\" BOOLEAN NOT NULL DEFAULT true;\n"},
    {"ModelMapIsTheTableName", "model UserProfile {\n id Int @id\n @@map(\"profiles\")\n}",
     "model UserProfile {\n id Int @id\n bio String?\n @@map(\"profiles\")\n}",
     "ALTER TABLE \"profiles\" ADD COLUMN \"bio\" TEXT;\n"},
    {"SearchIndexAdded", "model Post {\n id Int @id\n title String\n body String?\n}",
     "model Post {\n id Int @id\n title String\n body String?\n"
     " @@searchIndex([title, body], config: \"english\")\n}",
     "CREATE INDEX IF NOT EXISTS \"post_title_body_search_idx\" ON \"post\" USING gin "
     "((to_tsvector('english'::regconfig, \"title\")), (to_tsvector('english'::regconfig, "
     "\"body\")));\n"},
    {"SearchIndexDropped",
     "model Post {\n id Int @id\n title String\n @@searchIndex([title])\n}",
     "model Post {\n id Int @id\n title String\n}",
     "DROP INDEX IF EXISTS \"post_title_search_idx\";\n"},
    // The table is renamed in place, and with it every name PostgreSQL
    // derived from it (key, unique constraint, foreign key, index, serial
    // sequence); names the schema gives stay, and the foreign key of
    // another table that points at it needs nothing.
    {"MapChangeRenamesTableAndDerivedNames",
     "model User {\n id Int @id @default(autoincrement())\n email String @unique\n code String "
     "@unique(map: \"user_code_uq\")\n teamId Int\n team Team @relation(fields: [teamId], "
     "references: [id])\n posts Post[]\n @@index([email, code])\n}\n"
     "model Team {\n id Int @id\n users User[]\n}\n"
     "model Post {\n id Int @id\n authorId Int\n author User @relation(fields: [authorId], "
     "references: [id])\n}",
     "model User {\n id Int @id @default(autoincrement())\n email String @unique\n code String "
     "@unique(map: \"user_code_uq\")\n teamId Int\n team Team @relation(fields: [teamId], "
     "references: [id])\n posts Post[]\n @@index([email, code])\n @@map(\"members\")\n}\n"
     "model Team {\n id Int @id\n users User[]\n}\n"
     "model Post {\n id Int @id\n authorId Int\n author User @relation(fields: [authorId], "
     "references: [id])\n}",
     "ALTER TABLE \"user\" RENAME TO \"members\";\n\n"
     "ALTER TABLE \"members\" RENAME CONSTRAINT \"user_pkey\" TO \"members_pkey\";\n\n"
     "ALTER TABLE \"members\" RENAME CONSTRAINT \"user_email_key\" TO \"members_email_key\";\n\n"
     "ALTER TABLE \"members\" RENAME CONSTRAINT \"user_team_id_fkey\" TO "
     "\"members_team_id_fkey\";\n\n"
     "ALTER INDEX \"user_email_code_idx\" RENAME TO \"members_email_code_idx\";\n\n"
     "ALTER SEQUENCE \"user_id_seq\" RENAME TO \"members_id_seq\";\n"},
    {"RenamedModelKeepingItsTableAltersIt",
     "model User {\n id Int @id\n n String?\n @@map(\"users\")\n}",
     "model Member {\n id Int @id\n n String\n @@map(\"users\")\n}",
     "ALTER TABLE \"users\" ALTER COLUMN \"n\" SET NOT NULL;\n"},
    {"RenameThenAlterUsesTheNewName", "model User {\n id Int @id\n n String?\n}",
     "model User {\n id Int @id\n n String\n m Int?\n @@map(\"people\")\n}",
     "ALTER TABLE \"user\" RENAME TO \"people\";\n\n"
     "ALTER TABLE \"people\" RENAME CONSTRAINT \"user_pkey\" TO \"people_pkey\";\n\n"
     "ALTER TABLE \"people\" ADD COLUMN \"m\" INTEGER;\n\n"
     "ALTER TABLE \"people\" ALTER COLUMN \"n\" SET NOT NULL;\n"},
    // Rows hold labels: a member whose label changes has its rows
    // relabelled, in lists too; labels trading places are one statement.
    {"EnumLabelChangeRelabelsRows",
     "enum S {\n A @map(\"x\")\n B @map(\"y\")\n C\n}\nmodel M {\n id Int @id\n s S\n l S[]\n}",
     "enum S {\n A @map(\"y\")\n B @map(\"x\")\n C\n D\n}\nmodel M {\n id Int @id\n s S\n l S[]\n}",
     "DROP TYPE IF EXISTS \"s\";\n\n"
     "DO $$ BEGIN\n  CREATE TYPE \"s\" AS ENUM ('y', 'x', 'C', 'D');\nEXCEPTION\n  WHEN "
     "duplicate_object THEN null;\nEND $$;\n\n"
     "UPDATE \"m\" SET \"s\" = CASE \"s\" WHEN 'x' THEN 'y' WHEN 'y' THEN 'x' ELSE \"s\" END "
     "WHERE \"s\" IN ('x', 'y');\n\n"
     "UPDATE \"m\" SET \"l\" = ARRAY(SELECT CASE \"__kestrum_e\" WHEN 'x' THEN 'y' WHEN 'y' THEN "
     "'x' ELSE \"__kestrum_e\" END FROM unnest(\"l\") WITH ORDINALITY AS "
     "\"__kestrum_u\"(\"__kestrum_e\", \"__kestrum_n\") ORDER BY \"__kestrum_n\") WHERE \"l\" && "
     "ARRAY['x', 'y']::TEXT[];\n"},
    {"DropField", "model User {\n id Int @id\n nick String @map(\"nick_name\")\n}",
     "model User {\n id Int @id\n}", "ALTER TABLE \"user\" DROP COLUMN IF EXISTS \"nick_name\";\n"},
    {"OptionalToRequired", "model User {\n id Int @id\n n String?\n}",
     "model User {\n id Int @id\n n String\n}",
     "ALTER TABLE \"user\" ALTER COLUMN \"n\" SET NOT NULL;\n"},
    // Made required with a default: the rows holding NULL get it first.
    {"OptionalToRequiredWithDefault", "model User {\n id Int @id\n n String?\n}",
     "model User {\n id Int @id\n n String @default(\"it's\")\n}",
     "ALTER TABLE \"user\" ALTER COLUMN \"n\" SET DEFAULT 'it''s';\n\n"
     "UPDATE \"user\" SET \"n\" = 'it''s' WHERE \"n\" IS NULL;\n\n"
     "ALTER TABLE \"user\" ALTER COLUMN \"n\" SET NOT NULL;\n"},
    {"OptionalWithDefaultToRequired", "model User {\n id Int @id\n at DateTime? @default(now())\n}",
     "model User {\n id Int @id\n at DateTime @default(now())\n}",
     "UPDATE \"user\" SET \"at\" = CURRENT_TIMESTAMP WHERE \"at\" IS NULL;\n\n"
     "ALTER TABLE \"user\" ALTER COLUMN \"at\" SET NOT NULL;\n"},
    // A default the database does not compute fills nothing.
    {"OptionalToRequiredWithCuid", "model User {\n id Int @id\n c String?\n}",
     "model User {\n id Int @id\n c String @default(cuid())\n}",
     "ALTER TABLE \"user\" ALTER COLUMN \"c\" SET NOT NULL;\n"},
    // A required column keeps NOT NULL when its default comes or goes.
    {"DefaultDroppedFromRequired", "model User {\n id Int @id\n n String @default(\"a\")\n}",
     "model User {\n id Int @id\n n String\n}",
     "ALTER TABLE \"user\" ALTER COLUMN \"n\" DROP DEFAULT;\n"},
    {"RequiredToOptional", "model User {\n id Int @id\n n String\n}",
     "model User {\n id Int @id\n n String?\n}",
     "ALTER TABLE \"user\" ALTER COLUMN \"n\" DROP NOT NULL;\n"},
    {"TypeAndOptionality", "model User {\n id Int @id\n n Int?\n}",
     "model User {\n id Int @id\n n BigInt\n}",
     "ALTER TABLE \"user\" ALTER COLUMN \"n\" TYPE BIGINT;\n\n"
     "ALTER TABLE \"user\" ALTER COLUMN \"n\" SET NOT NULL;\n"},
    {"EnumToOtherEnumKeepsText",
     "enum A {\n X\n}\nenum B {\n Y\n}\nmodel M {\n id Int @id\n e A\n}",
     "enum A {\n X\n}\nenum B {\n Y\n}\nmodel M {\n id Int @id\n e B\n}",
     "ALTER TABLE \"m\" ALTER COLUMN \"e\" TYPE TEXT;\n"},
    {"NewModelAndEnum", "model User {\n id Int @id\n}",
     "model User {\n id Int @id\n}\nmodel Tag {\n id Int @id @default(autoincrement())\n label "
     "String\n}\nenum Color {\n RED\n GREEN @map(\"green\")\n}",
     "CREATE TABLE IF NOT EXISTS \"tag\" (\n  \"id\" SERIAL PRIMARY KEY,\n  \"label\" TEXT NOT NULL\n);\n\n"
     "DO $$ BEGIN\n  CREATE TYPE \"color\" AS ENUM ('RED', 'green');\nEXCEPTION\n  WHEN "
     "duplicate_object THEN null;\nEND $$;\n"},
    {"NewModelsReferencedFirst", "model Keep {\n id Int @id\n}",
     "model Keep {\n id Int @id\n}\nmodel Comment {\n id Int @id\n post Post @relation(fields: "
     "[postId], references: [id])\n postId Int\n}\nmodel Post {\n id Int @id\n}",
     "CREATE TABLE IF NOT EXISTS \"post\" (\n  \"id\" INTEGER NOT NULL PRIMARY KEY\n);\n\n"
     "CREATE TABLE IF NOT EXISTS \"comment\" (\n  \"id\" INTEGER NOT NULL PRIMARY KEY,\n  "
     "\"post_id\" INTEGER NOT NULL,\n  FOREIGN KEY (\"post_id\") REFERENCES \"post\" (\"id\")\n);\n"},
    {"DropModelAndEnum", "enum Color {\n RED\n}\nmodel OldThing {\n id Int @id\n}\nmodel K {\n id Int @id\n}",
     "model K {\n id Int @id\n}",
     "DROP TABLE IF EXISTS \"old_thing\" CASCADE;\n\nDROP TYPE IF EXISTS \"color\";\n"},
    {"AddListField", "model M {\n id Int @id\n}",
     "model M {\n id Int @id\n tags String[]\n at DateTime[]\n}",
     "ALTER TABLE \"m\" ADD COLUMN \"tags\" TEXT[] NOT NULL;\n\n"
     "ALTER TABLE \"m\" ADD COLUMN \"at\" TIMESTAMP(3)[] NOT NULL;\n"},
    {"ValueBecomesList", "model M {\n id Int @id\n tags String\n}",
     "model M {\n id Int @id\n tags String[]\n}",
     "ALTER TABLE \"m\" ALTER COLUMN \"tags\" TYPE TEXT[] USING CASE WHEN \"tags\" IS NULL THEN NULL "
     "ELSE ARRAY[\"tags\"]::TEXT[] END;\n"},
    {"ListBecomesValue", "model M {\n id Int @id\n n Int[]\n}",
     "model M {\n id Int @id\n n Int\n}",
     "ALTER TABLE \"m\" ALTER COLUMN \"n\" TYPE INTEGER USING (\"n\")[1]::INTEGER;\n"},
    {"ListElementType", "model M {\n id Int @id\n n Int[]\n}",
     "model M {\n id Int @id\n n BigInt[]\n}",
     "ALTER TABLE \"m\" ALTER COLUMN \"n\" TYPE BIGINT[];\n"},
    // Type changes without an assignment cast in the server get an
    // explicit one; those with one (to text, between numbers) stay bare.
    {"CastsWhereTheServerHasNone",
     "model M {\n id Int @id\n a String\n b String?\n c Int\n d String\n e Float\n f Int[]\n "
     "g Boolean\n}",
     "model M {\n id Int @id\n a Boolean\n b DateTime?\n c Json\n d Json\n e String\n f "
     "String[]\n g Int\n}",
     "ALTER TABLE \"m\" ALTER COLUMN \"a\" TYPE BOOLEAN USING \"a\"::BOOLEAN;\n\n"
     "ALTER TABLE \"m\" ALTER COLUMN \"b\" TYPE TIMESTAMP(3) USING \"b\"::TIMESTAMP(3);\n\n"
     "ALTER TABLE \"m\" ALTER COLUMN \"c\" TYPE JSONB USING to_jsonb(\"c\");\n\n"
     "ALTER TABLE \"m\" ALTER COLUMN \"d\" TYPE JSONB USING \"d\"::JSONB;\n\n"
     "ALTER TABLE \"m\" ALTER COLUMN \"e\" TYPE TEXT;\n\n"
     "ALTER TABLE \"m\" ALTER COLUMN \"f\" TYPE TEXT[];\n\n"
     "ALTER TABLE \"m\" ALTER COLUMN \"g\" TYPE INTEGER USING \"g\"::INTEGER;\n"},
};

// The last argument names the tests after their rows instead of by index, giving
// Cases/ScriptCaseTest.Script/AddRequiredInt, so a single row can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, ScriptCaseTest, ::testing::ValuesIn(kScriptCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A relation declared over an existing column adds its foreign key, as a
// push of the new schema has it.
TEST(GenerateMigrationSQLTest, RelationOverExistingColumnAddsItsForeignKey) {
  // The column uId exists on both sides; the new schema adds just the relation field `u`, which
  // has no column of its own.
  schema::Schema a = ParseResolved("model U {\n id Int @id\n}\nmodel P {\n id Int @id\n uId Int\n}");
  schema::Schema b = ParseResolved(
      "model U {\n id Int @id\n}\nmodel P {\n id Int @id\n uId Int\n u U @relation(fields: [uId], "
      "references: [id])\n}");
  auto diffs = DiffSchemas(&a, b);
  // Exactly one difference is expected: a second entry for `u` as an added field would be wrong,
  // as there is no column to add. ASSERT also guards the diffs[0] below.
  ASSERT_EQ(diffs.size(), 1u);
  EXPECT_EQ(diffs[0].type, DiffType::kAddConstraint);
  // The constraint name is built from the table and the column, not from the relation field: P and
  // uId give p_u_id_fkey.
  auto sql = GenerateMigrationSQL(diffs, a, b, "postgresql");
  ASSERT_TRUE(sql) << sql.error().message();
  EXPECT_EQ(*sql,
            "ALTER TABLE \"p\" ADD CONSTRAINT \"p_u_id_fkey\" FOREIGN KEY (\"u_id\") REFERENCES "
            "\"u\" (\"id\");\n");
}

// A Diff list that goes straight to the generator. In the rows below a Diff holds the kind of
// change, the model or enum name, the field name, the text quoted when the change is unsupported,
// a string left empty here, and last an optional note. `wantError` has no default, so each row
// states it.
struct DirectCase {
  const char* name;
  std::vector<Diff> diffs;
  std::string want;
  bool wantError;
};

// Shows which outcome wins when a list has several problems. An unknown model or field stops the
// run with its own error, even after an unsupported entry. Otherwise the unsupported entries are
// gathered into one message, and the DROP TABLE beside them is not returned. A list that yields no
// statement is an error too.
TEST(GenerateMigrationSQLTest, HandWrittenDiffLists) {
  schema::Schema from = ParseResolved(
      "enum Mood {\n HAPPY\n}\nmodel User {\n id Int @id\n nick String\n posts Post[]\n}\n"
      "model Post {\n id Int @id\n author User @relation(fields: [authorId], references: [id])\n "
      "authorId Int\n}");
  // The copy must be taken before the two names below are set, so that the schemas differ in
  // nothing but those database names.
  schema::Schema to = from;
  // Gives User and Mood other names on the old side. A drop must then say "Members" or "mood_t",
  // while a create says "user", which shows which schema each statement took its name from.
  from.models[0].dbName = "Members";
  from.enums[0].dbName = "mood_t";
  // Relation fields give no statement whether added or dropped, but dropping the unknown field
  // `vanished` still does, guarded by IF EXISTS. Names in neither schema are turned to snake case,
  // so SomeOther becomes some_other. New tables are written together at the place of the first
  // create and in dependency order: Post is listed before User, yet "user" comes first because
  // "post" refers to it. A note is lost when its entry gives no statement, as for `posts`.
  const DirectCase cases[] = {
      {"Empty", {}, "schema changes were detected but no SQL statements were generated", true},
      {"Indexes",
       {{DiffType::kAddIndex, "User", "", "Add index on User(nick)", ""},
        {DiffType::kDropIndex, "Post", "", "Drop index on Post(authorId)", ""},
        {DiffType::kDropModel, "Gone", "", "", ""}},
       "unsupported schema changes: Add index on User(nick), Drop index on Post(authorId)", true},
      {"AddFieldUnknownModel", {{DiffType::kAddField, "Nope", "x", "", ""}},
       "model 'Nope' not found while adding field 'x'", true},
      {"AddFieldUnknownField", {{DiffType::kAddField, "User", "x", "", ""}},
       "field 'x' not found in model 'User'", true},
      {"LookupErrorStopsBeforeUnsupported",
       {{DiffType::kAddIndex, "User", "", "idx", ""}, {DiffType::kDropField, "Nope", "x", "", ""}},
       "model 'Nope' not found while dropping field 'x'", true},
      {"AlterFieldUnknownModel", {{DiffType::kAlterField, "Nope", "x", "", ""}},
       "model 'Nope' not found while altering field 'x'", true},
      {"AlterFieldUnknownField", {{DiffType::kAlterField, "User", "x", "", ""}},
       "field 'x' not found in model 'User' while generating alter SQL", true},
      {"AddRelationFieldIsSkipped",
       {{DiffType::kAddField, "User", "posts", "", ""}, {DiffType::kDropModel, "Gone", "", "", ""}},
       "DROP TABLE IF EXISTS \"gone\" CASCADE;\n", false},
      {"DropUsesPreviousNames",
       {{DiffType::kDropModel, "User", "", "", ""},
        {DiffType::kDropField, "User", "nick", "", ""},
        {DiffType::kDropField, "User", "vanished", "", ""},
        {DiffType::kDropField, "User", "posts", "", ""},
        {DiffType::kDropEnum, "Mood", "", "", ""},
        {DiffType::kDropEnum, "SomeOther", "", "", ""}},
       "DROP TABLE IF EXISTS \"Members\" CASCADE;\n\n"
       "ALTER TABLE \"Members\" DROP COLUMN IF EXISTS \"nick\";\n\n"
       "ALTER TABLE \"Members\" DROP COLUMN IF EXISTS \"vanished\";\n\n"
       "DROP TYPE IF EXISTS \"mood_t\";\n\nDROP TYPE IF EXISTS \"some_other\";\n",
       false},
      {"CreateOfMissingModelIsNothing",
       {{DiffType::kCreateModel, "Ghost", "", "", ""}, {DiffType::kCreateEnum, "Ghost", "", "", ""}},
       "schema changes were detected but no SQL statements were generated", true},
      {"CreatedTablesStandWhereTheFirstCreateStood",
       {{DiffType::kDropModel, "Gone", "", "", ""},
        {DiffType::kCreateModel, "Post", "", "", ""},
        {DiffType::kDropEnum, "Old", "", "", ""},
        {DiffType::kCreateModel, "User", "", "", ""}},
       "DROP TABLE IF EXISTS \"gone\" CASCADE;\n\n"
       "CREATE TABLE IF NOT EXISTS \"user\" (\n  \"id\" INTEGER NOT NULL PRIMARY KEY,\n  \"nick\" "
       "TEXT NOT NULL\n);\n\n"
       "CREATE TABLE IF NOT EXISTS \"post\" (\n  \"id\" INTEGER NOT NULL PRIMARY KEY,\n  "
       "\"author_id\" INTEGER NOT NULL,\n  FOREIGN KEY (\"author_id\") REFERENCES \"user\" "
       "(\"id\")\n);\n\n"
       "DROP TYPE IF EXISTS \"old\";\n",
       false},
      // A note becomes comment lines before the entry's first statement,
      // a new table's too.
      {"NotesAreComments",
       {{DiffType::kCreateModel, "User", "", "", "", "comes back\nempty"},
        {DiffType::kDropField, "User", "nick", "", "", "gone"},
        {DiffType::kAddField, "User", "posts", "", "", "no column, no comment"}},
       "-- comes back\n-- empty\n"
       "CREATE TABLE IF NOT EXISTS \"user\" (\n  \"id\" INTEGER NOT NULL PRIMARY KEY,\n  \"nick\" "
       "TEXT NOT NULL\n);\n\n"
       "-- gone\nALTER TABLE \"Members\" DROP COLUMN IF EXISTS \"nick\";\n",
       false},
  };
  // The rows share one test, so the name is streamed into each message, and a failed ASSERT ends
  // the loop before the rows after it.
  for (const auto& c : cases) {
    auto got = GenerateMigrationSQL(c.diffs, from, to, "postgresql");
    if (c.wantError) {
      ASSERT_FALSE(got.has_value()) << c.name << ": " << *got;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(BuildFullSchemaSQLTest, EnumsFirstThenTablesInDependencyOrder) {
  // The models are declared in the reverse of the order needed: Comment refers to Post and Post to
  // User, so the tables must come out as user, post, comment. The enums refer to nothing and keep
  // their declared order.
  schema::Schema s = ParseResolved(R"(
enum Role {
  USER
  ADMIN
}
enum Mood {
  OK
}
model Comment {
  id     Int  @id
  post   Post @relation(fields: [postId], references: [id])
  postId Int
}
model Post {
  id       Int    @id
  author   User   @relation(fields: [authorId], references: [id])
  authorId Int
}
model User {
  id   Int  @id
  role Role @default(USER)
}
)");
  std::string got = buildFullSchemaSQL(s, "postgresql");
  // PostgreSQL has no CREATE TYPE IF NOT EXISTS, so the DO block catches duplicate_object to let
  // the script run twice. The "role" column is still TEXT, with its default as a plain string,
  // although the enum type is created.
  const std::string want =
      "DO $$ BEGIN\n  CREATE TYPE \"role\" AS ENUM ('USER', 'ADMIN');\nEXCEPTION\n  WHEN "
      "duplicate_object THEN null;\nEND $$;\n\n"
      "DO $$ BEGIN\n  CREATE TYPE \"mood\" AS ENUM ('OK');\nEXCEPTION\n  WHEN "
      "duplicate_object THEN null;\nEND $$;\n\n"
      "CREATE TABLE IF NOT EXISTS \"user\" (\n  \"id\" INTEGER NOT NULL PRIMARY KEY,\n  \"role\" "
      "TEXT NOT NULL DEFAULT 'USER'\n);\n\n"
      "CREATE TABLE IF NOT EXISTS \"post\" (\n  \"id\" INTEGER NOT NULL PRIMARY KEY,\n  "
      "\"author_id\" INTEGER NOT NULL,\n  FOREIGN KEY (\"author_id\") REFERENCES \"user\" "
      "(\"id\")\n);\n\n"
      "CREATE TABLE IF NOT EXISTS \"comment\" (\n  \"id\" INTEGER NOT NULL PRIMARY KEY,\n  "
      "\"post_id\" INTEGER NOT NULL,\n  FOREIGN KEY (\"post_id\") REFERENCES \"post\" (\"id\")\n);\n";
  EXPECT_EQ(got, want);
  // An empty schema is no error here, unlike an empty list of differences given to
  // GenerateMigrationSQL.
  EXPECT_EQ(buildFullSchemaSQL(schema::Schema{}, "postgresql"), "");
}

}  // namespace
}  // namespace kestrum::migration
