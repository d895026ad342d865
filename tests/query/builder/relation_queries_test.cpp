// Batched relation statements.
#include "fixture.h"
#include "schema/parser.h"
#include "schema/validator.h"

namespace kestrum::builder {
namespace {

using namespace testing;

// Holds one blog schema and one PostgreSQL builder, and turns short rows of JSON text into builder
// calls. GoogleTest constructs the fixture anew for each test, so nothing carries over from one
// test to the next.
class RelationQueries : public ::testing::Test {
 protected:
  // Expects either a statement or a failure: a failing case passes nullptr for sql and params and
  // gives the message in error. The single fk is wrapped in a one-element key list, so tests of
  // compound keys call the builder directly.
  void Has(const char* name, const char* model, const char* fk, const char* ids, const char* nested,
           const char* sql, const char* params, const char* error = nullptr) {
    // Many cases share one test body, so the trace puts the case name into a failure's output;
    // without it the reported line would be the shared one below.
    SCOPED_TRACE(name);
    ExpectBuilt(b_.BuildRelationQuery(model, {fk}, Arr(ids), Obj(nested)), sql, params, error, "relationQuery");
  }
  void BelongsTo(const char* name, const char* model, const char* ref, const char* ids, const char* nested,
                 const char* sql, const char* params, const char* error = nullptr) {
    // The key here is the target's own referenced field, such as User.id, where Has passes the
    // field on the child that points back to the parent.
    SCOPED_TRACE(name);
    ExpectBuilt(b_.BuildBelongsToQuery(model, {ref}, Arr(ids), Obj(nested)), sql, params, error,
                "relationQuery");
  }

