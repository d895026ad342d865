// Raw SQL: the client's statement runs unchanged with positional
// arguments; errors pass unchanged.
#include "engine_fixture.h"

namespace kestrum::engine::testing {
namespace {

// Runs hand-written SQL through ExecuteRaw and QueryRaw on the seeded blog data and checks the
// affected-row count, the returned rows and the error texts. Args turns a JSON array into the
// positional arguments, its first element becoming $1.
class RawSqlTest : public SeededBlogTest {
 protected:
  connector::Args Args(std::string_view json) {
    connector::Args out;
    bj::value list = Val(json);
    for (const bj::value& v : list.as_array()) out.push_back(v);
    return out;
  }
};

// Three of the four seeded posts have an author, so three rows are counted. An update that matches
// nothing is a success with count 0, not an error.
TEST_F(RawSqlTest, ExecuteRawCountsAffectedRows) {
  auto r = eng_->ExecuteRaw(ctx_, R"(UPDATE "post" SET views = views + $1 WHERE author_id IS NOT NULL)",
                            Args("[5]"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(Text(*r), R"({"count":3})");
  r = eng_->ExecuteRaw(ctx_, R"(UPDATE "post" SET views = 0 WHERE id = $1)", Args("[99]"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Text(*r), R"({"count":0})");
}

TEST_F(RawSqlTest, QueryRawReturnsRows) {
  auto r = eng_->QueryRaw(ctx_, "SELECT 1 AS one", {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(Text(bj::value(*r)), R"([{"one":1}])");
  r = eng_->QueryRaw(ctx_, R"(SELECT title FROM "post" WHERE views > $1 AND title <> $2 ORDER BY id)",
                     Args(R"([15, "b1"])"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(Text(bj::value(*r)), R"([{"title":"a2"},{"title":"orphan"}])");
  // A query without rows gives an empty array, so callers need no null check.
  r = eng_->QueryRaw(ctx_, R"(SELECT * FROM "post" WHERE false)", {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Text(bj::value(*r)), "[]");
}

TEST_F(RawSqlTest, ErrorsPassUnchanged) {
  auto q = eng_->QueryRaw(ctx_, "SELEC 1", {});
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().message(), R"(ERROR: syntax error at or near "SELEC" (SQLSTATE 42601))");
  // An object has no form as a parameter, so this message carries no SQLSTATE, unlike the syntax
  // error above.
  auto e = eng_->ExecuteRaw(ctx_, R"(DELETE FROM "post" WHERE id = $1)", Args(R"([{"a":1}])"));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "argument $1: a JSON object cannot be sent as a statement parameter");
  // All four posts are still there, so the refused delete removed nothing.
  EXPECT_EQ(Ok("Post", "count"), "4");
}

}  // namespace
}  // namespace kestrum::engine::testing
