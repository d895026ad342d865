// Counts of related records: `_count` in include and select, at any level,
// one grouped statement per counted relation and level.
#include "engine_fixture.h"

namespace kestrum::engine::testing {
namespace {

// Users with posts and comments; comments belong to a post and a user.
constexpr std::string_view kCountSchema = R"(
model User {
  id       Int       @id
  name     String
  posts    Post[]
  comments Comment[]
  profile  Profile?
}

model Profile {
  id     Int  @id
  userId Int  @unique
  user   User @relation(fields: [userId], references: [id])
}

model Post {
  id       Int       @id
  title    String
  authorId Int
  author   User      @relation(fields: [authorId], references: [id])
  comments Comment[]
}

model Comment {
  id     Int    @id
  body   String
  postId Int
  post   Post   @relation(fields: [postId], references: [id])
  userId Int
  user   User   @relation(fields: [userId], references: [id])
}
)";

// Checks that `_count` gives each parent the right numbers, costs a fixed number of statements,
// works on single-row calls and writes, and is refused with a clear message when malformed. SetUp
// gives ann, bob and cat different numbers of posts, with cat as the parent that has nothing to
// count. Tests clear the statement record before a call when they want to check how many
// statements it took.
class RelationCountsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Gtest still runs the rest of this function after the base SetUp has skipped or failed, so it
    // has to stop here itself.
    if (IsSkipped() || HasFatalFailure()) return;
    Load(std::string(kHeader) + std::string(kCountSchema));
    // ann: posts 1, 2; bob: post 3; cat: nothing. Comments: post 1 has
    // three (two by bob), post 3 one (by ann).
    Sql(R"(INSERT INTO "user" (id, name) VALUES (1, 'ann'), (2, 'bob'), (3, 'cat'))");
    // Users go in before posts and posts before comments, because each row's foreign keys must
    // already have a target.
    Sql(R"(INSERT INTO "post" (id, title, author_id) VALUES (1, 'a1', 1), (2, 'a2', 1), (3, 'b1', 2))");
    Sql(R"(INSERT INTO "comment" (id, body, post_id, user_id) VALUES
             (1, 'ok', 1, 2), (2, 'spam', 1, 2), (3, 'ok', 1, 1), (4, 'ok', 3, 1))");
    conn_->clear();
  }
};

// Grouping yields no row for a parent without children, so the zeros for cat have to be filled in
// afterwards. `_count: true` covers the list relations only, which is why profile does not appear.
// With the "ok" filter ann keeps comments 3 and 4, and bob keeps comment 1 but loses comment 2.
TEST_F(RelationCountsTest, CountsEveryParentInOneStatementPerRelation) {
  struct Case {
    const char* args;
    const char* want;
    // Total for the call, the query for the users included: counting posts and comments makes 1 +
    // 2 = 3, and an empty select or false leaves just 1.
    std::size_t statements;
  } cases[] = {
      {R"({"select":{"id":true},"include":{"_count":true}})",
       R"([{"_count":{"comments":2,"posts":2},"id":1},{"_count":{"comments":2,"posts":1},"id":2},)"
       R"({"_count":{"comments":0,"posts":0},"id":3}])",
       3},
      {R"({"select":{"id":true,"_count":{"select":{"posts":true}}}})",
       R"([{"_count":{"posts":2},"id":1},{"_count":{"posts":1},"id":2},{"_count":{"posts":0},"id":3}])", 2},
      {R"({"select":{"id":true},"include":{"_count":{"select":{"comments":{"where":{"body":"ok"}},"posts":false}}}})",
       R"([{"_count":{"comments":2},"id":1},{"_count":{"comments":1},"id":2},{"_count":{"comments":0},"id":3}])", 2},
      // A later mention in select replaces the one in include.
      {R"({"include":{"_count":true},"select":{"id":true,"_count":{"select":{"posts":true}}}})",
       R"([{"_count":{"posts":2},"id":1},{"_count":{"posts":1},"id":2},{"_count":{"posts":0},"id":3}])", 2},
      {R"({"select":{"id":true},"include":{"_count":{"select":{}}}})",
       R"([{"_count":{},"id":1},{"_count":{},"id":2},{"_count":{},"id":3}])", 1},
      {R"({"select":{"id":true},"include":{"_count":false}})", R"([{"id":1},{"id":2},{"id":3}])", 1},
      // Beside relations, in member order: "_count" sorts before lower-case names.
      {R"({"select":{"id":true},"where":{"id":{"lt":3}},"include":{"posts":{"select":{"id":true},"orderBy":{"id":"asc"},"include":{"_count":true}},"_count":{"select":{"posts":true}}}})",
       R"([{"_count":{"posts":2},"id":1,"posts":[{"_count":{"comments":3},"author_id":1,"id":1},)"
       R"({"_count":{"comments":0},"author_id":1,"id":2}]},)"
       R"({"_count":{"posts":1},"id":2,"posts":[{"_count":{"comments":1},"author_id":2,"id":3}]}])",
       4},
  };
  for (const Case& c : cases) {
    // The record must be emptied for each case, or the statement count would add up over the
    // cases.
    conn_->clear();
    auto args = Obj(c.args);
    // SQL promises no row order without ORDER BY, so each case gets one here instead of repeating
    // it in the table.
    args["orderBy"] = Obj(R"({"id":"asc"})");
    EXPECT_EQ(Ok("User", "findMany", json::Serialize(bj::value(args)).value()), c.want) << c.args;
    EXPECT_EQ(StatementCount(), c.statements) << c.args;
  }
  // The last case: users, their posts, the posts' comment counts, the users' post counts.
  ASSERT_EQ(StatementCount(), 4u);
  // These indexes rely on the nested case staying last in the table, since its statements are the
  // ones still recorded. The comment counts of the posts come while the posts are being loaded,
  // ahead of the users' own post counts. ANY($1) takes all parent keys at once, which keeps the
  // number of statements independent of the number of parents.
  EXPECT_EQ(conn_->statements()[2],
            R"(SELECT "post_id", COUNT(*) AS "_count" FROM "comment" WHERE "post_id" = ANY($1) GROUP BY "post_id")");
  EXPECT_EQ(conn_->statements()[3],
            R"(SELECT "author_id", COUNT(*) AS "_count" FROM "post" WHERE "author_id" = ANY($1) GROUP BY "author_id")");
}

