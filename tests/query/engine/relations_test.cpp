// The relation step: include and relation entries of select, in every
// direction and nested, one statement per relation and level.
#include "engine_fixture.h"
#include "query/engine/relation_loader.h"
#include "support/error_path.h"

namespace kestrum::engine::testing {
namespace {

using RelationsTest = SeededBlogTest;

// The select names just `title`, yet `author_id` appears in the written posts, because the loader
// matches a related row to its parent by that column. User 3 has no posts and gets an empty list,
// where a to-one relation would give null.
TEST_F(RelationsTest, HasManyGivesListsEmptyWhenThereAreNone) {
  EXPECT_EQ(Ok("User", "findMany",
               R"({"select":{"id":true},"include":{"posts":{"select":{"title":true},"orderBy":{"id":"asc"}}},"orderBy":{"id":"asc"}})"),
            R"([{"id":1,"posts":[{"author_id":1,"title":"a1"},{"author_id":1,"title":"a2"}]},)"
            R"({"id":2,"posts":[{"author_id":2,"title":"b1"}]},{"id":3,"posts":[]}])");
  // The users, then one statement for the posts of all of them.
  ASSERT_EQ(StatementCount(), 2u);
  // Index 0 holds the statement for the users. The parents' ids travel as one array parameter, so
  // the text of this statement stays the same however many users were read.
  EXPECT_EQ(conn_->statements()[1],
            R"(SELECT "author_id", "title" FROM "post" WHERE "author_id" = ANY($1) ORDER BY "id" ASC)");
}

// Here the key sits on the parent row: the loader takes `author_id` from the posts and looks up
// the users with those ids. Posts a1 and a2 share author 1, so one user row read is written twice.
// The author's `id` is written although the select asks just for `name`, since it is the matched
// key.
TEST_F(RelationsTest, BelongsToGivesTheRowOrNull) {
  EXPECT_EQ(Ok("Post", "findMany",
               R"({"select":{"title":true,"authorId":true},"include":{"author":{"select":{"name":true}}},"orderBy":{"id":"asc"}})"),
            R"([{"author":{"id":1,"name":"Ann"},"author_id":1,"title":"a1"},)"
            R"({"author":{"id":1,"name":"Ann"},"author_id":1,"title":"a2"},)"
            R"({"author":{"id":2,"name":"Bob"},"author_id":2,"title":"b1"},)"
            R"({"author":null,"author_id":null,"title":"orphan"}])");
  // Distinct non-null keys only.
  ASSERT_EQ(StatementCount(), 2u);
  EXPECT_EQ(conn_->statements()[1], R"(SELECT "id", "name" FROM "user" WHERE "id" = ANY($1))");
}

// The filter leaves just the orphan, post 4. With no non-null key to look up there is nothing to
// send, but the relation still has to appear in the answer as null.
TEST_F(RelationsTest, NullKeysOnlyRunNoStatement) {
  EXPECT_EQ(Ok("Post", "findMany", R"({"where":{"authorId":null},"select":{"id":true,"authorId":true},"include":{"author":true}})"),
            R"([{"author":null,"author_id":null,"id":4}])");
  EXPECT_EQ(StatementCount(), 1u);
}

// With no parent rows there are no keys, so the relation is not queried. The shape of an empty
// answer follows the action: a list for findMany, null for findUnique.
TEST_F(RelationsTest, EmptyResultRunsNoRelationStatement) {
  EXPECT_EQ(Ok("User", "findMany", R"({"where":{"id":99},"include":{"posts":true}})"), "[]");
  EXPECT_EQ(Ok("User", "findUnique", R"({"where":{"id":99},"include":{"posts":true}})"), "null");
  // The statements are not cleared between the two calls, so this is one parent query for each of
  // them.
  EXPECT_EQ(StatementCount(), 2u);
}

TEST_F(RelationsTest, HasOneGivesTheFirstRowOrNull) {
  // Ann now has two profiles. The new one has the higher id, so ordering by id descending puts it
  // first, and a has-one keeps the first row of its ordering: 'ann second' wins over 'ann bio'.
  Sql(R"(INSERT INTO "profile" (bio, user_id) VALUES ('ann second', 1))");
  EXPECT_EQ(Ok("User", "findMany",
               R"({"select":{"id":true},"include":{"profile":{"select":{"bio":true},"orderBy":{"id":"desc"}}},"orderBy":{"id":"asc"}})"),
            R"([{"id":1,"profile":{"bio":"ann second","user_id":1}},)"
            R"({"id":2,"profile":{"bio":"bob bio","user_id":2}},{"id":3,"profile":null}])");
}

// A relation set to `true` inside `select` loads like an include and brings the plain columns of
// the related rows, as `views` and `author_id` show.
TEST_F(RelationsTest, SelectEntriesLoadRelationsToo) {
  EXPECT_EQ(Ok("User", "findUnique", R"({"where":{"id":2},"select":{"email":true,"id":true,"posts":true}})"),
            R"({"email":"bob@x.io","id":2,"posts":[{"author_id":2,"id":3,"title":"b1","views":30}]})");
}

// These values are ignored rather than refused: the call succeeds and the answer has no `author`
// key at all, not even a null one. The list covers values that are neither `true` nor an object, a
// plain field, an unknown name, and an `include` that is not an object itself.
TEST_F(RelationsTest, EntriesThatAreNotRelationsOrNotTrueLoadNothing) {
  for (std::string_view include : {R"({"author":false})", R"({"author":1})", R"({"author":null})",
                                   R"({"author":"yes"})", R"({"author":[]})", R"({"title":true})",
                                   R"({"nothing":true})", "true", "[]"}) {
    // Without this the statements of earlier rounds would add up and the count of 1 would fail
    // from the second round on.
    conn_->clear();
    EXPECT_EQ(Ok("Post", "findUnique",
                 R"({"where":{"id":1},"select":{"id":true},"include":)" + std::string(include) + "}"),
              R"({"id":1})")
        << include;
    EXPECT_EQ(StatementCount(), 1u) << include;
  }
}

// A select that leaves out the keys its relations and counts match on
// still gets them: the statement reads the keys and the answer leaves
// them out. The related rows' own key to their parent is written as ever.
TEST_F(RelationsTest, KeysLeftOutOfSelectAreReadButNotWritten) {
  // `statements` is the expected count, or 0 where it is not checked. The first case needs 3: the
  // users, their posts and their profiles. The second sets `id` to false outright, and the counts
  // still find their users by it while the answer omits it.
  const struct {
    std::string_view model, action, args, want;
    std::size_t statements;
  } cases[] = {
      {"User", "findMany",
       R"({"select":{"email":true},"include":{"posts":{"select":{"title":true}},"profile":true},"orderBy":{"id":"asc"},"take":2})",
       R"([{"email":"ann@x.io","posts":[{"author_id":1,"title":"a1"},{"author_id":1,"title":"a2"}],"profile":{"bio":"ann bio","id":1,"user_id":1}},{"email":"bob@x.io","posts":[{"author_id":2,"title":"b1"}],"profile":{"bio":"bob bio","id":2,"user_id":2}}])", 3},
      {"User", "findMany",
       R"({"select":{"email":true,"id":false,"_count":{"select":{"posts":true}}},"orderBy":{"id":"asc"}})",
       R"([{"_count":{"posts":2},"email":"ann@x.io"},{"_count":{"posts":1},"email":"bob@x.io"},{"_count":{"posts":0},"email":"cat@x.io"}])", 2},
      {"Post", "findMany",
       R"({"select":{"title":true,"author":{"select":{"email":true}}},"orderBy":{"id":"asc"}})", R"([{"author":{"email":"ann@x.io","id":1},"title":"a1"},{"author":{"email":"ann@x.io","id":1},"title":"a2"},{"author":{"email":"bob@x.io","id":2},"title":"b1"},{"author":null,"title":"orphan"}])", 2},
      {"User", "findUnique",
       R"({"where":{"id":1},"select":{"email":true,"posts":{"select":{"title":true,"comments":{"select":{"body":true}}}}}})",
       R"({"email":"ann@x.io","posts":[{"author_id":1,"comments":[{"body":"c1","post_id":1},{"body":"c2","post_id":1}],"title":"a1"},{"author_id":1,"comments":[],"title":"a2"}]})", 3},
      {"User", "create",
       R"({"data":{"email":"new@x.io","posts":{"create":{"title":"n1"}}},"select":{"email":true,"posts":{"select":{"title":true}}}})",
       R"({"email":"new@x.io","posts":[{"author_id":4,"title":"n1"}]})", 0},
  };
  for (const auto& c : cases) {
    conn_->clear();
    EXPECT_EQ(Ok(c.model, c.action, c.args), c.want) << c.args;
    // Just the create case has 0 here: it writes a user and a nested post before it reads, and
    // this test is about the answer, not about how many statements the writes take.
    if (c.statements != 0) {
      EXPECT_EQ(StatementCount(), c.statements) << c.args;
    }
  }
}

TEST_F(RelationsTest, NestedIncludesRunOneStatementPerLevel) {
  EXPECT_EQ(Ok("User", "findMany",
               R"({"select":{"id":true},"orderBy":{"id":"asc"},"include":{"posts":{"select":{"id":true},"orderBy":{"id":"asc"},)"
               R"("include":{"comments":{"select":{"body":true},"orderBy":{"id":"asc"}}}}}})"),
            R"([{"id":1,"posts":[{"author_id":1,"comments":[{"body":"c1","post_id":1},{"body":"c2","post_id":1}],"id":1},)"
            R"({"author_id":1,"comments":[],"id":2}]},{"id":2,"posts":[{"author_id":2,"comments":[{"body":"c3","post_id":3}],"id":3}]},)"
            R"({"id":3,"posts":[]}])");
  // One statement for the users, one for the posts of those users, one for the comments of those
  // posts. The number follows the depth of the include, not the number of rows: post 2 has no
  // comments and costs nothing extra.
  EXPECT_EQ(StatementCount(), 3u);
}

TEST_F(RelationsTest, NestingFollowsBothDirections) {
  // comment -> post -> author -> profile: belongs-to, belongs-to, has-one.
  EXPECT_EQ(Ok("Comment", "findUnique",
               R"({"where":{"id":3},"select":{"id":true,"postId":true},"include":{"post":{"select":{"id":true,"authorId":true},)"
               R"("include":{"author":{"select":{"id":true},"include":{"profile":{"select":{"bio":true}}}}}}}})"),
            R"({"id":3,"post":{"author":{"id":2,"profile":{"bio":"bob bio","user_id":2}},"author_id":2,"id":3},"post_id":3})");
  // One statement for the comment itself and one for each of the three relations below it. The
  // direction of a relation does not change the cost.
  EXPECT_EQ(StatementCount(), 4u);
}

// take and skip in an include count per parent, still one statement for
// all parents; rows that tie on the ordering follow the primary key.
TEST_F(RelationsTest, NestedTakeAndSkipCountPerParent) {
  // The orphan is post 4, so these rows get ids 5 and 6, which the expected lists rely on. The 10
  // views of 'a3' tie with those of 'a1' on purpose.
  Sql(R"(INSERT INTO "post" (title, views, author_id) VALUES ('a3', 10, 1), ('b2', 5, 2))");
  // ann: 1 a1/10, 2 a2/20, 5 a3/10; bob: 3 b1/30, 6 b2/5; cat: none.
  struct Case {
    const char* posts;
    const char* want;
  } cases[] = {
      {R"({"orderBy":{"id":"desc"},"take":2})",
       R"([{"id":1,"posts":[{"author_id":1,"id":5},{"author_id":1,"id":2}]},{"id":2,"posts":[{"author_id":2,"id":6},{"author_id":2,"id":3}]},{"id":3,"posts":[]}])"},
      {R"({"orderBy":{"id":"asc"},"skip":1})",
       R"([{"id":1,"posts":[{"author_id":1,"id":2},{"author_id":1,"id":5}]},{"id":2,"posts":[{"author_id":2,"id":6}]},{"id":3,"posts":[]}])"},
      {R"({"orderBy":{"id":"asc"},"skip":1,"take":1})",
       R"([{"id":1,"posts":[{"author_id":1,"id":2}]},{"id":2,"posts":[{"author_id":2,"id":6}]},{"id":3,"posts":[]}])"},
      // views 10 ties between posts 1 and 5: the primary key decides.
      {R"({"orderBy":{"views":"asc"},"take":2})",
       R"([{"id":1,"posts":[{"author_id":1,"id":1},{"author_id":1,"id":5}]},{"id":2,"posts":[{"author_id":2,"id":6},{"author_id":2,"id":3}]},{"id":3,"posts":[]}])"},
      {R"({"orderBy":{"views":"asc"},"skip":1,"take":1,"where":{"views":{"gt":5}}})",
       R"([{"id":1,"posts":[{"author_id":1,"id":5}]},{"id":2,"posts":[]},{"id":3,"posts":[]}])"},
      {R"({"orderBy":{"id":"asc"},"take":0})",
       R"([{"id":1,"posts":[]},{"id":2,"posts":[]},{"id":3,"posts":[]}])"},
  };
  // The filter applies before rows are skipped and taken. With views over 5, ann has posts 1, 5
  // and 2 in that order, and skip 1 with take 1 leaves post 5. Bob has just post 3, which the skip
  // uses up, so his list is empty.
  for (const Case& c : cases) {
    conn_->clear();
    // `substr(1)` drops the opening brace of the case's arguments so that they continue the object
    // begun with `select`. For `{"orderBy":{"id":"asc"},"take":0}` the posts entry becomes
    // `{"select":{"id":true},"orderBy":{"id":"asc"},"take":0}`, closed by the brace of the
    // arguments.
    EXPECT_EQ(Ok("User", "findMany",
                 R"({"select":{"id":true,"posts":{"select":{"id":true},)" +
                     std::string(c.posts).substr(1) + R"(},"orderBy":{"id":"asc"}})"),
              c.want)
        << c.posts;
    // The count is 2 for `take` 0 as well: the relation is still queried although its lists come
    // back empty.
    EXPECT_EQ(StatementCount(), 2u) << c.posts;
  }
  // Per parent at a nested level too: the newest comment of every post.
  Sql(R"(INSERT INTO "comment" (body, post_id) VALUES ('c4', 3))");
  // Post 3 has comments c3 and c4, and the descending order with take 1 keeps c4. Post 6 has none
  // and gets an empty list. A limit applied to the whole statement instead of to each post could
  // not be told from this in a case with one parent, which is why the cases above use several.
  EXPECT_EQ(Ok("User", "findUnique",
               R"({"where":{"id":2},"select":{"id":true,"posts":{"select":{"id":true},"orderBy":{"id":"asc"},)"
               R"("include":{"comments":{"select":{"body":true},"orderBy":{"id":"desc"},"take":1}}}}})"),
            R"({"id":2,"posts":[{"author_id":2,"comments":[{"body":"c4","post_id":3}],"id":3},)"
            R"({"author_id":2,"comments":[],"id":6}]})");
  EXPECT_EQ(Err("User", "findMany", R"({"include":{"posts":{"take":-2}}})"),
            "relation resolve error: error loading relation 'posts': 'take' of a relation must be a "
            "whole number of 0 or more");
}

// A relation named twice is loaded once, as its last mention asks.
TEST_F(RelationsTest, RelationInIncludeAndSelectLoadsOnce) {
  EXPECT_EQ(Ok("User", "findUnique",
               R"({"where":{"id":2},"select":{"id":true,"posts":true},"include":{"posts":true}})"),
            R"({"id":2,"posts":[{"author_id":2,"id":3,"title":"b1","views":30}]})");
  // The users' statement and a single one for the posts. Loading once per mention would give 3.
  EXPECT_EQ(StatementCount(), 2u);
}

// The message opens with one general prefix, then adds an "error loading relation" part for each
// level from the outside in, and ends with the cause. With nested relations this shows which of
// them holds the faulty argument.
TEST_F(RelationsTest, RelationErrorsNameTheRelationChain) {
  EXPECT_EQ(Err("User", "findMany", R"({"include":{"posts":{"where":{"nope":1}}}})"),
            "relation resolve error: error loading relation 'posts': field 'nope' not found in model 'Post'");
  EXPECT_EQ(Err("User", "findMany",
                R"({"include":{"posts":{"include":{"comments":{"where":{"body":{"bad":1}}}}}}})"),
            "relation resolve error: error loading relation 'posts': error loading relation 'comments': "
            "unknown operator 'bad'");
  EXPECT_EQ(Err("User", "findMany", R"({"include":{"posts":{"where":{"views":"x"}}}})"),
            "relation resolve error: error loading relation 'posts': invalid value for field 'views' of "
            R"(model 'Post': expected a whole number from -2147483648 to 2147483647 (or its digits as a string), got "x")");
  // The year 0000 gets past the argument checks and is refused by PostgreSQL, so this error comes
  // from running the relation's statement. That is why it carries "relation query error" and an
  // SQLSTATE, unlike the ones before it.
  EXPECT_EQ(Err("Post", "findMany", R"({"include":{"author":{"where":{"createdAt":{"gt":"0000-01-01"}}}}})"),
            "relation resolve error: error loading relation 'author': relation query error: "
            R"(ERROR: date/time field value out of range: "0000-01-01" (SQLSTATE 22008))");
}

// The arguments of every relation are checked before the first statement,
// also where no row needs the relation (a user without posts, or no user
// at all): nothing runs.
TEST_F(RelationsTest, RelationArgumentsAreCheckedBeforeAnyStatement) {
  struct Case { const char* args; const char* error; const char* path; };
  // The path leads from the root of the arguments to the faulty entry, with keys as text and list
  // positions as numbers. It starts with whichever of `include` or `select` named the relation. In
  // the last case `orderBy` is a list, so its first entry adds a 0 before "post".
  const Case cases[] = {
      {R"({"where":{"id":-1},"include":{"posts":{"orderBy":{"nope":"asc"}}}})",
       "relation resolve error: error loading relation 'posts': orderBy: field 'nope' not found in model 'Post'",
       R"(["include","posts","orderBy","nope"])"},
      {R"({"where":{"id":-1},"select":{"id":true,"posts":{"take":-1}}})",
       "relation resolve error: error loading relation 'posts': 'take' of a relation must be a whole number of 0 "
       "or more",
       R"(["select","posts","take"])"},
      {R"({"include":{"posts":{"include":{"comments":{"orderBy":[{"post":"asc"}]}}}}})",
       "relation resolve error: error loading relation 'posts': error loading relation 'comments': orderBy: "
       "relation 'post' of model 'Comment' takes an object naming fields of model 'Post' ({\"field\": \"asc\" | "
       "\"desc\"}), got \"asc\"",
       R"(["include","posts","include","comments","orderBy",0,"post"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    conn_->clear();
    auto r = ExecJson("User", "findMany", c.args);
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidArgument);
    EXPECT_EQ(kestrum::testing::ErrorPathText(r.error()), c.path);
    // Zero covers the parent query too, so the checks of nested arguments must come before it and
    // cannot wait until the relation is loaded.
    EXPECT_EQ(StatementCount(), 0u);
  }
}

// A write whose relation step fails stays done: the statement committed.
// Its arguments are checked first, so a faulty one writes nothing.
TEST_F(RelationsTest, FailedRelationStepAfterCreateKeepsTheRow) {
  // The bad date is found when the author is queried, which is after the insert. The post needs a
  // real `authorId` for that: with a null key no relation statement would run and nothing would
  // fail.
  EXPECT_EQ(Err("Post", "create",
                R"({"data":{"title":"new","authorId":1},"include":{"author":{"where":{"createdAt":{"gt":"0000-01-01"}}}}})"),
            "relation resolve error: error loading relation 'author': relation query error: "
            R"(ERROR: date/time field value out of range: "0000-01-01" (SQLSTATE 22008))");
  EXPECT_EQ(Ok("Post", "count", R"({"where":{"title":"new"}})"), "1");
  EXPECT_EQ(Err("User", "create", R"({"data":{"email":"new@x.io"},"include":{"posts":{"where":{"nope":1}}}})"),
            "relation resolve error: error loading relation 'posts': field 'nope' not found in model 'Post'");
  // An unknown field can be found from the schema alone, so this create stops before its insert
  // and the count stays 0.
  EXPECT_EQ(Ok("User", "count", R"({"where":{"email":"new@x.io"}})"), "0");
}

// Cyclic includes repeat rows under every parent; the repeats are bounded.
TEST_F(RelationsTest, RepeatedRowsAreBounded) {
  // User 3 has no posts of her own in the seeded data, so she ends up with exactly 20, and the
  // arithmetic below depends on that number.
  for (int i = 0; i < 20; ++i) Sql(R"(INSERT INTO "post" (title, author_id) VALUES ('bulk', 3))");
  const std::string cyclic =
      R"({"where":{"id":3},"include":{"posts":{"include":{"author":{"include":{"posts":{"include":{"author":true}}}}}}}})";
  // Through the engine the default bound is far away: 20 posts, each with
  // the author holding 20 posts, each with the author again.
  auto r = ExecJson("User", "findMany", cyclic);
  ASSERT_TRUE(r.has_value()) << r.error().message();

  // Repeats: the innermost author under 20 posts (19 copies of 1 record),
  // then that author with its 20 posts under 20 posts (19 copies of 41
  // records): 798 in all.
  builder::BuiltQuery q;
  q.sql = R"(SELECT * FROM "user" WHERE id = 3)";
  std::string text;
  // The bound is one below the total. The 41 records are an author, 20 posts and the author under
  // each of them, so the copies are 19 × 41 = 779, plus 19 from the innermost level.
  RelationLoader small(eng_->builder(), *conn_, 797);
  auto n = small.Write(ctx_, "User", q, Obj(cyclic), connector::RowShape::kAll, "query error",
                       text);
  ASSERT_FALSE(n);
  // The chain stops at the outer author, where the 779 copies are added. These alone would fit
  // under 797, so the failure there shows that the count runs on across levels instead of starting
  // again at each one.
  EXPECT_EQ(n.error().message(),
            "relation resolve error: error loading relation 'posts': error loading relation "
            "'author': relation result too large: more than 797 repeated related records");
  // The same string is used for the second run, and the comparison with the engine's answer must
  // see the output of that run alone.
  text.clear();
  RelationLoader enough(eng_->builder(), *conn_, 798);
  n = enough.Write(ctx_, "User", q, Obj(cyclic), connector::RowShape::kAll, "query error", text);
  ASSERT_TRUE(n) << n.error().message();
  // The bound decides just whether the call succeeds. Within it, the answer is the same text as
  // through the engine with its default bound.
  EXPECT_EQ(text, *r);
}

// As deep as a request can nest (its JSON depth is bounded): one statement
// per level, and the answer nests as deep.
TEST_F(RelationsTest, DeepestNestingIsServed) {
  constexpr int kPairs = 120;  // posts -> author, 240 relation levels
  // A pair opens four braces that stay open: the author's arguments, its include, the posts'
  // arguments and their include. `close` adds four for each pair, and since they are all the same
  // character the order of appending does not matter.
  std::string open, close;
  for (int i = 0; i < kPairs; ++i) {
    open += R"({"select":{"id":true,"authorId":true},"include":{"posts":{"select":{"id":true},"include":{"author":)";
    close += "}}}}";
  }
  // The outermost level follows the same pattern and also leaves four braces open, hence the four
  // at the end. User 2 has a single post, so every level holds one row and no records are
  // repeated, which keeps the repeat bound out of this test.
  std::string args = R"({"where":{"id":2},"select":{"id":true},"include":{"posts":{"include":{"author":)" +
                     open + "true" + close + "}}}}";
  auto r = Exec("User", "findMany", args);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The outermost posts and author make 2, the pairs 2 × 120, and the user query 1: 243
  // statements.
  EXPECT_EQ(StatementCount(), 2u + 2u * kPairs + 1u);
  // Walk down to the innermost author.
  const bj::value* v = &r->as_array()[0];
  int depth = 0;
  // A step goes into the first post of a user or into the author of a post. The innermost author
  // was asked for with `true`, which loads no relations, so it has neither key and ends the walk.
  while (const bj::object* o = v->if_object()) {
    const bj::value* next = o->if_contains("posts");
    if (next != nullptr) {
      v = &next->as_array()[0];
    } else if ((next = o->if_contains("author")) != nullptr) {
      v = next;
    } else {
      break;
    }
    ++depth;
  }
  // One step for each relation level, 242 in all. It is one less than the statements because the
  // outermost user is where the walk starts.
  EXPECT_EQ(depth, 2 + 2 * kPairs);
}

TEST_F(RelationsTest, KeysMatchByKindAndValue) {
  // A text key never matches an integer key: the related rows of a raw
  // parent whose id is the text "1" are not attached.
  struct Case {
    std::string_view sql, want;
  };
  // Raw SQL gives the parent an `id` of a kind the schema would not produce. Ann's profile has
  // `user_id` 1, but the text "1" does not match it and the relation is null. The integer 2 finds
  // bob's profile, which shows that the raw query itself is no obstacle.
  const Case cases[] = {
      {"SELECT '1'::text AS id", R"([{"id":"1","profile":null}])"},
      {"SELECT 2 AS id", R"([{"id":2,"profile":{"bio":"bob bio","user_id":2}}])"},
  };
  for (const Case& c : cases) {
    builder::BuiltQuery q;
    q.sql = c.sql;
    std::string text;
    RelationLoader loader(eng_->builder(), *conn_);
    auto n = loader.Write(ctx_, "User", q, Obj(R"({"include":{"profile":{"select":{"bio":true}}}})"),
                          connector::RowShape::kAll, "query error", text);
    ASSERT_TRUE(n) << c.sql << ": " << n.error().message();
    EXPECT_EQ(text, c.want) << c.sql;
  }
}

// Relations keyed by text rather than integers: has-many, has-one and
// belongs-to match by the exact text, "1" and " 1" and "A" and "a" apart.
const std::string kTeamSchema = std::string(kHeader) + R"(
model Team {
  code    String   @id
  name    String
  members Member[]
  badge   Badge?
}

model Member {
  id       Int     @id
  teamCode String?
  team     Team?   @relation(fields: [teamCode], references: [code])
}

model Badge {
  id       Int    @id
  teamCode String
  team     Team   @relation(fields: [teamCode], references: [code])
}
)";

class TextKeyRelationsTest : public EngineTest {
 protected:
  // Loading must come before the inserts, since it also creates the tables.
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure inside the base `SetUp` returns from that function only, and this
    // one would carry on. It has to stop here, before it uses a connection that may not have been
    // set up.
    if (IsSkipped() || HasFatalFailure()) return;
    Load(kTeamSchema);
    // Four codes that a loose comparison would merge: '1' and ' 1' are the same once trimmed or
    // read as numbers, 'A' and 'a' once case is ignored.
    Sql(R"(INSERT INTO "team" VALUES ('1', 'one'), (' 1', 'spaced'), ('A', 'upper'), ('a', 'lower'))");
    Sql(R"(INSERT INTO "member" VALUES (1, '1'), (2, 'a'), (3, '1'), (4, NULL), (5, 'A'))");
    // Team 'a' has two badges, so the has-one must choose. Ordered by id it takes badge 1.
    Sql(R"(INSERT INTO "badge" VALUES (1, 'a'), (2, 'a'), (3, ' 1'))");
    conn_->clear();
  }
};

