// Relation filters against the database: which rows some / every / none /
// is / isNot select, in every action that takes a where, through
// self-relations and compound keys.
#include "engine_fixture.h"

namespace kestrum::engine::testing {
namespace {

// Gives the tests below the seeded blog and one helper that reduces an answer to ids, so a case is
// one where and the rows it selects.
class RelationFilterTest : public SeededBlogTest {
 protected:
  // The ids of the records of `model` that `where` selects, in id order.
  std::string Ids(std::string_view model, std::string_view where) {
    // The where is pasted in as JSON text, so it must be one complete value. Rows are compared as
    // text, which is why the order is fixed here.
    return Ok(model, "findMany",
              std::string(R"({"select": {"id": true}, "orderBy": {"id": "asc"}, "where": )") + std::string(where) +
                  "}");
  }
};

// Seed: ann (1) has posts a1 (10 views, comments c1, c2) and a2 (20); bob
// (2) has b1 (30, comment c3); cat (3) has none; the orphan post (40) has
// no author; ann and bob have a profile.
TEST_F(RelationFilterTest, WhichRowsEachOperatorSelects) {
  // The last field is the exact answer text, so a space or another key order in it fails the case.
  struct Case {
    const char* model;
    const char* where;
    const char* ids;
  };
  // Traced on the seed: none of {"views": 10} drops ann because a1 has 10, and keeps bob (30) and
  // cat, who has no post to match. every with gte 20 drops ann for the same a1. In the same way
  // isNot holds where there is no related row at all: cat has no profile and post 4 no author, and
  // both are selected. The last case takes ann and bob from some, then loses ann because c1 is on
  // her post.
  const Case cases[] = {
      {"User", R"({"posts": {"some": {"views": {"gt": 15}}}})", R"([{"id":1},{"id":2}])"},
      {"User", R"({"posts": {"some": {}}})", R"([{"id":1},{"id":2}])"},
      {"User", R"({"posts": {"none": {}}})", R"([{"id":3}])"},
      {"User", R"({"posts": {"none": {"views": 10}}})", R"([{"id":2},{"id":3}])"},
      // every holds for a user without posts.
      {"User", R"({"posts": {"every": {"views": {"gte": 20}}}})", R"([{"id":2},{"id":3}])"},
      {"User", R"({"posts": {"every": {}}})", R"([{"id":1},{"id":2},{"id":3}])"},
      // A related row for which the filter is unknown fails it.
      {"User", R"({"posts": {"every": {"views": {"gt": null}}}})", R"([{"id":3}])"},
      // Has-one (the key on the related side).
      {"User", R"({"profile": null})", R"([{"id":3}])"},
      {"User", R"({"profile": {"is": null}})", R"([{"id":3}])"},
      {"User", R"({"profile": {"isNot": null}})", R"([{"id":1},{"id":2}])"},
      {"User", R"({"profile": {"bio": {"contains": "ann"}}})", R"([{"id":1}])"},
      {"User", R"({"profile": {"isNot": {"bio": "ann bio"}}})", R"([{"id":2},{"id":3}])"},
      // Belongs-to (the key on this side).
      {"Post", R"({"author": {"is": null}})", R"([{"id":4}])"},
      {"Post", R"({"author": {"is": {"role": "ADMIN"}}})", R"([{"id":1},{"id":2}])"},
      {"Post", R"({"author": {"isNot": {"role": "ADMIN"}}})", R"([{"id":3},{"id":4}])"},
      // Nesting, and inside AND / OR / NOT.
      {"User", R"({"posts": {"some": {"comments": {"some": {"body": "c3"}}}}})", R"([{"id":2}])"},
      {"Comment", R"({"post": {"author": {"email": "ann@x.io"}}})", R"([{"id":1},{"id":2}])"},
      {"Comment", R"({"post": {"author": {"posts": {"some": {"title": "a2"}}}}})", R"([{"id":1},{"id":2}])"},
      {"User", R"({"NOT": {"posts": {"some": {}}}})", R"([{"id":3}])"},
      {"User", R"({"OR": [{"profile": null}, {"posts": {"some": {"views": 30}}}]})", R"([{"id":2},{"id":3}])"},
      {"User", R"({"AND": [{"posts": {"some": {}}}, {"posts": {"none": {"comments": {"some": {"body": "c1"}}}}}]})",
       R"([{"id":2}])"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure, as the helper alone would report only the line of the loop.
    SCOPED_TRACE(std::string(c.model) + " " + c.where);
    EXPECT_EQ(Ids(c.model, c.where), c.ids);
  }
  // One row per parent, however many related rows match.
  EXPECT_EQ(Ok("User", "count", R"({"where": {"posts": {"some": {}}}})"), "2");
}

// The reads come first because the writes change what they look at: once updateMany has set b1 to
// 0 views, the filter below would select ann alone.
TEST_F(RelationFilterTest, EveryActionThatTakesAWhere) {
  // Selects ann through a2 (20) and bob through b1 (30), but not cat. Each expected answer below
  // differs from the one that all three users would give.
  const std::string some = R"({"posts": {"some": {"views": {"gt": 15}}}})";
  // With descending ids, cat (3) would come first if the filter were dropped.
  EXPECT_EQ(Ok("User", "findFirst", R"({"select": {"id": true}, "orderBy": {"id": "desc"}, "where": )" + some + "}"),
            R"({"id":2})");
  EXPECT_EQ(Ok("User", "aggregate", R"({"_max": {"id": true}, "where": )" + some + "}"), R"({"_max_id":2})");
  // bob and cat are both USER, so the 1 in that group shows that cat was filtered out before the
  // counting.
  EXPECT_EQ(Ok("User", "groupBy", R"({"by": ["role"], "_count": true, "orderBy": {"role": "asc"}, "where": )" + some +
                                      "}"),
            R"([{"_count":1,"role":"ADMIN"},{"_count":1,"role":"USER"}])");
  // The filter must reach the total as well as the page: 2 users match, so one row per page leaves
  // a next page.
  EXPECT_EQ(Ok("User", "findManyPaginated", R"({"select": {"id": true}, "limit": 1, "where": )" + some + "}"),
            R"({"data":[{"id":1}],"has_next":true,"limit":1,"page":1,"total":2})");
  // After ann only bob matches. If cat were counted too, there would be a further page and a
  // cursor to it.
  EXPECT_EQ(Ok("User", "findManyCursorPaginated",
                R"({"select": {"id": true}, "take": 1, "cursor": {"id": 1}, "where": )" + some + "}"),
            R"({"data":[{"id":2}],"hasNextPage":false,"nextCursor":null})");
  // The where of a nested include.
  EXPECT_EQ(Ok("User", "findMany",
               R"({"select": {"id": true}, "where": {"id": 1}, "include": {"posts": {"select": {"id": true},
                   "where": {"comments": {"some": {}}}}}})"),
            R"([{"id":1,"posts":[{"author_id":1,"id":1}]}])");
  // Only b1 has an author with the role USER. The orphan post has no author for the filter to hold
  // on, so it keeps its 40 views.
  EXPECT_EQ(Ok("Post", "updateMany", R"({"data": {"views": 0}, "where": {"author": {"role": "USER"}}})"),
            R"({"count":1})");
  // Reads the table with plain SQL, so the check does not lean on the engine's own reads.
  EXPECT_EQ(Rows(R"(SELECT id, views FROM "post" ORDER BY id)"),
            R"([{"id":1,"views":10},{"id":2,"views":20},{"id":3,"views":0},{"id":4,"views":40}])");
  // The filter crosses two relations, from comment to post to author, and removes c1 and c2, both
  // on ann's first post.
  EXPECT_EQ(Ok("Comment", "deleteMany", R"({"where": {"post": {"author": {"is": {"email": "ann@x.io"}}}}})"),
            R"({"count":2})");
  EXPECT_EQ(Rows(R"(SELECT body FROM "comment" ORDER BY id)"), R"([{"body":"c3"}])");
  // Within an interactive transaction.
  auto tx = eng_->BeginTransaction(ctx_, "", 0);
  // Stops the test here on failure, since the id is dereferenced below.
  ASSERT_TRUE(tx.has_value()) << tx.error().message();
  std::string out;
  // This call returns a status and puts the answer in out, so the status is checked before the
  // text. The deletes above took comments and no posts, so cat is still the one user without
  // posts.
  Status st = eng_->ExecuteInTransactionJson(ctx_, *tx, "User", "findMany",
                                             Obj(R"({"select": {"id": true}, "where": {"posts": {"none": {}}}})"), out);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out, R"([{"id":3}])");
  ASSERT_TRUE(eng_->RollbackTransaction(*tx));
}

