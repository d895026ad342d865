// Schema push: enums first, tables with their foreign keys in dependency
// order, create-if-absent, and the messages of a failing statement.
#include "engine_fixture.h"
#include "migration/diff.h"
#include "migration/migration_sql.h"

namespace kestrum::engine::testing {
namespace {

class PushSchemaTest : public EngineTest {
 protected:
  std::string Tables() {
    return Rows(
        "SELECT string_agg(table_name, ',' ORDER BY table_name) AS t FROM information_schema.tables "
        "WHERE table_schema = current_schema()");
  }
  std::string Types() {
    return Rows(
        "SELECT string_agg(t.typname || '=' || (SELECT string_agg(enumlabel, '|' ORDER BY enumsortorder) "
        "FROM pg_enum e WHERE e.enumtypid = t.oid), ',' ORDER BY t.typname) AS t FROM pg_type t "
        "WHERE t.typtype = 'e' AND t.typnamespace = current_schema()::regnamespace");
  }
};

TEST_F(PushSchemaTest, CreatesEnumsThenTables) {
  Load(kBlogSchema);
  EXPECT_EQ(Tables(), R"([{"t":"comment,post,profile,user"}])");
  EXPECT_EQ(Types(), R"([{"t":"role=USER|ADMIN"}])");
}

TEST_F(PushSchemaTest, RunsEnumsFirstAndReferencedTablesBeforeTheirReferrers) {
  // Comment refers to Post, declared after it; Post refers to Author.
  Load(std::string(kHeader) + R"(
enum Mood {
  HAPPY @map("happy")
  SAD
}
enum Size {
  S
}
model Comment {
  id     Int  @id
  postId Int
  post   Post @relation(fields: [postId], references: [id])
}
model Post {
  id       Int       @id
  authorId Int
  author   Author    @relation(fields: [authorId], references: [id])
  comments Comment[]
}
model Author {
  id    Int    @id
  mood  Mood   @default(HAPPY)
  posts Post[]
}
)", /*push=*/false);
  ASSERT_TRUE(PushSchema(ctx_, eng_->connector(), eng_->builder()));
  std::vector<std::string> got = conn_->statements();
  // Two enums, three tables, then the ensuring of three keys and two
  // foreign keys.
  ASSERT_EQ(got.size(), 10u);
  auto head = [](const std::string& sql) { return sql.substr(0, sql.find(" (")); };
  EXPECT_EQ(head(got[0]), "DO $$ BEGIN\n  CREATE TYPE \"mood\" AS ENUM");
  EXPECT_EQ(head(got[1]), "DO $$ BEGIN\n  CREATE TYPE \"size\" AS ENUM");
  EXPECT_EQ(head(got[2]), "CREATE TABLE IF NOT EXISTS \"author\"");
  EXPECT_EQ(head(got[3]), "CREATE TABLE IF NOT EXISTS \"post\"");
  EXPECT_EQ(head(got[4]), "CREATE TABLE IF NOT EXISTS \"comment\"");
  EXPECT_EQ(Types(), R"([{"t":"mood=happy|SAD,size=S"}])");

  // A default member is stored as its label (the column is TEXT).
  // Again over the existing objects: nothing fails, nothing changes.
  Sql(R"(INSERT INTO "author" (id) VALUES (1))");
  ASSERT_TRUE(PushSchema(ctx_, eng_->connector(), eng_->builder()));
  EXPECT_EQ(Tables(), R"([{"t":"author,comment,post"}])");
  EXPECT_EQ(Rows(R"(SELECT * FROM "author")"), R"([{"id":1,"mood":"happy"}])");
}

TEST_F(PushSchemaTest, StopsAtTheFirstFailingTable) {
  // The third table's foreign key points at a column without a unique
  // constraint; the two tables before it stay.
  Load(std::string(kHeader) + R"(
model A {
  id   Int    @id
  name String
  cs   C[]
}
model B {
  id Int @id
}
model C {
  id    Int    @id
  aName String
  a     A      @relation(fields: [aName], references: [name])
}
)", /*push=*/false);
  Status st = PushSchema(ctx_, eng_->connector(), eng_->builder());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "error creating table for model 'C': ERROR: there is no unique constraint matching given "
            "keys for referenced table \"a\" (SQLSTATE 42830)");
  EXPECT_EQ(Tables(), R"([{"t":"a,b"}])");
}

TEST_F(PushSchemaTest, FailingEnumNamesTheEnum) {
  Load(std::string(kHeader) + R"(
enum Twice {
  A @map("x")
  B @map("x")
}
model M {
  id Int @id
}
)", /*push=*/false);
  Status st = PushSchema(ctx_, eng_->connector(), eng_->builder());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().substr(0, 31), "error creating enum 'Twice': ER");
  EXPECT_EQ(Tables(), R"([{"t":null}])");
}