// The expected order is that of the bytes: space, digit, upper case, lower case. A collation that
// sorts 'a' before 'A' would return the same teams in another order.
TEST_F(TextKeyRelationsTest, RowsMatchByTheExactText) {
  EXPECT_EQ(Ok("Team", "findMany",
               R"({"orderBy":{"code":"asc"},"include":{"members":{"orderBy":{"id":"asc"}},"badge":{"orderBy":{"id":"asc"}}}})"),
            R"([{"badge":{"id":3,"team_code":" 1"},"code":" 1","members":[],"name":"spaced"},)"
            R"({"badge":null,"code":"1","members":[{"id":1,"team_code":"1"},{"id":3,"team_code":"1"}],"name":"one"},)"
            R"({"badge":null,"code":"A","members":[{"id":5,"team_code":"A"}],"name":"upper"},)"
            R"({"badge":{"id":1,"team_code":"a"},"code":"a","members":[{"id":2,"team_code":"a"}],"name":"lower"}])");
  // The other direction: members 1 and 3 share team '1' and each carries its own copy, while
  // member 4 has a null code and gets a null team. `code` is written beside the selected `name`
  // because it is the key that was matched.
  EXPECT_EQ(Ok("Member", "findMany", R"({"orderBy":{"id":"asc"},"include":{"team":{"select":{"name":true}}}})"),
            R"([{"id":1,"team":{"code":"1","name":"one"},"team_code":"1"},)"
            R"({"id":2,"team":{"code":"a","name":"lower"},"team_code":"a"},)"
            R"({"id":3,"team":{"code":"1","name":"one"},"team_code":"1"},)"
            R"({"id":4,"team":null,"team_code":null},)"
            R"({"id":5,"team":{"code":"A","name":"upper"},"team_code":"A"}])");
}

}  // namespace
}  // namespace kestrum::engine::testing
