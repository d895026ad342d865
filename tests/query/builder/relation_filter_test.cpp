// Relation filters in `where`: correlated EXISTS / NOT EXISTS subqueries
// over the relation's keys, in both directions, with compound keys,
// self-relations and nesting.
#include "fixture.h"
#include "schema/parser.h"
#include "schema/validator.h"

namespace kestrum::builder {
namespace {

using namespace testing;

// The blog schema, plus employees managed by employees (a self-relation)
// and orders keyed by (region, num) with their lines.
schema::Schema RelationSchema() {
  schema::Schema s = BlogSchema();
  // Gives both directions of one key: manager holds managerId, while reports declares nothing and
  // has to be resolved through manager.
  s.models.push_back(M("Employee", {
                                       F("id", "Int").Id(),
                                       F("name", "String"),
                                       F("managerId", "Int").Optional(),
                                       F("manager", "Employee").Model().Optional().Relation({"managerId"}, {"id"}),
                                       F("reports", "Employee").Model().List(),
                                   }));
  s.models.push_back(M("Order", {
                                    F("region", "String"),
                                    F("num", "Int"),
                                    F("lines", "Line").Model().List(),
                                }));
  // Fields and references pair up by position, so the subquery must compare order_region with
  // region and order_num with num, from whichever side the filter starts.
  s.models.push_back(M("Line", {
                                   F("id", "Int").Id(),
                                   F("qty", "Int"),
                                   F("orderRegion", "String"),
                                   F("orderNum", "Int"),
                                   F("order", "Order").Model().Relation({"orderRegion", "orderNum"}, {"region", "num"}),
                               }));
  // With no key columns there is nothing to tie a subquery to the outer row, so the Errors test
  // expects a refusal for this relation.
  s.models.push_back(M("Tag", {
                                  F("id", "Int").Id(),
                                  F("users", "User").Model().List(),  // no key on either side
                              }));
  // A model whose table has the name the first alias would take.
  s.models.push_back(M("R1", {
                                 F("id", "Int").Id(),
                                 F("parentId", "Int").Optional(),
                                 F("parent", "R1").Model().Optional().Relation({"parentId"}, {"id"}),
                             }));
  return s;
}

// Both helpers go through BuildCount, whose statement is little more than the table and the
// condition, so the cases can list the condition alone.
class RelationFilterTest : public ::testing::Test {
 protected:
  // Builds a count of `model` with `where` and compares the condition.
  void Check(const char* model, std::initializer_list<std::tuple<const char*, const char*, const char*>> cases) {
    // Each case is the where as JSON, the expected condition and the expected parameters. The
    // condition may be empty but not null, since its first character is read below.
    for (const auto& [whereJson, cond, params] : cases) {
      SCOPED_TRACE(whereJson);
      const schema::Model* m = b_.getModel(model);
      // A failed ASSERT returns from this helper only; the test that called it goes on to its next
      // statement.
      ASSERT_NE(m, nullptr);
      std::string sql = "SELECT COUNT(*) as count FROM " + TableName(*m);
      // An empty condition means that no WHERE is expected at all, which is how filters that hold
      // for every row are checked.
      if (cond[0] != '\0') sql.append(" WHERE ").append(cond);
      ExpectBuilt(b_.BuildCount(model, Obj(std::string("{\"where\": ") + whereJson + "}")), sql.c_str(),
                  params, nullptr, "count");
    }
  }
  // Passes null for the statement and parameters, so only the message is compared. A wrong model
  // name would still fail, because its own message would not match.
  void CheckError(const char* model, std::initializer_list<std::pair<const char*, const char*>> cases) {
    for (const auto& [whereJson, error] : cases) {
      SCOPED_TRACE(whereJson);
      ExpectBuilt(b_.BuildCount(model, Obj(std::string("{\"where\": ") + whereJson + "}")), nullptr, nullptr,
                  error, "count");
    }
  }