TEST_F(PushSchemaTest, CancelledContextFailsThePush) {
  Load(kBlogSchema, /*push=*/false);
  Context cancelled;
  cancelled.Cancel();
  Status st = PushSchema(cancelled, eng_->connector(), eng_->builder());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "error creating enum 'Role': context canceled");
}

// Mapped names (an empty @map among them), every column type, literal,
// function and enum defaults, a self-reference and a reference declared
// before its target.
constexpr std::string_view kMappedSchema = R"(
enum Mood {
  HAPPY @map("happy")
  SAD
}
model Login {
  id        BigInt   @id @default(autoincrement())
  accountId String
  account   Account  @relation(fields: [accountId], references: [id])
  parentId  BigInt?
  parent    Login?   @relation("chain", fields: [parentId], references: [id])
  children  Login[]  @relation("chain")
  @@map("logins")
}
model Account {
  id        String   @id @default(uuid())
  lastName  String   @map("")
  firstName String   @map("given \"name\"")
  email     String   @unique
  mood      Mood     @default(HAPPY)
  score     Float    @default(1.5)
  limit     Float    @default(1000000.0)
  data      Json     @default("{\"a\": \"it's\"}")
  tags      String[]
  big       BigInt?
  raw       Bytes?
  price     Decimal  @default(0)
  active    Boolean  @default(true)
  createdAt DateTime @default(now())
  logins    Login[]
}
)";

// The statements of `script` (joined by ";\n\n", the last ending in ";\n")
// that start with `prefix`.
std::vector<std::string> StatementsOf(std::string_view script, std::string_view prefix) {
  std::vector<std::string> out;
  while (!script.empty()) {
    std::size_t end = script.find(";\n\n");
    if (end == std::string_view::npos) end = script.size() - 2;  // the final ";\n"
    std::string_view statement = script.substr(0, end);
    if (statement.substr(0, prefix.size()) == prefix) out.emplace_back(statement);
    script.remove_prefix(std::min(script.size(), end + 3));
  }
  return out;
}

class PushMatchesMigrationTest : public EngineTest,
                                 public ::testing::WithParamInterface<std::string_view> {};

