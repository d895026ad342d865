// The URLs and names the database tests build, and the scratch schema
// that gives each test a PostgreSQL schema of its own.
#include "support/test_database.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/scratch_schema.h"

namespace kestrum::testing {
namespace {

TEST(TestDatabaseTest, UrlsDerivedFromTheTestUrl) {
  struct Case {
    std::string url;
    std::string withParam;     // WithParam(url, "a=1")
    std::string withDatabase;  // WithDatabase(url, "other")
  };
  const Case cases[] = {
      {"postgres://u@h:5/db", "postgres://u@h:5/db?a=1", "postgres://u@h:5/other"},
      {"postgres://u@h:5/db?sslmode=disable", "postgres://u@h:5/db?sslmode=disable&a=1",
       "postgres://u@h:5/other?sslmode=disable"},
      // A slash inside the query does not count as the database's.
      {"postgres://u@h/db?options=a/b", "postgres://u@h/db?options=a/b&a=1",
       "postgres://u@h/other?options=a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(WithParam(c.url, "a=1"), c.withParam);
    EXPECT_EQ(WithDatabase(c.url, "other"), c.withDatabase);
  }
  EXPECT_EQ(WithSearchPath("postgres://h/db?x=1", "s1"), "postgres://h/db?x=1&options=-csearch_path%3Ds1");
}

TEST(TestDatabaseTest, Names) {
  EXPECT_EQ(LowerIdent("Ab-c/D 9_"), "ab_c_d_9_");
  std::string a = UniqueName("p"), b = UniqueName("p");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("p_" + std::to_string(::getpid()) + "_", 0), 0u) << a;

  // This test's own name, short enough to stay whole.
  EXPECT_EQ(TestSchemaName("s_"), "s_names");
  // Long names are cut to 50 bytes and a hash of the whole, so names that
  // differ only past the cut stay apart.
  const std::string longPrefix(70, 'q');
  std::string cut = TestSchemaName(longPrefix);
  EXPECT_EQ(cut.size(), 59u);
  EXPECT_EQ(cut.substr(0, 51), std::string(50, 'q') + "_");
  EXPECT_NE(cut, TestSchemaName(longPrefix + "x"));
  EXPECT_EQ(cut, TestSchemaName(longPrefix));
}

class ScratchSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override { KS_REQUIRE_DB(); }

  // The names of the schemas of the test database that start with `prefix`.
  std::set<std::string> Schemas(const std::string& prefix) {
    auto c = connector::NewPostgresConnector(DatabaseUrl(), {});
    EXPECT_TRUE(c->Connect(ctx_));
    auto r = c->Query(ctx_,
                      "SELECT nspname AS n FROM pg_namespace WHERE starts_with(nspname, '" + prefix + "')",
                      {});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    std::set<std::string> out;
    if (r) {
      for (const auto& row : r->rows) out.emplace(row.as_object().at("n").as_string());
    }
    (void)c->Disconnect(ctx_);
    return out;
  }

  Context ctx_;
};

TEST_F(ScratchSchemaTest, MadeAfreshReachedThroughItsUrlAndDropped) {
  const std::string name = UniqueName("scratch");
  {
    ScratchSchema s;
    // A leftover of an earlier run under the same name is replaced.
    ASSERT_TRUE(s.Create(name));
    auto in = connector::NewPostgresConnector(s.url(), {});
    ASSERT_TRUE(in->Connect(ctx_));
    ASSERT_TRUE(in->Execute(ctx_, "CREATE TABLE leftover (id int)", {}));
    (void)in->Disconnect(ctx_);

    ScratchSchema again;
    Status made = again.Create(name);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(again.name(), name);
    auto c = connector::NewPostgresConnector(again.url(), {});
    ASSERT_TRUE(c->Connect(ctx_));
    auto r = c->Query(ctx_,
                      "SELECT current_schema() AS s, (SELECT count(*) FROM pg_tables WHERE "
                      "schemaname = current_schema())::int AS tables",
                      {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(boost::json::serialize(r->rows.at(0)), R"({"s":")" + name + R"(","tables":0})");
    (void)c->Disconnect(ctx_);

    ASSERT_TRUE(again.CreateExtra(name + "_x"));
    EXPECT_EQ(Schemas(name), (std::set<std::string>{name, name + "_x"}));
    // An extra schema that exists already is an error that names the statement.
    Status twice = again.CreateExtra(name + "_x");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message().rfind("CREATE SCHEMA \"" + name + "_x\": ", 0), 0u)
        << twice.error().message();

    again.Drop();
    EXPECT_EQ(Schemas(name), std::set<std::string>{});
    again.Drop();  // a second drop does nothing
    s.Drop();
  }
  // Destruction drops too.
  {
    ScratchSchema s;
    ASSERT_TRUE(s.Create(name));
    ASSERT_TRUE(s.CreateExtra(name + "_y"));
  }
  EXPECT_EQ(Schemas(name), std::set<std::string>{});
}

}  // namespace
}  // namespace kestrum::testing