  // Members are initialised in declaration order, so the schema must stay above the builder that
  // is constructed from it.
  schema::Schema s_ = BlogSchema();
  Builder b_{"postgresql", s_};
};

// Without take or skip the result is one flat SELECT: the parent list is $1, the nested filter is
// joined to it with AND, and the ordering comes last.
TEST_F(RelationQueries, HasMany) {
  // The posts of users 1 and 2, published ones, newest id first, five in all.
  Has("worked example", "Post", "authorId", "[1, 2]",
      R"({"where": {"published": true}, "orderBy": {"id": "desc"}})",
      R"(SELECT "id", "title", "published", "author_id" FROM "post" WHERE "author_id" = ANY($1) AND "published" = $2 ORDER BY "id" DESC)",
      "[[1, 2], true]");
  // The ids are passed on as given, a number beside a string, and wrapped once more because the
  // whole list is a single argument.
  Has("no nested args", "Post", "authorId", R"([7, "8"])", "{}",
      R"(SELECT "id", "title", "published", "author_id" FROM "post" WHERE "author_id" = ANY($1))", R"([[7, "8"]])");
  // Three ids still use up only $1, so the filter starts at $2. The contains text is wrapped in
  // wildcards in the argument, not in the SQL.
  Has("placeholders continue after the one parent list", "Post", "authorId", "[1, 2, 3]",
      R"({"where": {"title": {"contains": "x"}}})",
      R"(SELECT "id", "title", "published", "author_id" FROM "post" WHERE "author_id" = ANY($1) AND "title" LIKE $2)",
      R"([[1, 2, 3], "%x%"])");
  // The key column is fetched even when select leaves it out, because without it a row could not
  // be matched to its parent.
  Has("select without the key puts it first", "Post", "authorId", "[1]", R"({"select": {"title": true}})",
      R"(SELECT "author_id", "title" FROM "post" WHERE "author_id" = ANY($1))", "[[1]]");
  // A key that is already selected is neither added a second time nor moved to the front.
  Has("select naming the key keeps its order", "Post", "authorId", "[1]",
      R"({"select": {"title": true, "authorId": true}})",
      R"(SELECT "title", "author_id" FROM "post" WHERE "author_id" = ANY($1))", "[[1]]");
  Has("empty where adds nothing", "Post", "authorId", "[1]", R"({"where": {}})",
      R"(SELECT "id", "title", "published", "author_id" FROM "post" WHERE "author_id" = ANY($1))", "[[1]]");
  // AND binds tighter than OR in SQL. Without the outer parentheses, the row with id 2 would match
  // whatever its author.
  Has("OR filter stays grouped", "Post", "authorId", "[1]", R"({"where": {"OR": [{"id": 1}, {"id": 2}]}})",
      R"(SELECT "id", "title", "published", "author_id" FROM "post" WHERE "author_id" = ANY($1) AND (("id" = $2) OR ("id" = $3)))",
      "[[1], 1, 2]");
  // An empty parent list still builds a valid statement: the condition becomes FALSE and no
  // argument is bound, so $1 must not appear.
  Has("no parents matches nothing", "Post", "authorId", "[]", "{}",
      R"(SELECT "id", "title", "published", "author_id" FROM "post" WHERE FALSE)", "[]");
  Has("unknown target", "Nope", "authorId", "[1]", "{}", nullptr, nullptr,
      "relation target model 'Nope' not found");
  Has("unknown key field", "Post", "userId", "[1]", "{}", nullptr, nullptr,
      "FK field 'userId' not found in model 'Post'");
  // An error from the nested where comes through with its own wording, with no mention of the
  // relation.
  Has("filter error unchanged", "Post", "authorId", "[1]", R"({"where": {"zip": 1}})", nullptr, nullptr,
      "field 'zip' not found in model 'Post'");
}

// take and skip count per parent: the rows are numbered per parent key in
// a total order (the ordering, then the primary key) and cut by number.
TEST_F(RelationQueries, TakeAndSkipPerParent) {
  // Stops inside the open OVER parenthesis, so that each case can add its own ordering before the
  // lambda below closes it.
  constexpr const char* kInner =
      R"(SELECT "id", "title", "published", "author_id" FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY "author_id")";
  // The order text goes inside the window and rest follows the inner WHERE, so rest must supply
  // the parenthesis that closes the subquery. A nested filter belongs before that parenthesis:
  // rows are then filtered before they are numbered, and a take counts matching rows only. The
  // outer sort by row number keeps the requested order within a parent, while rows of different
  // parents interleave.
  auto sql = [&](std::string order, std::string rest) {
    return std::string(kInner) + order + R"() AS "__kestrum_rn" FROM "post" WHERE "author_id" = ANY($1))" + rest;
  };
  // The bounds are row numbers: skip is an exclusive lower one, skip + take an inclusive upper
  // one. Skip 2 with take 2.5 binds 2 and 4, which keeps rows 3 and 4. Skip 5 with the largest
  // unsigned 64-bit take binds the largest signed 64-bit value instead of wrapping round. With
  // both null there is no window at all, and the flat statement comes back.
  struct Case {
    const char* name;
    const char* nested;
    std::string sql;
    const char* params;
  } cases[] = {
      {"take after the ordering, primary key added", R"({"orderBy": {"title": "desc"}, "take": 3})",
       sql(R"( ORDER BY "title" DESC, "id" ASC)", R"() AS "post" WHERE "__kestrum_rn" <= $2 ORDER BY "__kestrum_rn")"),
       "[[1, 2], 3]"},
      {"primary key already ordered is not repeated", R"({"orderBy": [{"id": "desc"}], "skip": 1})",
       sql(R"( ORDER BY "id" DESC)", R"() AS "post" WHERE "__kestrum_rn" > $2 ORDER BY "__kestrum_rn")"),
       "[[1, 2], 1]"},
      {"skip and take with a filter, last number is skip + take",
       R"({"skip": 2, "where": {"title": {"contains": "x"}}, "take": 2.5})",
       sql(R"( ORDER BY "id" ASC)",
           R"( AND "title" LIKE $2) AS "post" WHERE "__kestrum_rn" > $3 AND "__kestrum_rn" <= $4 ORDER BY "__kestrum_rn")"),
       R"([[1, 2], "%x%", 2, 4])"},
      {"skip + take saturates", R"({"skip": 5, "take": 18446744073709551615})",
       sql(R"( ORDER BY "id" ASC)",
           R"() AS "post" WHERE "__kestrum_rn" > $2 AND "__kestrum_rn" <= $3 ORDER BY "__kestrum_rn")"),
       "[[1, 2], 5, 9223372036854775807]"},
      {"null take and skip are no bound", R"({"take": null, "skip": null, "orderBy": {"id": "asc"}})",
       R"(SELECT "id", "title", "published", "author_id" FROM "post" WHERE "author_id" = ANY($1) ORDER BY "id" ASC)",
       "[[1, 2]]"},
  };
  for (const Case& c : cases) Has(c.name, "Post", "authorId", "[1, 2]", c.nested, c.sql.c_str(), c.params);

  // A negative number is an error, unlike the values of another type below, which leave the
  // statement unbounded.
  Has("negative take refused", "Post", "authorId", "[1]", R"({"take": -1})", nullptr, nullptr,
      "'take' of a relation must be a whole number of 0 or more");
  // A take or skip that is no number is ignored, as at the top level.
  const std::string unbounded =
      R"(SELECT "id", "title", "published", "author_id" FROM "post" WHERE "author_id" = ANY($1))";
  // The string "2" is not converted to a number, so neither a window nor a second argument
  // appears.
  Has("text skip ignored", "Post", "authorId", "[1]", R"({"skip": "2"})", unbounded.c_str(), "[[1]]");
  Has("boolean take ignored", "Post", "authorId", "[1]", R"({"take": true})", unbounded.c_str(), "[[1]]");
}

// Parent keys travel as one array argument: the statement text is the
// same for one parent and for more parents than a statement has
// placeholders.
TEST_F(RelationQueries, AnyNumberOfParentsShareOneText) {
  // PostgreSQL's protocol counts bind parameters in 16 bits, at most 65535, so 70000 ids could not
  // be sent with one placeholder apiece.
  bj::array many;
  for (int i = 0; i < 70000; ++i) many.emplace_back(i);
  auto one = b_.BuildRelationQuery("Post", {"authorId"}, Arr("[1]"), Obj(R"({"take": 2})"));
  auto lots = b_.BuildRelationQuery("Post", {"authorId"}, many, Obj(R"({"take": 2})"));
  // Both results are dereferenced below, so the test has to stop here if either build failed.
  ASSERT_TRUE(one && lots);
  // Equal text lets a prepared statement be reused whatever the number of parents.
  EXPECT_EQ(lots->sql, one->sql);
  // One argument is the whole id array, the other the row bound. A count that grew with the
  // parents would show that ids were being bound singly.
  ASSERT_EQ(lots->args.size(), 2u);
  EXPECT_EQ(lots->args[0], bj::value(many));
  EXPECT_EQ(lots->args[1], bj::value(2));  // the last row number kept
}

TEST_F(RelationQueries, BelongsTo) {
  // The filter and the ordering apply, but no window or limit is built. The enum value is
  // translated both ways: ADMIN in the filter is bound as the stored "admin", and the CASE turns
  // the stored value back into ADMIN in the rows.
  BelongsTo("take and skip ignored", "User", "id", "[3, 4]",
            R"({"take": 1, "skip": 1, "orderBy": {"email": "asc"}, "where": {"role": "ADMIN"}})",
            R"(SELECT "id", "email", "name", CASE "role" WHEN 'admin' THEN 'ADMIN' ELSE "role" END AS "role", "created_at" FROM "user" WHERE "id" = ANY($1) AND "role" = $2 ORDER BY "email" ASC)",
            R"([[3, 4], "admin"])");
  BelongsTo("select without the key", "User", "id", "[3]", R"({"select": {"email": true}})",
            R"(SELECT "id", "email" FROM "user" WHERE "id" = ANY($1))", "[[3]]");
  // The same kind of lookup failure is worded "reference field" here and "FK field" in the
  // has-many query, after the side on which the key lies.
  BelongsTo("unknown reference field", "User", "uuid", "[3]", "{}", nullptr, nullptr,
            "reference field 'uuid' not found in model 'User'");
  BelongsTo("unknown target", "Nope", "id", "[3]", "{}", nullptr, nullptr,
            "relation target model 'Nope' not found");
}

TEST_F(RelationQueries, Count) {
  // Counts report their failures under the operation name relationCount, so the fixture's helpers,
  // which expect relationQuery, do not fit.
  auto count = [&](const char* name, const char* fk, const char* ids, const char* args, const char* sql,
                   const char* params, const char* error = nullptr) {
    SCOPED_TRACE(name);
    ExpectBuilt(b_.BuildRelationCount("Post", {fk}, Arr(ids), Obj(args)), sql, params, error, "relationCount");
  };
  // A parent without children forms no group and so gets no row; whoever reads the result has to
  // take a missing key as zero.
  count("grouped by the key", "authorId", "[1, 2]", "{}",
        R"(SELECT "author_id", COUNT(*) AS "_count" FROM "post" WHERE "author_id" = ANY($1) GROUP BY "author_id")",
        "[[1, 2]]");
  count("where after the parents, the rest ignored", "authorId", "[1]",
        R"({"where": {"published": true}, "take": 1, "orderBy": {"id": "desc"}})",
        R"(SELECT "author_id", COUNT(*) AS "_count" FROM "post" WHERE "author_id" = ANY($1) AND "published" = $2 GROUP BY "author_id")",
        "[[1], true]");
  // With GROUP BY, a FALSE condition gives no rows. A bare COUNT(*) would give one row holding 0.
  count("no parents", "authorId", "[]", "{}",
        R"(SELECT "author_id", COUNT(*) AS "_count" FROM "post" WHERE FALSE GROUP BY "author_id")", "[]");
  count("unknown key field", "userId", "[1]", "{}", nullptr, nullptr,
        "FK field 'userId' not found in model 'Post'");
  count("filter error unchanged", "authorId", "[1]", R"({"where": {"zip": 1}})", nullptr, nullptr,
        "field 'zip' not found in model 'Post'");
}

// A compound key: the parents' values as one typed array per key field,
// zipped by unnest; the key columns fetched, partitioned and grouped by
// together.
TEST_F(RelationQueries, CompoundKeys) {
  // The order of the fields matters: it fixes the order of the values inside a parent's list, of
  // the unnest arrays and of the key columns.
  const std::vector<std::string> keys = {"authorId", "title"};
  // Written one list per parent, while the expected arguments hold one list per field: [1, "a"]
  // and the second parent become [1, 2] and the two titles. The second title contains a comma and
  // quotes, which have a meaning in PostgreSQL's array text and must arrive unchanged.
  const char* parents = R"([[1, "a"], [2, "b, \"c\""]])";
  const char* arrays = R"([[1, 2], ["a", "b, \"c\""]])";
  // The casts follow the types of the key fields, Int and String. They are needed because unnest
  // accepts any array type and an untyped placeholder would not tell it which.
  ExpectBuilt(b_.BuildRelationQuery("Post", keys, Arr(parents), Obj(R"({"select": {"published": true}})")),
              R"(SELECT "author_id", "title", "published" FROM "post" WHERE ("author_id", "title") IN (SELECT * FROM unnest($1::INTEGER[], $2::TEXT[])))",
              arrays, nullptr, "relationQuery");
  // The two arrays occupy $1 and $2, so the row bound moves to $3. Rows are numbered per pair of
  // key values, not per author.
  ExpectBuilt(b_.BuildRelationQuery("Post", keys, Arr(parents), Obj(R"({"select": {"id": true}, "take": 1})")),
              R"(SELECT "author_id", "title", "id" FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY "author_id", "title" ORDER BY "id" ASC) AS "__kestrum_rn" FROM "post" WHERE ("author_id", "title") IN (SELECT * FROM unnest($1::INTEGER[], $2::TEXT[]))) AS "post" WHERE "__kestrum_rn" <= $3 ORDER BY "__kestrum_rn")",
              R"([[1, 2], ["a", "b, \"c\""], 1])", nullptr, "relationQuery");
  ExpectBuilt(b_.BuildRelationCount("Post", keys, Arr(parents), Obj("{}")),
              R"(SELECT "author_id", "title", COUNT(*) AS "_count" FROM "post" WHERE ("author_id", "title") IN (SELECT * FROM unnest($1::INTEGER[], $2::TEXT[])) GROUP BY "author_id", "title")",
              arrays, nullptr, "relationCount");
  // With no parents there is nothing to zip, so a compound key falls back to the same FALSE
  // condition as a single one.
  ExpectBuilt(b_.BuildBelongsToQuery("User", {"id", "email"}, Arr("[]"), Obj("{}")),
              R"(SELECT "id", "email", "name", CASE "role" WHEN 'admin' THEN 'ADMIN' ELSE "role" END AS "role", "created_at" FROM "user" WHERE FALSE)", "[]", nullptr,
              "relationQuery");
  // A bare value, a list that is too short and one that is too long get the same refusal. The 2 in
  // the message is the number of key fields.
  for (const char* bad : {"[1]", R"([[1]])", R"([[1, "a", 3]])"}) {
    ExpectBuilt(b_.BuildRelationQuery("Post", keys, Arr(bad), Obj("{}")), nullptr, nullptr,
                "a compound key value must be a list of 2 values", "relationQuery");
  }
}