  schema::Schema s_ = RelationSchema();
  // Initialized from s_, which therefore has to come first in the class.
  Builder b_{"postgresql", s_};
};

// Stops before the closing parenthesis so that tests can add conditions and close it themselves.
// The link to the outer row is qualified on both sides, while the added conditions are not: an
// unqualified "id" inside the subquery means the post's id, because the innermost FROM is searched
// first.
constexpr const char* kPosts = R"(SELECT 1 FROM "post" AS "r1" WHERE "r1"."author_id" = "user"."id")";

TEST_F(RelationFilterTest, ListRelation) {
  const std::string some = std::string("EXISTS (") + kPosts + R"( AND "published" = $1))";
  const std::string none = std::string("NOT EXISTS (") + kPosts + R"( AND "title" LIKE $1))";
  // every is written as "no related row fails". For a post with a NULL title, "title" != 'x' is
  // NULL and so would be its negation, and the post would slip through; COALESCE makes it false,
  // so it counts as failing. A user without posts passes, as there is no row to fail.
  const std::string every =
      std::string("NOT EXISTS (") + kPosts + R"( AND NOT COALESCE(("published" = $1 AND "title" != $2), false)))";
  const std::string hasAny = std::string("EXISTS (") + kPosts + ")";
  const std::string hasNone = std::string("NOT EXISTS (") + kPosts + ")";
  // The two subqueries stand side by side and not inside each other, so both may use r1. Their
  // parameters still share one sequence, $1 and then $2.
  const std::string two = std::string("EXISTS (") + kPosts + R"( AND "id" = $1) AND NOT EXISTS ()" + kPosts +
                          R"( AND "id" = $2))";
  // AND binds tighter than OR, so the alternatives need the parentheses around them. Without
  // those, the user with id 1 would match whatever its name.
  const std::string mixed = std::string(R"("name" IS NULL AND (()") + "EXISTS (" + kPosts + R"()) OR ("id" = $1)))";
  // Operators in one object are joined by AND in the order written. An empty filter after some or
  // none adds no condition, which leaves a plain test for whether the user has posts.
  Check("User", {
                    {R"({"posts": {"some": {"published": true}}})", some.c_str(), "[true]"},
                    {R"({"posts": {"none": {"title": {"startsWith": "a"}}}})", none.c_str(), R"(["a%"])"},
                    {R"({"posts": {"every": {"published": true, "title": {"not": "x"}}}})", every.c_str(),
                     R"([true, "x"])"},
                    {R"({"posts": {"some": {}}})", hasAny.c_str(), "[]"},
                    {R"({"posts": {"none": {}}})", hasNone.c_str(), "[]"},
                    // every: {} holds for every row, and so does an empty object.
                    {R"({"posts": {"every": {}}})", "", "[]"},
                    {R"({"posts": {}})", "", "[]"},
                    {R"({"posts": {"some": {"id": 1}, "none": {"id": 2}}})", two.c_str(), "[1, 2]"},
                    {R"({"name": null, "OR": [{"posts": {"some": {}}}, {"id": 1}]})", mixed.c_str(), "[1]"},
                });
}

TEST_F(RelationFilterTest, SingleRelation) {
  // The key is on the post's side here, so the related row's id is compared with the outer
  // author_id, the reverse of kPosts.
  constexpr const char* kAuthor = R"(SELECT 1 FROM "user" AS "r1" WHERE "r1"."id" = "post"."author_id")";
  const std::string is = std::string("EXISTS (") + kAuthor + R"( AND "email" LIKE $1))";
  // isNot means that no author matching the filter exists, so a post without an author passes too:
  // its NULL author_id finds no row.
  const std::string isNot = std::string("NOT EXISTS (") + kAuthor + R"( AND "role" = $1))";
  const std::string has = std::string("EXISTS (") + kAuthor + ")";
  // Absence is tested on the related row and not by author_id IS NULL, so a key that points at no
  // user also counts as having no author.
  const std::string hasNone = std::string("NOT EXISTS (") + kAuthor + ")";
  // null and {} are opposites: is null asks for no author, while is {} asks for an author of any
  // kind. isNot swaps the two, so isNot {} gives the same condition as is null.
  Check("Post", {
                    {R"({"author": {"is": {"email": {"endsWith": "@x.io"}}}})", is.c_str(), R"(["%@x.io"])"},
                    // A filter of the related model directly stands for `is`.
                    {R"({"author": {"email": {"endsWith": "@x.io"}}})", is.c_str(), R"(["%@x.io"])"},
                    {R"({"author": {"isNot": {"role": "ADMIN"}}})", isNot.c_str(), R"(["admin"])"},
                    {R"({"author": {"is": null}})", hasNone.c_str(), "[]"},
                    {R"({"author": null})", hasNone.c_str(), "[]"},
                    {R"({"author": {"isNot": null}})", has.c_str(), "[]"},
                    {R"({"author": {"is": {}}})", has.c_str(), "[]"},
                    {R"({"author": {"isNot": {}}})", hasNone.c_str(), "[]"},
                });
}

// The number in an alias is the depth of nesting: r1 directly under the statement, r2 inside that.
// Each level is tied to the one just above it, so a wrong number would correlate with the wrong
// row.
TEST_F(RelationFilterTest, NestingSelfRelationsAndCompoundKeys) {
  // Posts of users who have a post with a comment-free title: the inner
  // level correlates with the alias of the level above.
  const std::string nested =
      R"(EXISTS (SELECT 1 FROM "user" AS "r1" WHERE "r1"."id" = "post"."author_id" AND )"
      R"(EXISTS (SELECT 1 FROM "post" AS "r2" WHERE "r2"."author_id" = "r1"."id" AND "title" = $1)))";
  Check("Post", {{R"({"author": {"posts": {"some": {"title": "a"}}}})", nested.c_str(), R"(["a"])"}});
  // Table and subquery share the name employee, and the alias is all that tells the two rows
  // apart. For reports the inner manager_id meets the outer id; for manager it is the other way
  // round.
  const std::string self =
      R"(EXISTS (SELECT 1 FROM "employee" AS "r1" WHERE "r1"."manager_id" = "employee"."id" AND "name" = $1))"
      R"( AND NOT EXISTS (SELECT 1 FROM "employee" AS "r1" WHERE "r1"."id" = "employee"."manager_id"))";
  // Finds employees whose manager's manager is called boss. The inner level reads r1's manager_id;
  // reading the outer employee's would test the direct manager twice.
  const std::string chain =
      R"(EXISTS (SELECT 1 FROM "employee" AS "r1" WHERE "r1"."id" = "employee"."manager_id" AND )"
      R"(EXISTS (SELECT 1 FROM "employee" AS "r2" WHERE "r2"."id" = "r1"."manager_id" AND "name" = $1)))";
  Check("Employee", {
                        {R"({"reports": {"some": {"name": "x"}}, "manager": null})", self.c_str(), R"(["x"])"},
                        {R"({"manager": {"manager": {"name": "boss"}}})", chain.c_str(), R"(["boss"])"},
                    });
  // Both columns of the key tie the line to its order. With the region alone, a line of another
  // order in the same region could make every fail.
  const std::string lines =
      R"(NOT EXISTS (SELECT 1 FROM "line" AS "r1" WHERE "r1"."order_region" = "order"."region" AND )"
      R"("r1"."order_num" = "order"."num" AND NOT COALESCE(("qty" > $1), false)))";
  const std::string order =
      R"(EXISTS (SELECT 1 FROM "order" AS "r1" WHERE "r1"."region" = "line"."order_region" AND )"
      R"("r1"."num" = "line"."order_num" AND "region" = $1))";
  Check("Order", {{R"({"lines": {"every": {"qty": {"gt": 0}}}})", lines.c_str(), "[0]"}});
  Check("Line", {{R"({"order": {"is": {"region": "eu"}}})", order.c_str(), R"(["eu"])"}});
  // The alias never takes the name of the statement's own table.
  const std::string r1 =
      R"(EXISTS (SELECT 1 FROM "r1" AS "r1_" WHERE "r1_"."id" = "r1"."parent_id" AND "id" = $1))";
  // Had the alias been r1, both sides of "r1"."id" = "r1"."parent_id" would mean the inner row,
  // and the filter would look for a row that is its own parent, whatever the outer row.
  Check("R1", {{R"({"parent": {"id": 1}})", r1.c_str(), "[1]"}});
}

TEST_F(RelationFilterTest, EveryPlaceThatTakesAWhere) {
  const char* where = R"({"where": {"posts": {"some": {"published": true}}}})";
  // Fixed at $1, so it fits only statements that bind nothing before their where; the update and
  // the nested include below are compared separately.
  const std::string cond = std::string("EXISTS (") + kPosts + R"( AND "published" = $1))";
  // Wraps the shared condition in the statement around it. The ASSERT leaves just the lambda, so
  // one failed build does not stop the calls after it.
  auto check = [&](const Result<BuiltQuery>& r, const std::string& prefix, const std::string& suffix) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->sql, prefix + cond + suffix);
  };
  check(b_.BuildFindMany("User", Obj(where)), R"(SELECT "id", "email", "name", CASE "role" WHEN 'admin' THEN 'ADMIN' ELSE "role" END AS "role", "created_at" FROM "user" WHERE )",
        "");
  auto update =
      b_.BuildUpdateMany("User", Obj(R"({"data": {"name": "n"}, "where": {"posts": {"some": {"published": true}}}})"));
  ASSERT_TRUE(update.has_value()) << update.error().message();
  // SET comes before WHERE in the statement, so the new name is $1 and the filter moves to $2.
  EXPECT_EQ(update->sql, std::string(R"(UPDATE "user" SET "name" = $1 WHERE EXISTS ()") + kPosts +
                             R"( AND "published" = $2))");
  check(b_.BuildDeleteMany("User", Obj(where)), R"(DELETE FROM "user" WHERE )", "");
  // An aggregate that asks for nothing still needs a select list, and the count of all rows fills
  // it.
  check(b_.BuildAggregate("User", Obj(where)), R"(SELECT COUNT(*) as "_count__all" FROM "user" WHERE )", "");
  // The condition has to stand ahead of GROUP BY, so that it filters users before they are
  // grouped.
  check(b_.BuildGroupBy("User", Obj(R"({"by": ["role"], "where": {"posts": {"some": {"published": true}}}})")),
        R"(SELECT CASE "role" WHEN 'admin' THEN 'ADMIN' ELSE "role" END AS "role" FROM "user" WHERE )", R"( GROUP BY "role")");
  // The key order is added though the arguments name none, since pages need a fixed order.
  check(b_.BuildFindManyCursorPaginated("User", Obj(where)),
        R"(SELECT "id", "email", "name", CASE "role" WHEN 'admin' THEN 'ADMIN' ELSE "role" END AS "role", "created_at" FROM "user" WHERE )", R"( ORDER BY "id" ASC)");
  // The where of a nested include: the related table is the statement's own.
  auto nested = b_.BuildRelationQuery("Post", {"authorId"}, Arr("[1]"),
                                      Obj(R"({"where": {"author": {"is": {"name": "n"}}}, "select": {"id": true}})"));
  ASSERT_TRUE(nested.has_value()) << nested.error().message();
  // The parent keys are bound first as one array, so the filter gets $2. author_id is selected
  // although select names only id, because a loaded post could not be matched to its parent
  // without it.
  EXPECT_EQ(nested->sql,
            R"(SELECT "author_id", "id" FROM "post" WHERE "author_id" = ANY($1) AND EXISTS (SELECT 1 FROM "user")"
            R"( AS "r1" WHERE "r1"."id" = "post"."author_id" AND "name" = $2))");
}