// A filter that was ignored instead of refused would let the two writes touch every post, hence
// the comparison of the table before and after.
TEST_F(RelationFilterTest, BadFiltersWriteNothing) {
  // Includes views and title, so a changed row shows as well as a missing one.
  const std::string before = Rows(R"(SELECT id, title, views FROM "post" ORDER BY id)");
  // author is a single relation, so a list operator on it is refused, and the message names the
  // operators that fit.
  EXPECT_EQ(Err("Post", "deleteMany", R"({"where": {"author": {"some": {}}}})"),
            "relation filter on 'author' of model 'Post': unknown operator 'some' (a single relation takes is or "
            "isNot)");
  // The data is valid and the mistake sits inside the related filter, so the nested where has to
  // be checked against Comment and not Post.
  EXPECT_EQ(Err("Post", "updateMany", R"({"data": {"views": 1}, "where": {"comments": {"every": {"nope": 1}}}})"),
            "field 'nope' not found in model 'Comment'");
  // The opposite mix-up: a single-relation operator on a list.
  EXPECT_EQ(Err("User", "findMany", R"({"where": {"posts": {"is": null}}})"),
            "relation filter on 'posts' of model 'User': unknown operator 'is' (a list relation takes some, every or "
            "none)");
  EXPECT_EQ(Rows(R"(SELECT id, title, views FROM "post" ORDER BY id)"), before);
}

