// Distinct reads against the database: one row per distinct combination,
// the first in the requested order, with take / skip and pagination after
// the distinct step.
#include "engine_fixture.h"

namespace kestrum::engine::testing {
namespace {

using DistinctTest = SeededBlogTest;

// Posts: a1 (10 views, ann), a2 (20, ann), b1 (30, bob), orphan (40, no
// author); users ann (ADMIN), bob and cat (USER).
TEST_F(DistinctTest, FirstRowOfEachGroupInTheRequestedOrder) {
  struct Case {
    const char* model;
    const char* action;
    const char* args;
    const char* answer;
  };
  const Case cases[] = {
      {"Post", "findMany", R"({"distinct": ["authorId"], "orderBy": {"views": "desc"}, "select": {"title": true}})",
       R"([{"title":"orphan"},{"title":"b1"},{"title":"a2"}])"},
      {"Post", "findMany", R"({"distinct": "authorId", "orderBy": {"views": "asc"}, "select": {"title": true}})",
       R"([{"title":"a1"},{"title":"b1"},{"title":"orphan"}])"},
      // take and skip count distinct rows.
      {"Post", "findMany",
       R"({"distinct": "authorId", "orderBy": {"views": "desc"}, "select": {"title": true}, "take": 2, "skip": 1})",
       R"([{"title":"b1"},{"title":"a2"}])"},
      {"Post", "findMany",
       R"({"distinct": "authorId", "where": {"views": {"lt": 40}}, "orderBy": [{"authorId": "asc"}, {"views": "desc"}],
           "select": {"title": true}})",
       R"([{"title":"a2"},{"title":"b1"}])"},
      {"Post", "findFirst", R"({"distinct": "authorId", "orderBy": {"views": "desc"}, "select": {"title": true}})",
       R"({"title":"orphan"})"},
      {"User", "findMany", R"({"distinct": ["role"], "orderBy": {"id": "desc"}, "select": {"email": true}})",
       R"([{"email":"cat@x.io"},{"email":"ann@x.io"}])"},
      {"Post", "findManyPaginated",
       R"({"distinct": "authorId", "orderBy": {"views": "asc"}, "select": {"title": true}, "limit": 2})",
       R"({"data":[{"title":"a1"},{"title":"b1"}],"has_next":true,"limit":2,"page":1,"total":3})"},
      // The cursor applies after distinct: a1 stands for ann, so a2 never shows.
      {"Post", "findManyCursorPaginated",
       R"({"distinct": "authorId", "orderBy": {"id": "asc"}, "cursor": {"id": 1}, "select": {"title": true}, "take": 5})",
       R"({"data":[{"title":"b1"},{"title":"orphan"}],"hasNextPage":false,"nextCursor":null})"},
      // Relations load for the distinct rows.
      {"User", "findMany",
       R"({"distinct": "role", "orderBy": {"id": "asc"}, "select": {"id": true},
           "include": {"posts": {"select": {"title": true}, "orderBy": {"id": "asc"}}}})",
       R"([{"id":1,"posts":[{"author_id":1,"title":"a1"},{"author_id":1,"title":"a2"}]},{"id":2,"posts":[{"author_id":2,"title":"b1"}]}])"},
      // The count action counts every row, as it always has.
      {"Post", "count", R"({"distinct": "authorId"})", "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + "." + c.action + " " + c.args);
    EXPECT_EQ(Ok(c.model, c.action, c.args), c.answer);
  }
  // Without an order, one row per group, whichever.
  auto any = Exec("Post", "findMany", R"({"distinct": "authorId"})");
  ASSERT_TRUE(any.has_value()) << any.error().message();
  EXPECT_EQ(any->as_array().size(), 3u);
}

TEST_F(DistinctTest, InsideTransactionAndErrors) {
  auto tx = eng_->BeginTransaction(ctx_, "", 0);
  ASSERT_TRUE(tx.has_value()) << tx.error().message();
  std::string out;
  Status st = eng_->ExecuteInTransactionJson(
      ctx_, *tx, "User", "findMany", Obj(R"({"distinct": "role", "orderBy": {"id": "asc"}, "select": {"id": true}})"),
      out);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out, R"([{"id":1},{"id":2}])");
  ASSERT_TRUE(eng_->RollbackTransaction(*tx));

  EXPECT_EQ(Err("Post", "findMany", R"({"distinct": ["authorId", "nope"]})"),
            "distinct: field 'nope' not found in model 'Post'");
  EXPECT_EQ(Err("Post", "findFirst", R"({"distinct": "author"})"), "distinct: field 'author' is a relation of model 'Post'");
  EXPECT_EQ(Err("Post", "findManyPaginated", R"({"distinct": 3})"),
            "pagination count error: distinct takes a field name or a list of field names");
}

}  // namespace
}  // namespace kestrum::engine::testing
