// Introspection over the real binary: "db.pull" on a server, and the
// command line mode `kestrum pull`, which prints the same text, with the
// warnings on standard error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "e2e/harness.h"
#include "e2e/rpc.h"

namespace kestrum::e2e {
namespace {

namespace bj = boost::json;

class PullE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string url = TestDatabaseUrl();
    if (url.empty()) GTEST_SKIP() << "KESTRUM_TEST_DATABASE_URL is not set";
    schema_ = TestSchemaName("kpull_e2e_" + std::to_string(::getpid()) + "_");
    url_ = WithSearchPath(url, schema_);
    engine_ = std::make_unique<EngineProcess>(
        ProcessOptions{.env = {{"DATABASE_URL", url_}}, .cwd = dir_.path()});
    ASSERT_EQ(engine_->ReadLine(), kReadyLine);
    rpc_ = std::make_unique<Rpc>(*engine_);
    Exec("DROP SCHEMA IF EXISTS \"" + schema_ + "\" CASCADE");
    Exec("CREATE SCHEMA \"" + schema_ + "\"");
  }

  void TearDown() override {
    if (rpc_) Exec("DROP SCHEMA IF EXISTS \"" + schema_ + "\" CASCADE");
  }

  void Exec(const std::string& sql) {
    rpc_->Expect("db.executeRaw", R"({"query":)" + bj::serialize(bj::value(bj::string(sql))) + "}", "");
  }

  TempDir dir_;
  std::string schema_, url_;
  std::unique_ptr<EngineProcess> engine_;
  std::unique_ptr<Rpc> rpc_;
};

TEST_F(PullE2E, MethodAndCommandLineGiveTheSameSchema) {
  Exec("CREATE TABLE tag (tag_id serial PRIMARY KEY, label varchar(20) NOT NULL UNIQUE)");
  Exec("CREATE TABLE item_tag (item_id integer, tag_id integer NOT NULL REFERENCES tag, "
       "PRIMARY KEY (item_id, tag_id))");
  const std::string schema =
      "datasource db {\n  provider = \"postgresql\"\n  url      = env(\"DATABASE_URL\")\n}\n\n"
      "model Tag {\n"
      "  tagId    Int       @id @default(autoincrement())\n"
      "  label    String    @unique\n"
      "  itemTags ItemTag[]\n"
      "}\n\n"
      "model ItemTag {\n"
      "  itemId Int\n"
      "  tagId  Int\n"
      "  tag    Tag @relation(fields: [tagId], references: [tagId])\n\n"
      "  @@id([itemId, tagId])\n"
      "}\n";
  const std::string warning =
      "table \"tag\", column \"label\": character varying(20) has no exact field type; pulled as "
      "String, which a push makes text";
  bj::object want;
  want["schema"] = schema;
  want["warnings"] = bj::array{bj::value(bj::string(warning))};
  rpc_->Expect("db.pull", "{}", bj::serialize(want));

  // From the environment, and from the argument (which wins).
  for (const ProcessOptions& opts :
       {ProcessOptions{.args = {"pull"}, .env = {{"DATABASE_URL", url_}}},
        ProcessOptions{.args = {"pull", url_}, .env = {{"DATABASE_URL", "postgres://nowhere.invalid/x"}}}}) {
    RunResult r = RunEngine(opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, schema);
    EXPECT_EQ(r.err, "warning: " + warning + "\n");
  }
}

// A join table of the many-to-many form becomes the relation it stores; one
// with a column more stays a model, with its two relations.
TEST_F(PullE2E, JoinTablesOfTheManyToManyFormBecomeRelations) {
  Exec("CREATE TABLE post (id integer PRIMARY KEY)");
  Exec("CREATE TABLE tag (name text PRIMARY KEY)");
  for (const char* table : {"_PostToTag", "_ranked"}) {
    const std::string t = table;
    Exec("CREATE TABLE \"" + t + "\" (\"A\" integer NOT NULL REFERENCES post ON DELETE CASCADE, "
         "\"B\" text NOT NULL REFERENCES tag ON DELETE CASCADE" +
         (t == "_ranked" ? ", rank integer" : "") + ", PRIMARY KEY (\"A\", \"B\"))");
    Exec("CREATE INDEX \"" + t + "_B_idx\" ON \"" + t + "\" (\"B\")");
  }
  const std::string schema =
      "datasource db {\n  provider = \"postgresql\"\n  url      = env(\"DATABASE_URL\")\n}\n\n"
      "model Post {\n"
      "  id      Int      @id\n"
      "  rankeds Ranked[]\n"
      "  tags    Tag[]\n"
      "}\n\n"
      "model Tag {\n"
      "  name    String   @id\n"
      "  rankeds Ranked[]\n"
      "  posts   Post[]\n"
      "}\n\n"
      "model Ranked {\n"
      "  a    Int    @map(\"A\")\n"
      "  b    String @map(\"B\")\n"
      "  rank Int?\n"
      "  post Post   @relation(fields: [a], references: [id], onDelete: Cascade)\n"
      "  tag  Tag    @relation(fields: [b], references: [name], onDelete: Cascade)\n\n"
      "  @@id([a, b])\n"
      "  @@index([b])\n"
      "  @@map(\"_ranked\")\n"
      "}\n";
  RunResult r = RunEngine(ProcessOptions{.args = {"pull"}, .env = {{"DATABASE_URL", url_}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, schema);
  EXPECT_EQ(r.err, "");
}

TEST(CommandLinePull, WithoutUrlOrReachableDatabaseFails) {
  RunResult none = RunEngine({.args = {"pull"}, .unsetEnv = {"DATABASE_URL"}});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "Usage: kestrum pull [database-url] (or set DATABASE_URL)\n");

  RunResult bad = RunEngine({.args = {"pull", "postgres://127.0.0.1:1/x?connect_timeout=2"}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("Database connection error: ", 0), 0u) << bad.err;
}

}  // namespace
}  // namespace kestrum::e2e
