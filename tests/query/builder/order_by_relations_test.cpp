// Ordering by relations and counts: the row sources joining the related
// records of to-one relations (to any depth) and the counts of to-many
// ones, their cursor seeks and relation loading, groupBy aggregates, and
// the refusals.
#include "fixture.h"

namespace kestrum::builder {
namespace {

using namespace testing;

// The blog schema, plus comments on posts (a post may be gone), employees
// managed by employees (a self-relation), orders keyed by (region, num)
// with their lines, and a model whose table has the name the first alias
// would take.
schema::Schema OrderSchema() {
  // The copy in s belongs to this call, so the models pushed below reach only the builder made
  // from the returned schema.
  schema::Schema s = BlogSchema();
  // Comment reaches User by two to-one steps, post and then author, which the deep cases need. As
  // postId is optional, the first join may match nothing, and every later alias in that chain is
  // then NULL as well.
  s.models.push_back(M("Comment", {
                                      F("id", "Int").Id(),
                                      F("body", "String"),
                                      F("postId", "Int").Optional(),
                                      F("post", "Post").Model().Optional().Relation({"postId"}, {"id"}),
                                  }));
  // Only manager names key columns. reports declares none, so its count has to take the same pair
  // the other way round: grouped by manager_id and matched to the employee's id.
  s.models.push_back(M("Employee", {
                                       F("id", "Int").Id(),
                                       F("name", "String"),
                                       F("managerId", "Int").Optional(),
                                       F("manager", "Employee").Model().Optional().Relation({"managerId"}, {"id"}),
                                       F("reports", "Employee").Model().List(),
                                   }));
  s.models.push_back(M("Order", {
                                    F("region", "String").Id(),
                                    F("num", "Int"),
                                    F("lines", "Line").Model().List(),
                                }));
  // The two lists pair up by position: orderRegion with region, orderNum with num. Reordering one
  // list alone would change the join condition expected in the compound key case.
  s.models.push_back(M("Line", {
                                   F("id", "Int").Id(),
                                   F("qty", "Int"),
                                   F("orderRegion", "String"),
                                   F("orderNum", "Int"),
                                   F("order", "Order").Model().Relation({"orderRegion", "orderNum"}, {"region", "num"}),
                               }));
  // Aliases are numbered by term and then by step, so the first join of the first orderBy term
  // would be o1_1, exactly this model's table.
  s.models.push_back(M("O1_1", {
                                   F("id", "Int").Id(),
                                   F("parentId", "Int").Optional(),
                                   F("parent", "O1_1").Model().Optional().Relation({"parentId"}, {"id"}),
                               }));
  return s;
}

class OrderByRelations : public ::testing::Test {
 protected:
  schema::Schema s_ = OrderSchema();
  // b_ is built from s_, and members are initialized in declaration order, so s_ has to stay
  // declared above it.
  Builder b_{"postgresql", s_};
};

// The rows of posts with their author's name, and of users with their
// number of posts.
constexpr const char* kPostsWithName =
    R"((SELECT "post".*, "o1_1"."name" AS "__kestrum_o1" FROM "post" LEFT JOIN "user" AS "o1_1" ON "o1_1"."id" = "post"."author_id") AS "post")";
// The posts are counted per author in a derived table before the join, so each user still yields
// one row however many posts there are. A user without posts has no group there, the LEFT JOIN
// gives NULL, and COALESCE turns that into 0. The whole source is named "user" again, so clauses
// written for the table still resolve.
constexpr const char* kUsersWithCount =
    R"((SELECT "user".*, COALESCE("o1_1"."__kestrum_n", 0) AS "__kestrum_o1" FROM "user" LEFT JOIN (SELECT "author_id", COUNT(*) AS "__kestrum_n" FROM "post" GROUP BY "author_id") AS "o1_1" ON "o1_1"."author_id" = "user"."id") AS "user")";

// Each expected statement wraps the table in a subquery that adds one value column per relation
// term, and the outer ORDER BY sorts by that column's name. LEFT JOIN keeps rows whose related
// record is missing; an inner join would drop them from the result merely because of the sort.
TEST_F(OrderByRelations, FindMany) {
  // The outer select lists the model's own columns by name, which keeps the added __kestrum_o1 out
  // of the returned rows.
  const std::string posts = R"(SELECT "id", "title", "published", "author_id" FROM )";
  const std::string byName = posts + kPostsWithName + R"( ORDER BY "__kestrum_o1" ASC)";
  // PostgreSQL puts NULLs first in a DESC sort unless told otherwise, so NULLS LAST is what moves
  // posts without an author name to the end. The second term is a plain column and needs neither a
  // join nor a value column.
  const std::string byNameNulls = posts + kPostsWithName + R"( ORDER BY "__kestrum_o1" DESC NULLS LAST, "id" ASC)";
  // The row source binds no parameters, so the take is still $1.
  const std::string byCount = std::string(R"(SELECT "id" FROM )") + kUsersWithCount +
                              R"( ORDER BY "__kestrum_o1" DESC LIMIT $1)";
  // Both joins serve the first term, hence o1_1 and o1_2, and the second joins on the first
  // alias's author_id, not on the comment. A comment without a post stays in the result with a
  // NULL email.
  const std::string deep =
      R"(SELECT "id" FROM (SELECT "comment".*, "o1_2"."email" AS "__kestrum_o1" FROM "comment" LEFT JOIN "post" AS "o1_1" ON "o1_1"."id" = "comment"."post_id" LEFT JOIN "user" AS "o1_2" ON "o1_2"."id" = "o1_1"."author_id") AS "comment" ORDER BY "__kestrum_o1" DESC)";
  // The count is the third step of the same term and is matched to the author found by the second.
  // A comment with no post reaches no author and no group, so it sorts as 0, ahead in this
  // ascending order of comments whose author has posts.
  const std::string deepCount =
      R"(SELECT "id" FROM (SELECT "comment".*, COALESCE("o1_3"."__kestrum_n", 0) AS "__kestrum_o1" FROM "comment" LEFT JOIN "post" AS "o1_1" ON "o1_1"."id" = "comment"."post_id" LEFT JOIN "user" AS "o1_2" ON "o1_2"."id" = "o1_1"."author_id" LEFT JOIN (SELECT "author_id", COUNT(*) AS "__kestrum_n" FROM "post" GROUP BY "author_id") AS "o1_3" ON "o1_3"."author_id" = "o1_2"."id") AS "comment" ORDER BY "__kestrum_o1" ASC)";
  // The second term starts its own step numbers, so its alias is o2_1. The manager join goes from
  // the employee's manager_id to the other row's id, while the reports count goes from the grouped
  // manager_id to the employee's id; swapping them would sort by the wrong side of the relation.
  const std::string self =
      R"(SELECT "id" FROM (SELECT "employee".*, "o1_1"."name" AS "__kestrum_o1", COALESCE("o2_1"."__kestrum_n", 0) AS "__kestrum_o2" FROM "employee" LEFT JOIN "employee" AS "o1_1" ON "o1_1"."id" = "employee"."manager_id" LEFT JOIN (SELECT "manager_id", COUNT(*) AS "__kestrum_n" FROM "employee" GROUP BY "manager_id") AS "o2_1" ON "o2_1"."manager_id" = "employee"."id") AS "employee" ORDER BY "__kestrum_o1" ASC, "__kestrum_o2" DESC)";
  // Both key pairs belong in the ON clause. With the region alone, a line of order ("eu", 1) would
  // also match ("eu", 2) and appear twice.
  const std::string compound =
      R"(SELECT "id" FROM (SELECT "line".*, "o1_1"."num" AS "__kestrum_o1" FROM "line" LEFT JOIN "order" AS "o1_1" ON "o1_1"."region" = "line"."order_region" AND "o1_1"."num" = "line"."order_num") AS "line" ORDER BY "__kestrum_o1" ASC)";
  // The table already owns the name o1_1, so the alias gets a trailing underscore. Without it the
  // two sides of the join would share one name and the condition could not tell child from parent.
  const std::string renamed =
      R"(SELECT "id" FROM (SELECT "o1_1".*, "o1_1_"."id" AS "__kestrum_o1" FROM "o1_1" LEFT JOIN "o1_1" AS "o1_1_" ON "o1_1_"."id" = "o1_1"."parent_id") AS "o1_1" ORDER BY "__kestrum_o1" ASC)";
  // Two fields in one object make two terms, in the order written. Each term brings its own join,
  // even to the same user row, so the numbering of one does not depend on the other.
  const std::string twoFields =
      posts +
      R"((SELECT "post".*, "o1_1"."name" AS "__kestrum_o1", "o2_1"."email" AS "__kestrum_o2" FROM "post" LEFT JOIN "user" AS "o1_1" ON "o1_1"."id" = "post"."author_id" LEFT JOIN "user" AS "o2_1" ON "o2_1"."id" = "post"."author_id") AS "post" ORDER BY "__kestrum_o1" ASC, "__kestrum_o2" DESC)";
  // The where reads the source as it would the table.
  const std::string filtered = posts + kPostsWithName +
                               R"( WHERE "title" = $1 AND EXISTS (SELECT 1 FROM "user" AS "r1" WHERE "r1"."id" = "post"."author_id" AND "email" = $2) ORDER BY "__kestrum_o1" ASC LIMIT $3 OFFSET $4)";
  // DISTINCT ON requires its columns to lead the ORDER BY, so the inner query sorts by author_id
  // first and by the requested term after it, which decides the post kept for each author. That
  // leaves the rows in author order, so the outer query sorts again by the request; the inner star
  // is what carries __kestrum_o1 out to it.
  const std::string distinct =
      std::string(R"(SELECT "id" FROM (SELECT DISTINCT ON ("author_id") * FROM )") + kPostsWithName +
      R"( ORDER BY "author_id", "__kestrum_o1" DESC) AS "post" ORDER BY "__kestrum_o1" DESC)";
  // A row holds a name, the model, the arguments, the expected SQL and the expected parameters.
  // The last row passes a pointer into a temporary string, which lives until the end of this full
  // expression and so through the call.
  RunCases(b_, &Builder::BuildFindMany, "findMany",
           {
               {"to-one field", "Post", R"({"orderBy": {"author": {"name": "asc"}}})", byName.c_str(), "[]"},
               {"sort and nulls, then a column", "Post",
                R"({"orderBy": [{"author": {"name": {"sort": "desc", "nulls": "last"}}}, {"id": "asc"}]})",
                byNameNulls.c_str(), "[]"},
               {"two fields of one relation", "Post",
                R"({"orderBy": {"author": {"name": "asc", "email": "desc"}}})", twoFields.c_str(), "[]"},
               {"with where, take and skip", "Post",
                R"({"where": {"title": "t", "author": {"email": "e"}}, "orderBy": {"author": {"name": "asc"}}, "take": 2, "skip": 1})",
                filtered.c_str(), R"(["t", "e", 2, 1])"},
               {"distinct", "Post",
                R"({"select": {"id": true}, "distinct": ["authorId"], "orderBy": {"author": {"name": "desc"}}})",
                distinct.c_str(), "[]"},
               {"to-many count", "User",
                R"({"select": {"id": true}, "orderBy": {"posts": {"_count": "desc"}}, "take": 3})", byCount.c_str(),
                "[3]"},
               {"two to-one steps", "Comment",
                R"({"select": {"id": true}, "orderBy": {"post": {"author": {"email": "desc"}}}})", deep.c_str(), "[]"},
               {"a count past to-one steps", "Comment",
                R"({"select": {"id": true}, "orderBy": {"post": {"author": {"posts": {"_count": "asc"}}}}})",
                deepCount.c_str(), "[]"},
               {"self-relation", "Employee",
                R"({"select": {"id": true}, "orderBy": [{"manager": {"name": "asc"}}, {"reports": {"_count": "desc"}}]})",
                self.c_str(), "[]"},
               {"compound key", "Line", R"({"select": {"id": true}, "orderBy": {"order": {"num": "asc"}}})",
                compound.c_str(), "[]"},
               {"alias beside a table of that name", "O1_1",
                R"({"select": {"id": true}, "orderBy": {"parent": {"id": "asc"}}})", renamed.c_str(), "[]"},
               {"empty relation object orders nothing", "Post", R"({"orderBy": {"author": {}}})",
                (posts + "\"post\"").c_str(), "[]"},
           });
}

TEST_F(OrderByRelations, Refusals) {
  // Three refusals share this text and differ only in what follows it. The empty object has
  // nothing to quote and uses it unchanged.
  const char* noCount =
      R"(orderBy: relation 'posts' of model 'User' is a list of records; order by its _count ({"_count": "asc" | "desc"}))";
  // A key found where _count belongs is shown in single quotes, while a value in place of the
  // object is shown as JSON with its double quotes.
  const std::string fieldOfList = std::string(noCount) + ", got 'title'";
  const std::string bareList = std::string(noCount) + ", got \"desc\"";
  // Rows with a null statement expect a refusal, given by its message and then its path. The path
  // leads to the deepest key at fault and holds an index only when orderBy is a list: the unknown
  // field gives ["orderBy",0,"author","nope"], while the same kind of mistake in a single object
  // has no number.
  RunCases(b_, &Builder::BuildFindMany, "findMany",
           {
               {"_count of a to-one relation", "Post", R"({"orderBy": {"author": {"_count": "asc"}}})", nullptr, "",
                "orderBy: _count applies to a list of records; relation 'author' of model 'Post' is one record",
                R"(["orderBy","author","_count"])"},
               {"unknown field in the relation", "Post", R"({"orderBy": [{"author": {"nope": "asc"}}]})", nullptr,
                "", "orderBy: field 'nope' not found in model 'User'", R"(["orderBy",0,"author","nope"])"},
               {"field of a to-many relation", "User", R"({"orderBy": {"posts": {"title": "asc"}}})", nullptr, "",
                fieldOfList.c_str(), R"(["orderBy","posts","title"])"},
               {"to-many relation with a bare direction", "User", R"({"orderBy": {"posts": "desc"}})", nullptr, "",
                bareList.c_str(), R"(["orderBy","posts"])"},
               {"empty object for a to-many relation", "User", R"({"orderBy": {"posts": {}}})", nullptr, "",
                noCount, R"(["orderBy","posts"])"},
               {"to-one relation with a bare direction", "Post", R"({"orderBy": {"author": "asc"}})", nullptr, "",
                R"(orderBy: relation 'author' of model 'Post' takes an object naming fields of model 'User' ({"field": "asc" | "desc"}), got "asc")",
                R"(["orderBy","author"])"},
               {"bad direction inside", "Comment", R"({"orderBy": {"post": {"author": {"name": "up"}}}})", nullptr,
                "", R"(orderBy: invalid direction for field 'name' of model 'User': expected "asc" or "desc", got "up")",
                R"(["orderBy","post","author","name"])"},
               {"bad count direction", "User", R"({"orderBy": {"posts": {"_count": {"sort": "asc", "nulls": 1}}}})",
                nullptr, "",
                R"(orderBy: invalid nulls for _count of relation 'posts' of model 'User': expected "first" or "last", got 1)",
                R"(["orderBy","posts","_count","nulls"])"},
           });
}

// No orderBy here names the key, yet each statement ends with id, sorted in the direction of the
// term before it. Without that tie-break, rows with equal values would have no fixed order, and a
// page could repeat or miss some of them.
TEST_F(OrderByRelations, CursorPages) {
  // The relation term's value column is selected for the next cursor, and
  // the seek compares it; the key stays the tie-break.
  const std::string head = std::string(R"(SELECT "id", "title", "published", "author_id", "__kestrum_o1" FROM )") +
                           kPostsWithName;
  // Without a cursor there is nothing to seek past, so no WHERE is written and the take is the
  // only parameter.
  const std::string first = head + R"( ORDER BY "__kestrum_o1" ASC, "id" ASC LIMIT $1)";
  // An ascending sort puts NULLs last, so rows without a name also come after "ann" and need the
  // IS NULL branch; a plain > would lose them. After the cursor ("ann", 4), the rows ("ann", 5),
  // ("bob", 1) and (NULL, 2) qualify, and ("ann", 3) does not. The name is bound twice, as $1 and
  // $2.
  const std::string seek =
      head +
      R"( WHERE (("__kestrum_o1" > $1 OR "__kestrum_o1" IS NULL) OR ("__kestrum_o1" = $2 AND "id" > $3)) ORDER BY "__kestrum_o1" ASC, "id" ASC LIMIT $4)";
  // NULLs come last, so after a NULL only other NULL rows with a larger id remain. The test has to
  // be IS NULL because = with NULL is never true, and it binds nothing, which leaves the id as $1.
  const std::string afterNull =
      head + R"( WHERE ("__kestrum_o1" IS NULL AND "id" > $1) ORDER BY "__kestrum_o1" ASC, "id" ASC LIMIT $2)";
  // A count is never NULL: one row comparison.
  const std::string count = std::string(R"(SELECT "id", "__kestrum_o1" FROM )") + kUsersWithCount +
                            R"( WHERE ("__kestrum_o1", "id") < ($1, $2) ORDER BY "__kestrum_o1" DESC, "id" DESC LIMIT $3)";
  // The cursor names a relation term by its dotted path, such as "author.name" or "posts._count".
  // In the count case both columns descend, so one row comparison is enough: after (3, 9) come (3,
  // 8) and (2, 50), but not (3, 10).
  RunCases(b_, &Builder::BuildFindManyCursorPaginated, "findManyCursorPaginated",
           {
               {"first page", "Post", R"({"orderBy": {"author": {"name": "asc"}}, "take": 2})", first.c_str(), "[2]"},
               {"seek", "Post",
                R"({"orderBy": {"author": {"name": "asc"}}, "cursor": {"author.name": "ann", "id": 4}, "take": 2})",
                seek.c_str(), R"(["ann", "ann", 4, 2])"},
               {"seek after a row without the record", "Post",
                R"({"orderBy": {"author": {"name": "asc"}}, "cursor": {"author.name": null, "id": 4}, "take": 2})",
                afterNull.c_str(), "[4, 2]"},
               {"count", "User",
                R"({"select": {"id": true}, "orderBy": {"posts": {"_count": "desc"}}, "cursor": {"posts._count": 3, "id": 9}, "take": 2})",
                count.c_str(), "[3, 9, 2]"},
           });
  // Writes the keys as "key=column" pairs in order, so one string comparison checks names, columns
  // and sequence together. It dereferences the model unchecked and must be given a name from the
  // schema above.
  auto keys = [&](const char* model, const char* args) {
    std::string out;
    for (const CursorKey& k : b_.CursorOrderKeys(*b_.getModel(model), Obj(args))) {
      out.append(out.empty() ? "" : ",").append(k.key).append("=").append(k.column);
    }
    return out;
  };
  // A relation term is keyed by its path but read from the generated column, while a scalar field
  // such as id uses its own column.
  EXPECT_EQ(keys("Post", R"({"orderBy": {"author": {"name": "asc"}}})"), "author.name=__kestrum_o1,id=id");
  // Value columns are numbered in term order, whatever the depth of the path: two steps for the
  // first term and one for the second still give o1 and o2.
  EXPECT_EQ(keys("Comment", R"({"orderBy": [{"post": {"author": {"email": "desc"}}}, {"post": {"title": "asc"}}]})"),
            "post.author.email=__kestrum_o1,post.title=__kestrum_o2,id=id");
  // A path named twice keeps its first term.
  EXPECT_EQ(keys("User", R"({"orderBy": [{"posts": {"_count": "asc"}}, {"posts": {"_count": "desc"}}]})"),
            "posts._count=__kestrum_o1,id=id");
}

TEST_F(OrderByRelations, RelationLoading) {
  // Loading posts of many users ordered by their author's email, with a
  // per-parent take: the window orders by the same subquery.
  auto r = b_.BuildRelationQuery("Post", {"authorId"}, Arr("[1, 2]"),
                                 Obj(R"({"orderBy": {"author": {"email": "desc"}}, "take": 1})"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The row number restarts for each author, so take 1 gives authors 1 and 2 a post each, where a
  // plain LIMIT 1 would return a single post for both. The id breaks ties, so the post kept is the
  // same on each run; it ascends here although the term descends, unlike in the cursor pages.
  EXPECT_EQ(r->sql,
            R"(SELECT "id", "title", "published", "author_id" FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY "author_id" ORDER BY "__kestrum_o1" DESC, "id" ASC) AS "__kestrum_rn" FROM (SELECT "post".*, "o1_1"."email" AS "__kestrum_o1" FROM "post" LEFT JOIN "user" AS "o1_1" ON "o1_1"."id" = "post"."author_id") AS "post" WHERE "author_id" = ANY($1)) AS "post" WHERE "__kestrum_rn" <= $2 ORDER BY "__kestrum_rn")");
  // Without a take there is no window: the source is filtered by the parent keys and sorted
  // directly, with no id added after the term.
  auto plain = b_.BuildRelationQuery("User", {"id"}, Arr("[1]"), Obj(R"({"orderBy": {"posts": {"_count": "asc"}}})"));
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->sql, std::string(R"(SELECT "id", "email", "name", CASE "role" WHEN 'admin' THEN 'ADMIN' ELSE "role" END AS "role", "created_at" FROM )") + kUsersWithCount +
                            R"( WHERE "id" = ANY($1) ORDER BY "__kestrum_o1" ASC)");
  // A count of related rows reads no orderBy.
  auto count = b_.BuildRelationCount("Post", {"authorId"}, Arr("[1]"), Obj(R"({"orderBy": {"author": {"name": "asc"}}})"));
  ASSERT_TRUE(count.has_value()) << count.error().message();
  // The statement reads the bare table, so the join that the ordering would need is left out too.
  EXPECT_EQ(count->sql,
            R"(SELECT "author_id", COUNT(*) AS "_count" FROM "post" WHERE "author_id" = ANY($1) GROUP BY "author_id")");
  // The check before anything runs names the path.
  Status st = b_.CheckRelationArgs(*b_.getModel("User"),
                                   Obj(R"({"include": {"posts": {"orderBy": {"author": {"_count": "asc"}}}}})"));
  // A failed Status converts to false, and the error is read only after this check. The path
  // starts at include, so it can be followed from the top of the caller's arguments and not just
  // from the nested orderBy.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::kInvalidArgument);
  EXPECT_EQ(PathText(st.error()), R"(["include","posts","orderBy","author","_count"])");
}

TEST_F(OrderByRelations, GroupByAggregates) {
  // The CASE renames role only in the select list. GROUP BY "role" means the stored column, since
  // PostgreSQL prefers an input column over an output name there.
  const std::string head = R"(SELECT CASE "role" WHEN 'admin' THEN 'ADMIN' ELSE "role" END AS "role", COUNT(*) as "_count" FROM "user" GROUP BY "role" ORDER BY )";
  const std::string byAll = head + "COUNT(*) DESC";
  // ORDER BY prefers an output name, so "user"."role" is qualified to sort by the stored value and
  // not by the CASE result. One object holding both _min and _max gives two terms in the order
  // written. COUNT("name") skips NULL names, unlike COUNT(*), and the sorted aggregates need not
  // be selected.
  const std::string byFields = head + R"(SUM("id") DESC, AVG("id") ASC NULLS FIRST, MIN("email") ASC, MAX("created_at") DESC, COUNT("name") ASC, "user"."role" ASC)";
  // _all stands for whole rows and becomes COUNT(*); other names are looked up as fields, and a
  // relation is refused because it has no column to aggregate. The last row is an ordering that
  // findMany accepts for the same model.
  RunCases(b_, &Builder::BuildGroupBy, "groupBy",
           {
               {"count of all", "User", R"({"by": ["role"], "_count": true, "orderBy": {"_count": {"_all": "desc"}}})",
                byAll.c_str(), "[]"},
               {"every aggregate", "User",
                R"({"by": ["role"], "_count": true, "orderBy": [{"_sum": {"id": "desc"}}, {"_avg": {"id": {"sort": "asc", "nulls": "first"}}}, {"_min": {"email": "asc"}, "_max": {"createdAt": "desc"}}, {"_count": {"name": "asc"}}, {"role": "asc"}]})",
                byFields.c_str(), "[]"},
               {"unknown field", "User", R"({"by": ["role"], "orderBy": {"_sum": {"nope": "desc"}}})", nullptr, "",
                "orderBy: _sum: field 'nope' not found in model 'User'", R"(["orderBy","_sum","nope"])"},
               {"a relation", "User", R"({"by": ["role"], "orderBy": {"_max": {"posts": "desc"}}})", nullptr, "",
                "orderBy: _max: field 'posts' of model 'User' is a relation", R"(["orderBy","_max","posts"])"},
               {"not an object", "User", R"({"by": ["role"], "orderBy": {"_avg": "desc"}})", nullptr, "",
                R"(orderBy: _avg takes an object of field names and directions, got "desc")", R"(["orderBy","_avg"])"},
               {"bad direction", "User", R"({"by": ["role"], "orderBy": {"_count": {"_all": "most"}}})", nullptr, "",
                R"(orderBy: invalid direction for _count._all: expected "asc" or "desc", got "most")",
                R"(["orderBy","_count","_all"])"},
               {"relation entries order rows, not groups", "User",
                R"({"by": ["role"], "orderBy": {"posts": {"_count": "asc"}}})", nullptr, "",
                "orderBy: field 'posts' of model 'User' is a relation; ordering by a relation is not supported",
                R"(["orderBy","posts"])"},
           });
}

}  // namespace
}  // namespace kestrum::builder