// A created user has no related rows yet, so both counts are 0 but still present. In the update,
// the filter on userId 2 counts bob's two comments on post 1 and leaves out ann's.
TEST_F(RelationCountsTest, SingleRowAnswersAndWritesCountToo) {
  EXPECT_EQ(Ok("User", "findUnique", R"({"where":{"id":2},"include":{"_count":{"select":{"posts":true}}}})"),
            R"({"_count":{"posts":1},"id":2,"name":"bob"})");
  EXPECT_EQ(Ok("User", "create", R"({"data":{"id":9,"name":"dan"},"include":{"_count":true}})"),
            R"({"_count":{"comments":0,"posts":0},"id":9,"name":"dan"})");
  EXPECT_EQ(Ok("Post", "update",
               R"({"where":{"id":1},"data":{"title":"x"},"select":{"id":true,"_count":{"select":{"comments":{"where":{"userId":2}}}}}})"),
            R"({"_count":{"comments":2},"id":1})");
}

// Counts are limited to list relations, so a plain field, an unknown name and the single profile
// are all turned down. Values are not coerced: 1 and null do not stand for true or false. An
// object needs a select member, but an empty select is valid, as the counting test above shows.
TEST_F(RelationCountsTest, BadCountsAreRefusedBeforeAnyStatement) {
  struct Case {
    const char* include;
    const char* error;
  } cases[] = {
      {R"({"_count":{"select":{"nope":true}}})", "_count: unknown relation 'nope' of model 'User'"},
      {R"({"_count":{"select":{"name":true}}})", "_count: unknown relation 'name' of model 'User'"},
      {R"({"_count":{"select":{"profile":true}}})", "_count: relation 'profile' of model 'User' is not a list"},
      {R"({"_count":{"select":{"posts":1}}})", "_count: the value of 'posts' must be true, false or an object"},
      {R"({"_count":{"select":{"posts":null}}})", "_count: the value of 'posts' must be true, false or an object"},
      {R"({"_count":1})", "_count must be true, false or an object with a 'select' object"},
      {R"({"_count":{}})", "_count must be true, false or an object with a 'select' object"},
      {R"({"_count":{"select":true}})", "_count must be true, false or an object with a 'select' object"},
  };
  for (const Case& c : cases) {
    conn_->clear();
    EXPECT_EQ(Err("User", "findMany", R"({"include":)" + std::string(c.include) + "}"), c.error) << c.include;
    // The refusal must come before the users are read; a check made only while counting would
    // already have cost a statement.
    EXPECT_EQ(StatementCount(), 0u) << c.include;
  }
  EXPECT_EQ(Err("Post", "findMany", R"({"include":{"_count":{"select":{"author":true}}}})"),
            "_count: relation 'author' of model 'Post' is not a list");
  // For a nested count the same message arrives behind the prefixes of the relation being loaded,
  // so the path to the mistake stays visible.
  EXPECT_EQ(Err("User", "findMany", R"({"include":{"posts":{"include":{"_count":{"select":{"x":true}}}}}})"),
            "relation resolve error: error loading relation 'posts': _count: unknown relation 'x' of model 'Post'");
  // The relation name is valid here and the filter is not, so the error comes from counting posts
  // and names Post, the model being filtered.
  EXPECT_EQ(Err("User", "findMany", R"({"include":{"_count":{"select":{"posts":{"where":{"zip":1}}}}}})"),
            "relation resolve error: error counting relation 'posts': field 'zip' not found in model 'Post'");
  // A create whose count is refused writes nothing.
  EXPECT_EQ(Err("User", "create", R"({"data":{"id":9,"name":"dan"},"include":{"_count":7}})"),
            "_count must be true, false or an object with a 'select' object");
  // The error alone would not show whether the row was inserted first, so the table is asked for
  // user 9.
  EXPECT_EQ(Ok("User", "count", R"({"where":{"id":9}})"), "0");
}

}  // namespace
}  // namespace kestrum::engine::testing
