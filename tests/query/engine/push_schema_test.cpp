// Schema push: enums first, tables with their foreign keys in dependency
// order, create-if-absent, and the messages of a failing statement.
#include "engine_fixture.h"

namespace kestrum::engine::testing {
namespace {

constexpr std::string_view kHeader = R"(
datasource db {
  provider = "postgresql"
  url      = env("DATABASE_URL")
}
)";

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
  ASSERT_EQ(got.size(), 5u);
  auto head = [](const std::string& sql) { return sql.substr(0, sql.find(" (")); };
  EXPECT_EQ(head(got[0]), "DO $$ BEGIN\n  CREATE TYPE \"mood\" AS ENUM");
  EXPECT_EQ(head(got[1]), "DO $$ BEGIN\n  CREATE TYPE \"size\" AS ENUM");
  EXPECT_EQ(head(got[2]), "CREATE TABLE IF NOT EXISTS \"author\"");
  EXPECT_EQ(head(got[3]), "CREATE TABLE IF NOT EXISTS \"post\"");
  EXPECT_EQ(head(got[4]), "CREATE TABLE IF NOT EXISTS \"comment\"");
  EXPECT_EQ(Types(), R"([{"t":"mood=happy|SAD,size=S"}])");

  // A bare default is written as that text (the column is TEXT).
  // Again over the existing objects: nothing fails, nothing changes.
  Sql(R"(INSERT INTO "author" (id) VALUES (1))");
  ASSERT_TRUE(PushSchema(ctx_, eng_->connector(), eng_->builder()));
  EXPECT_EQ(Tables(), R"([{"t":"author,comment,post"}])");
  EXPECT_EQ(Rows(R"(SELECT * FROM "author")"), R"([{"id":1,"mood":"HAPPY"}])");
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

}  // namespace
}  // namespace kestrum::engine::testing