// db.push and the first migration of migrate.dev create the same enum types
// and tables from one schema: a push runs the statements of the script made
// for a database without history, and a script made from the differences
// to an empty schema holds the same CREATE statements in the same order.
TEST_P(PushMatchesMigrationTest, SameStatementsAsAFirstMigration) {
  Load(std::string(kHeader) + std::string(GetParam()), /*push=*/false);
  Status st = PushSchema(ctx_, eng_->connector(), eng_->builder());
  ASSERT_TRUE(st) << st.error().message();
  // The push runs the creating statements, then makes sure of each key,
  // foreign key and index (a no-op on tables it has just created).
  std::vector<std::string> statements = conn_->statements();
  std::vector<std::string> ensures;
  for (const schema::Model* m : builder::OrderModelsForCreate(*schema_)) {
    for (const auto& c : eng_->builder().TableConstraints(*m)) {
      ensures.push_back(eng_->builder().BuildEnsureConstraint(*m, c));
    }
  }
  ASSERT_GE(statements.size(), ensures.size());
  const auto split = statements.end() - static_cast<std::ptrdiff_t>(ensures.size());
  EXPECT_EQ(std::vector<std::string>(split, statements.end()), ensures);
  statements.erase(split, statements.end());
  const std::string pushed = migration::joinStatements(statements);

  EXPECT_EQ(pushed, migration::buildFullSchemaSQL(*schema_, "postgresql"));

  const schema::Schema empty;
  auto script = migration::GenerateMigrationSQL(migration::DiffSchemas(&empty, *schema_), empty,
                                                *schema_, "postgresql");
  ASSERT_TRUE(script) << script.error().message();
  EXPECT_EQ(StatementsOf(*script, "CREATE TABLE"), StatementsOf(pushed, "CREATE TABLE"));
  EXPECT_EQ(StatementsOf(*script, "DO "), StatementsOf(pushed, "DO "));

  // A column that a later migration adds is declared as the pushed table
  // declares it.
  for (const schema::Model& m : schema_->models) {
    std::vector<migration::Diff> adds;
    for (const schema::Field& f : m.fields) {
      if (!migration::isSchemaColumnField(f) || f.isList) continue;
      adds.push_back({migration::DiffType::kAddField, m.name, f.name, "", ""});
    }
    auto added = migration::GenerateMigrationSQL(adds, *schema_, *schema_, "postgresql");
    ASSERT_TRUE(added) << added.error().message();
    const std::string prefix = "ALTER TABLE " + builder::TableName(m) + " ADD COLUMN ";
    const std::vector<std::string> alters = StatementsOf(*added, prefix);
    EXPECT_EQ(alters.size(), adds.size()) << *added;
    for (const std::string& alter : alters) {
      const std::string column = "\n  " + alter.substr(prefix.size());
      EXPECT_TRUE(pushed.find(column + ",\n") != std::string::npos ||
                  pushed.find(column + "\n)") != std::string::npos)
          << alter << "\nnot in\n" << pushed;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Schemas, PushMatchesMigrationTest,
                         ::testing::Values(kBlogSchema.substr(kBlogSchema.find("enum")), kMappedSchema));

// A field mapped to "" gets its snake-cased name, in pushed tables as in
// queries: the row written through the engine comes back under that column
// name, as the columns of other mapped fields do.
TEST_F(PushSchemaTest, EmptyMapNamesTheColumnAfterTheField) {
  Load(std::string(kHeader) + R"(
model Person {
  id       Int    @id
  lastName String @map("")
}
)");
  EXPECT_EQ(Rows("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) AS c FROM "
                 "information_schema.columns WHERE table_schema = current_schema()"),
            R"([{"c":"id,last_name"}])");
  auto created = Exec("Person", "create", R"({"data": {"id": 1, "lastName": "Lovelace"}})");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(Text(*created), R"({"id":1,"last_name":"Lovelace"})");
}

// Enum fields hold their values' labels. A default of a value with @map
// is that label too, so that a row taking the default reads back, and is
// found by a filter, as one that names the value does.
TEST_F(PushSchemaTest, EnumDefaultOfAMappedValueIsItsLabel) {
  Load(std::string(kHeader) + R"(
enum Level {
  LOW  @map("low")
  HIGH @map("high")
}
model Task {
  id    Int   @id
  level Level @default(HIGH)
}
)");
  for (const char* data : {R"({"id": 1})", R"({"id": 2, "level": "HIGH"})"}) {
    auto created = Exec("Task", "create", std::string(R"({"data": )") + data + "}");
    ASSERT_TRUE(created) << created.error().message();
  }
  EXPECT_EQ(Ok("Task", "findMany", R"({"where": {"level": "HIGH"}, "orderBy": {"id": "asc"}})"),
            R"([{"id":1,"level":"HIGH"},{"id":2,"level":"HIGH"}])");
  EXPECT_EQ(Rows("SELECT column_default AS d FROM information_schema.columns WHERE table_schema = "
                 "current_schema() AND column_name = 'level'"),
            R"([{"d":"'high'::text"}])");
  EXPECT_EQ(Rows(R"(SELECT * FROM "task" ORDER BY id)"),
            R"([{"id":1,"level":"high"},{"id":2,"level":"high"}])");
}

}  // namespace
}  // namespace kestrum::engine::testing