// Covers two key shapes the blog lacks. Employee refers to itself, and the shared name "Reports"
// pairs the two ends of that relation. Line refers to Order by two columns together. The inserts
// below show that a field such as managerId is stored in the column manager_id.
constexpr std::string_view kKeysModels = R"(
model Employee {
  id        Int        @id
  name      String
  managerId Int?
  manager   Employee?  @relation("Reports", fields: [managerId], references: [id])
  reports   Employee[] @relation("Reports")
}

model Order {
  region String
  num    Int
  note   String
  lines  Line[]
  @@id([region, num])
}

model Line {
  id          Int    @id
  qty         Int
  orderRegion String
  orderNum    Int
  order       Order  @relation(fields: [orderRegion, orderNum], references: [region, num])
}
)";

// Loads its own models in place of the blog and fills them with rows chosen so that matching on
// half a key gives a wrong answer.
class RelationKeysTest : public EngineTest {
 protected:
  // The base set-up runs first, then the models are loaded, and only then are rows inserted into
  // their tables.
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base set-up returns only from that function, so without this
    // check the loading would go on.
    if (IsSkipped() || HasFatalFailure()) return;
    Load(std::string(kHeader) + std::string(kKeysModels));
    // boss <- mid <- (low1, low2); solo alone.
    Sql(R"(INSERT INTO "employee" (id, name, manager_id) VALUES
             (1, 'boss', NULL), (2, 'mid', 1), (3, 'low1', 2), (4, 'low2', 2), (5, 'solo', NULL))");
    // Orders share region and number values across each other's keys.
    Sql(R"(INSERT INTO "order" (region, num, note) VALUES ('eu', 1, 'a'), ('eu', 2, 'b'), ('us', 1, 'c'))");
    // Two lines belong to ("eu", 1), one to ("us", 1) and none to ("eu", 2). The line with qty 0
    // is there to fail the gt 0 filter.
    Sql(R"(INSERT INTO "line" (id, qty, order_region, order_num) VALUES
             (1, 5, 'eu', 1), (2, 0, 'eu', 1), (3, 7, 'us', 1))");
  }
};