TEST_F(RelationFilterTest, Errors) {
  // A list relation has no short form: a field such as title placed directly under posts is read
  // as an operator and refused. Errors inside the related filter carry that model's name, User
  // again in the last case because author leads back to it.
  CheckError("User", {
                         {R"({"posts": {"is": {}}})",
                          "relation filter on 'posts' of model 'User': unknown operator 'is' (a list relation "
                          "takes some, every or none)"},
                         {R"({"posts": {"title": "a"}})",
                          "relation filter on 'posts' of model 'User': unknown operator 'title' (a list relation "
                          "takes some, every or none)"},
                         {R"({"posts": null})",
                          "relation filter on 'posts' of model 'User': a list relation takes an object with some, "
                          "every or none"},
                         {R"({"posts": {"some": null}})",
                          "relation filter on 'posts' of model 'User': 'some' takes a filter object"},
                         {R"({"posts": {"every": [1]}})",
                          "relation filter on 'posts' of model 'User': 'every' takes a filter object"},
                         // Errors of the related model's filter come up unchanged.
                         {R"({"posts": {"some": {"nope": 1}}})", "field 'nope' not found in model 'Post'"},
                         {R"({"AND": [{"posts": {"none": {"author": {"is": {"zip": 1}}}}}]})",
                          "field 'zip' not found in model 'User'"},
                     });
  // A single relation accepts the related model's fields directly, but not beside is: once is
  // appears, the object is read as operators and email becomes an unknown one. Operators of list
  // relations are refused as such and not looked up as fields.
  CheckError("Post", {
                         {R"({"author": {"some": {}}})",
                          "relation filter on 'author' of model 'Post': unknown operator 'some' (a single relation "
                          "takes is or isNot)"},
                         {R"({"author": {"is": {}, "email": "a"}})",
                          "relation filter on 'author' of model 'Post': unknown operator 'email' (a single "
                          "relation takes is or isNot)"},
                         {R"({"author": {"is": 1}})",
                          "relation filter on 'author' of model 'Post': 'is' takes a filter object or null"},
                         {R"({"author": 7})",
                          "relation filter on 'author' of model 'Post': a single relation takes is, isNot, a "
                          "filter object or null"},
                     });
  // The filter itself is well formed; the refusal comes from the relation, which gives no columns
  // to correlate on.
  CheckError("Tag", {{R"({"users": {"some": {}}})",
                      "relation filter on 'users' of model 'Tag': the relation declares no fields and references "
                      "on either side"}});
}


