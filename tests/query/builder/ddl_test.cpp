// Table and enum DDL, and the creation order of tables.
#include "fixture.h"

namespace kestrum::builder {
namespace {

using namespace testing;

std::string TableOf(std::initializer_list<schema::Field> fields) {
  schema::Schema s;
  s.enums.push_back(E("Role", {{"USER", ""}, {"ADMIN", "admin"}, {"O'NEIL", ""}}));
  s.models.push_back(M("Thing", fields));
  return Builder("postgresql", s).BuildCreateTable(s.models[0]);
}

// The one column line of a single-field table.
std::string ColumnOf(schema::Field f) {
  std::string sql = TableOf({f});
  const std::string head = "CREATE TABLE IF NOT EXISTS \"thing\" (\n  ";
  EXPECT_EQ(sql.substr(0, head.size()), head);
  EXPECT_EQ(sql.substr(sql.size() - 2), "\n)");
  return sql.substr(head.size(), sql.size() - head.size() - 2);
}

TEST(CreateTable, ColumnDefinitions) {
  struct Case { schema::Field field; const char* want; };
  const Case cases[] = {
      {F("id", "Int").Id().DefaultFn("autoincrement"), R"("id" SERIAL PRIMARY KEY)"},
      {F("id", "BigInt").Id().DefaultFn("autoincrement"), R"("id" BIGSERIAL PRIMARY KEY)"},
      {F("email", "String").Unique(), R"("email" TEXT NOT NULL UNIQUE)"},
      {F("bio", "String").Optional(), R"("bio" TEXT)"},
      {F("createdAt", "DateTime").DefaultFn("now"), R"("created_at" TIMESTAMP(3) DEFAULT CURRENT_TIMESTAMP)"},
      {F("id", "String").Id().DefaultFn("uuid"), R"("id" TEXT PRIMARY KEY DEFAULT gen_random_uuid())"},
      {F("id", "String").Id().DefaultFn("cuid"), R"("id" TEXT PRIMARY KEY)"},
      {F("x", "String").DefaultFn("dbgenerated"), R"("x" TEXT)"},
      {F("note", "String").Default("it's"), R"("note" TEXT DEFAULT 'it''s')"},
      {F("ok", "Boolean").Default(false), R"("ok" BOOLEAN DEFAULT false)"},
      {F("ok", "Boolean").Default(true), R"("ok" BOOLEAN DEFAULT true)"},
      {F("n", "Int").Default(0), R"("n" INTEGER DEFAULT 0)"},
      {F("n", "BigInt").Default(int64_t{9007199254740993}), R"("n" BIGINT DEFAULT 9007199254740993)"},
      {F("r", "Float").Default(1.5), R"("r" DOUBLE PRECISION DEFAULT 1.5)"},
      {F("r", "Float").Default(2.0), R"("r" DOUBLE PRECISION DEFAULT 2)"},
      {F("r", "Float").Default(1e7), R"("r" DOUBLE PRECISION DEFAULT 1e+07)"},
      {F("d", "Decimal"), R"("d" DECIMAL(65,30) NOT NULL)"},
      {F("j", "Json").Optional(), R"("j" JSONB)"},
      {F("b", "Bytes"), R"("b" BYTEA NOT NULL)"},
      {F("u", "Unsupported"), R"("u" TEXT NOT NULL)"},
      // List fields take their element's type; @default([]) is absent -> NULL.
      {F("tags", "String").List().Default(nullptr), R"("tags" TEXT DEFAULT NULL)"},
      {F("tags", "String").List().Default(bj::array{"a", "b'c"}), R"("tags" TEXT DEFAULT '["a","b''c"]')"},
      // Enum fields are TEXT; a bare value name is a literal string.
      {F("role", "Role").Enum().Default("ADMIN"), R"("role" TEXT DEFAULT 'ADMIN')"},
      // An enum-kind default goes through the value's database name.
      {F("role", "Role").Enum().DefaultEnum("ADMIN"), R"("role" TEXT DEFAULT 'admin')"},
      {F("role", "Role").Enum().DefaultEnum("O'NEIL"), R"("role" TEXT DEFAULT 'O''NEIL')"},
      {F("role", "Role").Enum().DefaultEnum("GONE"), R"("role" TEXT DEFAULT 'GONE')"},
      {F("userName", "String").Map("user name"), R"("user name" TEXT NOT NULL)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ColumnOf(c.field), c.want) << c.field.name;
}

TEST(CreateTable, ForeignKeysAndLayout) {
  const schema::Schema s = BlogSchema();
  const Builder b("postgresql", s);
  EXPECT_EQ(b.BuildCreateTable(s.models[1]),
            "CREATE TABLE IF NOT EXISTS \"post\" (\n"
            "  \"id\" SERIAL PRIMARY KEY,\n"
            "  \"title\" TEXT NOT NULL,\n"
            "  \"published\" BOOLEAN DEFAULT false,\n"
            "  \"author_id\" INTEGER NOT NULL,\n"
            "  FOREIGN KEY (\"author_id\") REFERENCES \"user\" (\"id\")\n"
            ")");
  // The list side of the relation gives no foreign key.
  EXPECT_EQ(b.BuildCreateTable(s.models[0]),
            "CREATE TABLE IF NOT EXISTS \"user\" (\n"
            "  \"id\" SERIAL PRIMARY KEY,\n"
            "  \"email\" TEXT NOT NULL UNIQUE,\n"
            "  \"name\" TEXT,\n"
            "  \"role\" TEXT DEFAULT 'USER',\n"
            "  \"created_at\" TIMESTAMP(3) DEFAULT CURRENT_TIMESTAMP\n"
            ")");
}

TEST(CreateTable, ForeignKeyEdgeCases) {
  schema::Schema s;
  s.models.push_back(M("Account", {F("id", "Int").Id(), F("tenant", "Int").Unique()}));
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
  EXPECT_EQ(Builder("postgresql", s).BuildCreateTable(s.models[1]),
            "CREATE TABLE IF NOT EXISTS \"member\" (\n"
            "  \"a\" INTEGER NOT NULL,\n"
            "  \"b_col\" INTEGER NOT NULL,\n"
            "  FOREIGN KEY (\"a\", \"b_col\") REFERENCES \"account\" (\"id\", \"tenant\"),\n"
            "  FOREIGN KEY (\"b_col\") REFERENCES \"account\" (\"tenant\")\n"
            ")");
  // Model attributes produce nothing; dbName names the table.
  schema::Model m = M("Odd", {});
  m.dbName = "odd_things";
  m.attributes.push_back(schema::ModelAttribute{"map", schema::Args{{"_0", "ignored"}}});
  EXPECT_EQ(Builder("postgresql", s).BuildCreateTable(m), "CREATE TABLE IF NOT EXISTS \"odd_things\" (\n  \n)");
}

TEST(CreateEnum, Statement) {
  const schema::Schema s = BlogSchema();
  const Builder b("postgresql", s);
  EXPECT_EQ(b.BuildCreateEnum(s.enums[0]),
            "DO $$ BEGIN\n"
            "  CREATE TYPE \"role\" AS ENUM ('USER', 'admin');\n"
            "EXCEPTION\n"
            "  WHEN duplicate_object THEN null;\n"
            "END $$");
  schema::Enum e = E("OrderState", {{"it's", ""}});
  EXPECT_EQ(b.BuildCreateEnum(e),
            "DO $$ BEGIN\n"
            "  CREATE TYPE \"order_state\" AS ENUM ('it''s');\n"
            "EXCEPTION\n"
            "  WHEN duplicate_object THEN null;\n"
            "END $$");
}

TEST(TableOrder, ReferencedTablesFirst) {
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
  s.models.push_back(M("User", {F("id", "Int"), F("comments", "Comment").Model().List()}));
  EXPECT_EQ(names(s), "Tag Node User Post Comment ");

  // A cycle keeps declaration order among its members and terminates.
  schema::Schema c;
  c.models.push_back(M("A", {F("id", "Int"), F("bId", "Int"), F("b", "B").Model().Relation({"bId"}, {"id"})}));
  c.models.push_back(M("B", {F("id", "Int"), F("aId", "Int"), F("a", "A").Model().Relation({"aId"}, {"id"})}));
  c.models.push_back(M("C", {F("id", "Int"), F("aId", "Int"), F("a", "A").Model().Relation({"aId"}, {"id"})}));
  EXPECT_EQ(names(c), "A B C ");

  EXPECT_TRUE(OrderModelsForCreate(schema::Schema{}).empty());
  EXPECT_EQ(names(BlogSchema()), "User Post UserProfile ");
}

}  // namespace
}  // namespace kestrum::builder