// In a self-relation the outer and the related rows come from the same table, so a condition tied
// to the wrong one of them would still run but select other employees.
TEST_F(RelationKeysTest, SelfRelationsAndCompoundKeys) {
  struct Case {
    const char* model;
    const char* where;
    const char* rows;
  };
  // boss and solo both lack a manager, and only solo also lacks reports. every with "low" drops
  // boss because of mid, and holds for the three employees without reports. Order "b" has no
  // lines: it is missing under some, which it would not be if lines matched on region alone, and
  // present under every and none. No line belongs to ("eu", 2), so isNot selects all three.
  const Case cases[] = {
      {"Employee", R"({"reports": {"some": {}}})", R"([{"name":"boss"},{"name":"mid"}])"},
      {"Employee", R"({"reports": {"none": {}}, "manager": null})", R"([{"name":"solo"}])"},
      {"Employee", R"({"manager": {"name": "mid"}})", R"([{"name":"low1"},{"name":"low2"}])"},
      {"Employee", R"({"manager": {"manager": {"name": "boss"}}})", R"([{"name":"low1"},{"name":"low2"}])"},
      {"Employee", R"({"reports": {"some": {"reports": {"some": {"name": "low2"}}}}})", R"([{"name":"boss"}])"},
      {"Employee", R"({"reports": {"every": {"name": {"startsWith": "low"}}}})",
       R"([{"name":"mid"},{"name":"low1"},{"name":"low2"},{"name":"solo"}])"},
      {"Order", R"({"lines": {"some": {}}})", R"([{"note":"a"},{"note":"c"}])"},
      {"Order", R"({"lines": {"every": {"qty": {"gt": 0}}}})", R"([{"note":"b"},{"note":"c"}])"},
      {"Order", R"({"lines": {"none": {"qty": 7}}})", R"([{"note":"a"},{"note":"b"}])"},
      {"Line", R"({"order": {"note": "c"}})", R"([{"qty":7}])"},
      {"Line", R"({"order": {"isNot": {"region": "eu", "num": 2}}})", R"([{"qty":5},{"qty":0},{"qty":7}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.where);
    // Picks a column whose values tell the rows of that model apart.
    const std::string col = std::string(c.model) == "Employee" ? "name" : std::string(c.model) == "Order" ? "note" : "qty";
    // Order has no id column, so both key parts order it. The list form settles which comes first.
    const std::string order = std::string(c.model) == "Order" ? R"([{"region": "asc"}, {"num": "asc"}])"
                                                              : R"({"id": "asc"})";
    EXPECT_EQ(Ok(c.model, "findMany",
                 R"({"select": {")" + col + R"(": true}, "orderBy": )" + order + R"(, "where": )" + c.where + "}"),
              c.rows);
  }
}

// Relations loaded over compound keys match on every key column (orders
// ("eu", 1) and ("eu", 2) share a region, ("eu", 1) and ("us", 1) a
// number), and self-relations load like any other.
TEST_F(RelationKeysTest, IncludesCountsAndPerParentTakeOverSuchKeys) {
  // Ends inside an open select, so each Order case adds its relation entry and then closes both
  // objects itself.
  const std::string orders = R"("orderBy": [{"region": "asc"}, {"num": "asc"}], "select": {"note": true)";
  // The lines carry order_num and order_region although only qty was selected, because related
  // rows keep their key to the parent. Order "a" has lines with 5 and 0: the plain count is 2, the
  // count with gt 0 is 1, and take 1 by ascending qty gives the 0. Order "c" still gets its own
  // line there, so the take applies to each order and not to the whole result.
  const struct {
    std::string model, args, want;
  } cases[] = {
      {"Order", "{" + orders + R"(, "lines": {"select": {"qty": true}, "orderBy": {"id": "asc"}}}})",
       R"([{"lines":[{"order_num":1,"order_region":"eu","qty":5},{"order_num":1,"order_region":"eu","qty":0}],"note":"a"},{"lines":[],"note":"b"},{"lines":[{"order_num":1,"order_region":"us","qty":7}],"note":"c"}])"},
      {"Order", "{" + orders + R"(, "_count": true}})", R"([{"_count":{"lines":2},"note":"a"},{"_count":{"lines":0},"note":"b"},{"_count":{"lines":1},"note":"c"}])"},
      {"Order", "{" + orders + R"(, "_count": {"select": {"lines": {"where": {"qty": {"gt": 0}}}}}}})", R"([{"_count":{"lines":1},"note":"a"},{"_count":{"lines":0},"note":"b"},{"_count":{"lines":1},"note":"c"}])"},
      {"Order", "{" + orders + R"(, "lines": {"select": {"qty": true}, "orderBy": {"qty": "asc"}, "take": 1}}})",
       R"([{"lines":[{"order_num":1,"order_region":"eu","qty":0}],"note":"a"},{"lines":[],"note":"b"},{"lines":[{"order_num":1,"order_region":"us","qty":7}],"note":"c"}])"},
      {"Line", R"({"orderBy": {"id": "asc"}, "select": {"qty": true, "order": {"select": {"note": true}}}})", R"([{"order":{"note":"a","num":1,"region":"eu"},"qty":5},{"order":{"note":"a","num":1,"region":"eu"},"qty":0},{"order":{"note":"c","num":1,"region":"us"},"qty":7}])"},
      {"Employee",
       R"({"orderBy": {"id": "asc"}, "select": {"name": true, "_count": true, "reports": {"select": {"name": true}, "orderBy": {"id": "desc"}, "take": 1}, "manager": {"select": {"name": true}}}})",
       R"([{"_count":{"reports":1},"manager":null,"name":"boss","reports":[{"manager_id":1,"name":"mid"}]},{"_count":{"reports":2},"manager":{"id":1,"name":"boss"},"name":"mid","reports":[{"manager_id":2,"name":"low2"}]},{"_count":{"reports":0},"manager":{"id":2,"name":"mid"},"name":"low1","reports":[]},{"_count":{"reports":0},"manager":{"id":2,"name":"mid"},"name":"low2","reports":[]},{"_count":{"reports":0},"manager":null,"name":"solo","reports":[]}])"},
  };
  for (const auto& c : cases) {
    // Adds the arguments to a failure, since several cases share a model.
    EXPECT_EQ(Ok(c.model, "findMany", c.args), c.want) << c.args;
  }
}

}  // namespace
}  // namespace kestrum::engine::testing