// A many-to-many relation's subquery joins the related table to the pairs
// of the row, the join table aliased by depth as well.
TEST(ManyToManyFilter, ThroughTheJoinTable) {
  // followers and following are the two ends of one named relation between users, so they share a
  // join table and differ only in which of its columns stands for the outer row. groups has no
  // name, and its table is named after the two models.
  auto parsed = schema::Parse(
      "model User {\n  id Int @id\n  followers User[] @relation(\"follows\")\n"
      "  following User[] @relation(\"follows\")\n  groups Group[]\n}\n"
      "model Group {\n  id Int @id\n  name String\n  users User[]\n}\n");
  ASSERT_TRUE(parsed.has_value());
  // Works on the parsed schema itself, so it has to run before the builder is given that schema.
  schema::ResolveFieldTypes(*parsed);
  const Builder b("postgresql", *parsed);
  // For groups, column A holds the group and B the user. For followers the outer user is in A and
  // the related one in B, and the nested following turns this round: r1 is matched in B and r2 in
  // A. Mixing up the columns would still give valid SQL but follow the relation backwards. The
  // inner level uses j2 beside r2, so it cannot hide the j1 above it.
  ExpectBuilt(b.BuildCount("User", Obj(R"({"where": {"groups": {"every": {"name": "a"}}, "followers": {"some": {"following": {"none": {}}}}}})")),
              R"(SELECT COUNT(*) as count FROM "user" WHERE NOT EXISTS (SELECT 1 FROM "group" AS "r1" JOIN "_GroupToUser" AS "j1" ON "j1"."A" = "r1"."id" WHERE "j1"."B" = "user"."id" AND NOT COALESCE(("name" = $1), false)) AND EXISTS (SELECT 1 FROM "user" AS "r1" JOIN "_follows" AS "j1" ON "j1"."B" = "r1"."id" WHERE "j1"."A" = "user"."id" AND NOT EXISTS (SELECT 1 FROM "user" AS "r2" JOIN "_follows" AS "j2" ON "j2"."A" = "r2"."id" WHERE "j2"."B" = "r1"."id")))",
              R"(["a"])", nullptr, "count");
}

}  // namespace
}  // namespace kestrum::builder