// A many-to-many relation reads its rows through the join table, whose
// parent column comes first in every row and keys take/skip and counts.
TEST(ManyToManyQueries, ThroughTheJoinTable) {
  // Neither model declares a join table. The builder works with "_PostToTag", where A holds the
  // post's id and B the tag's name, that being the key of Tag.
  auto parsed = schema::Parse(
      "model Post {\n  id Int @id\n  title String\n  tags Tag[]\n}\n"
      "model Tag {\n  name String @id\n  rank Int\n  posts Post[]\n}\n");
  ASSERT_TRUE(parsed.has_value());
  schema::ResolveFieldTypes(*parsed);
  // A reference into parsed, not a copy, so parsed has to stay alive as long as s is used.
  const schema::Schema& s = *parsed;
  const Builder b("postgresql", s);
  // Both infos describe the same join table from opposite ends: for tags the parent column is A,
  // for posts it is B.
  const auto tags = s.GetModelByName("Post")->GetRelationInfo("tags", s);
  const auto posts = s.GetModelByName("Tag")->GetRelationInfo("posts", s);
  ASSERT_TRUE(tags && posts);
  // The parents are posts, so the filter on the ids needs no post table; the join to tag supplies
  // the columns and the rank condition.
  ExpectBuilt(b.BuildManyToManyQuery(*tags, Arr("[1, 2]"), Obj(R"({"where": {"rank": {"gt": 1}}, "orderBy": {"rank": "desc"}})")),
              R"(SELECT "_PostToTag"."A", "name", "rank" FROM "tag" JOIN "_PostToTag" ON "_PostToTag"."B" = "tag"."name" WHERE "_PostToTag"."A" = ANY($1) AND "rank" > $2 ORDER BY "rank" DESC)",
              "[[1, 2], 1]", nullptr, "relationQuery");
  // Inside the subquery the parent column is qualified with the join table; outside, that table is
  // no longer in scope, so the outer SELECT says plain "B". Skip 1 and take 2 bind 1 and 3,
  // keeping rows 2 and 3 of a tag.
  ExpectBuilt(b.BuildManyToManyQuery(*posts, Arr(R"(["a"])"), Obj(R"({"select": {"title": true}, "skip": 1, "take": 2})")),
              R"(SELECT "B", "title" FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY "_PostToTag"."B" ORDER BY "id" ASC) AS "__kestrum_rn" FROM "post" JOIN "_PostToTag" ON "_PostToTag"."A" = "post"."id" WHERE "_PostToTag"."B" = ANY($1)) AS "post" WHERE "__kestrum_rn" > $2 AND "__kestrum_rn" <= $3 ORDER BY "__kestrum_rn")",
              R"([["a"], 1, 3])", nullptr, "relationQuery");
  ExpectBuilt(b.BuildManyToManyCount(*tags, Arr("[3]"), Obj(R"({"where": {"rank": 2}})")),
              R"(SELECT "_PostToTag"."A", COUNT(*) AS "_count" FROM "tag" JOIN "_PostToTag" ON "_PostToTag"."B" = "tag"."name" WHERE "_PostToTag"."A" = ANY($1) AND "rank" = $2 GROUP BY "_PostToTag"."A")",
              "[[3], 2]", nullptr, "relationCount");
  // The pairs' writes, from either side.
  ExpectBuilt(b.BuildJoinInsert(*tags, bj::value(1), bj::value("a")),
              R"(INSERT INTO "_PostToTag" ("A", "B") VALUES ($1, $2) ON CONFLICT DO NOTHING)",
              R"([1, "a"])", nullptr, "joinInsert");
  // The parent's value comes first, so from the tag's side the columns swap along with the values
  // and the stored pair is the same as above. ON CONFLICT DO NOTHING makes linking an existing
  // pair again harmless.
  ExpectBuilt(b.BuildJoinInsert(*posts, bj::value("a"), bj::value(1)),
              R"(INSERT INTO "_PostToTag" ("B", "A") VALUES ($1, $2) ON CONFLICT DO NOTHING)",
              R"(["a", 1])", nullptr, "joinInsert");
  // The delete takes the child by pointer, so the value needs a named variable; a null pointer
  // means no particular child.
  const bj::value tag("a");
  ExpectBuilt(b.BuildJoinDelete(*tags, bj::value(1), &tag),
              R"(DELETE FROM "_PostToTag" WHERE "A" = $1 AND "B" = $2)", R"([1, "a"])", nullptr,
              "joinDelete");
  // Without a child the condition on the other column is dropped, and the statement removes every
  // pair of tag "a".
  ExpectBuilt(b.BuildJoinDelete(*posts, bj::value("a"), nullptr),
              R"(DELETE FROM "_PostToTag" WHERE "B" = $1)", R"(["a"])", nullptr, "joinDelete");
}

}  // namespace
}  // namespace kestrum::builder
