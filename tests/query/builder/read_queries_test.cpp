// findMany, findUnique and count statements.
#include "fixture.h"

namespace kestrum::builder {
namespace {

using namespace testing;

// The role is stored as 'admin' but returned as 'ADMIN'; other values pass through ELSE unchanged,
// and the alias keeps the column's name. Filters translate the other way, as the findUnique case
// on role shows.
constexpr const char* kUserCols = R"("id", "email", "name", CASE "role" WHEN 'admin' THEN 'ADMIN' ELSE "role" END AS "role", "created_at")";

class ReadQueries : public ::testing::Test {
 protected:
  schema::Schema s_ = BlogSchema();
  // Takes s_ in its initializer, so s_ must remain the earlier member.
  Builder b_{"postgresql", s_};
};

TEST_F(ReadQueries, FindMany) {
  const std::string base = std::string("SELECT ") + kUserCols + " FROM \"user\"";
  // Conditions follow the order of the keys in where and number their parameters as they go.
  const std::string where2 = base + R"( WHERE "email" = $1 AND "id" > $2)";
  // Parameters are numbered in statement order, not in the order of the arguments: skip is written
  // first in the JSON, yet 20 is bound last, after the two filter values and the take.
  const std::string all = where2 + R"( ORDER BY "created_at" DESC LIMIT $3 OFFSET $4)";
  // PostgreSQL accepts OFFSET without LIMIT, so no limit has to be made up for it.
  const std::string skipOnly = base + " OFFSET $1";
  // A null filter becomes IS NULL and binds nothing. The selected relation posts has no column of
  // its own and leaves no trace in the select list.
  const std::string selected = R"(SELECT "email" FROM "user" WHERE "name" IS NULL ORDER BY "id" ASC)";
  // An empty where or orderBy must leave out its keyword altogether, since a bare WHERE or ORDER
  // BY is a syntax error. Model names are matched with their case, so "user" fails although it is
  // the table's name.
  RunCases(b_, &Builder::BuildFindMany, "findMany",
           {
               {"no args", "User", "{}", base.c_str(), "[]"},
               {"empty where", "User", R"({"where": {}})", base.c_str(), "[]"},
               {"where, orderBy, take, skip", "User",
                R"({"skip": 20, "take": 10, "orderBy": {"createdAt": "desc"}, "where": {"email": "a", "id": {"gt": 3}}})",
                all.c_str(), R"(["a", 3, 10, 20])"},
               {"skip without take", "User", R"({"skip": 5})", skipOnly.c_str(), "[5]"},
               {"take null means no limit", "User", R"({"take": null})", base.c_str(), "[]"},
               {"orderBy naming nothing", "User", R"({"orderBy": {"nope": "desc"}})", nullptr, nullptr,
                "orderBy: field 'nope' not found in model 'User'", R"(["orderBy","nope"])"},
               {"orderBy of no terms", "User", R"({"orderBy": []})", base.c_str(), "[]"},
               {"orderBy with nulls", "User", R"({"orderBy": [{"name": {"sort": "desc", "nulls": "last"}}, {"id": "asc"}]})",
                (base + R"( ORDER BY "name" DESC NULLS LAST, "id" ASC)").c_str(), "[]"},
               {"select and ignored keys", "User",
                R"({"select": {"email": true, "posts": true}, "where": {"name": null}, "orderBy": [{"id": "asc"}], "include": {"posts": true}, "page": 2})",
                selected.c_str(), "[]"},
               {"unknown model", "Nope", "{}", nullptr, nullptr, "model 'Nope' not found"},
               {"model name is exact", "user", "{}", nullptr, nullptr, "model 'user' not found"},
               {"where not an object", "User", R"({"where": null})", nullptr, nullptr, "invalid where clause format"},
               {"filter error unchanged", "User", R"({"where": {"x": 1}})", nullptr, nullptr,
                "field 'x' not found in model 'User'"},
           });
}

// take and skip: an int64 passes as is; a double is truncated toward zero
// and clamped to the int64 range; a uint64 beyond it becomes INT64_MAX;
// negatives are refused; other kinds are ignored.
TEST_F(ReadQueries, TakeAndSkipValues) {
  // LIMIT comes before OFFSET, so the take is $1 and the skip $2.
  const std::string sql = R"(SELECT "id", "title", "published", "author_id" FROM "post" LIMIT $1 OFFSET $2)";
  const std::string bare = R"(SELECT "id", "title", "published", "author_id" FROM "post")";
  // An ignored take uses up no parameter number, so the skip moves to $1.
  const std::string offset = bare + " OFFSET $1";
  const std::string limit = bare + " LIMIT $1";
  // The sign is judged after truncation: -0.5 becomes 0 and passes, while -1.5 becomes -1 and is
  // refused, with the message quoting the value as given. Clamping has to come before the
  // conversion, because casting a double such as 1e300 to int64 is undefined in C++.
  RunCases(b_, &Builder::BuildFindMany, "findMany",
           {
               {"integers", "Post", R"({"take": 10, "skip": 0})", sql.c_str(), "[10, 0]"},
               {"integral doubles", "Post", R"({"take": 10.0, "skip": 2e1})", sql.c_str(), "[10, 20]"},
               {"fractions truncate", "Post", R"({"take": 2.9, "skip": -0.5})", sql.c_str(), "[2, 0]"},
               {"huge doubles clamp", "Post", R"({"take": 1e300, "skip": 1e300})", sql.c_str(),
                "[9223372036854775807, 9223372036854775807]"},
               {"huge unsigned clamps", "Post", R"({"take": 18446744073709551615, "skip": 9223372036854775807})",
                sql.c_str(), "[9223372036854775807, 9223372036854775807]"},
               // Refused before the database would refuse them.
               {"negative take", "Post", R"({"take": -3, "skip": 1})", nullptr, nullptr,
                "'take' must not be negative, got -3", R"(["take"])"},
               {"negative skip", "Post", R"({"take": 1, "skip": -1.5})", nullptr, nullptr,
                "'skip' must not be negative, got -1.5", R"(["skip"])"},
               {"huge negative skip", "Post", R"({"skip": -1e300})", nullptr, nullptr,
                "'skip' must not be negative, got -1e+300", R"(["skip"])"},
               // A value that is not a number is ignored, beside a number too.
               {"other kinds are ignored", "Post", R"({"take": "5", "skip": {"a": 1}})", bare.c_str(), "[]"},
               {"a list is ignored", "Post", R"({"take": true, "skip": [1]})", bare.c_str(), "[]"},
               {"null is ignored", "Post", R"({"take": null, "skip": null})", bare.c_str(), "[]"},
               {"text take beside a skip", "Post", R"({"take": "x", "skip": 2})", offset.c_str(), "[2]"},
               {"boolean skip beside a take", "Post", R"({"take": 3, "skip": false})", limit.c_str(), "[3]"},
           });
}

TEST_F(ReadQueries, FindUnique) {
  const std::string base = std::string("SELECT ") + kUserCols + R"( FROM "user" WHERE "id" = $1 LIMIT 1)";
  // PostgreSQL takes the two clauses in either order. The 1 is written into the text, so the skip
  // is the only parameter.
  const std::string skip = std::string("SELECT ") + kUserCols + R"( FROM "user" OFFSET $1 LIMIT 1)";
  // The filter value ADMIN is bound as the stored admin; comparing the column with the name used
  // in the schema would match nothing.
  const std::string ordered = R"(SELECT "email" FROM "user" WHERE "role" = $1 ORDER BY "id" DESC LIMIT 1)";
  RunCases(b_, &Builder::BuildFindUnique, "findUnique",
           {
               {"by id", "User", R"({"where": {"id": 1}})", base.c_str(), "[1]"},
               {"skip gives OFFSET then LIMIT 1", "User", R"({"skip": 3})", skip.c_str(), "[3]"},
               // take does not add a second LIMIT: the statement keeps LIMIT 1.
               {"take ignored", "User", R"({"where": {"id": 1}, "take": 5})", base.c_str(), "[1]"},
               {"select and orderBy", "User",
                R"({"select": {"email": true}, "where": {"role": "ADMIN"}, "orderBy": {"id": "desc"}})",
                ordered.c_str(), R"(["admin"])"},
               {"unknown model", "Nope", "{}", nullptr, nullptr, "model 'Nope' not found"},
               {"where not an object", "User", R"({"where": []})", nullptr, nullptr, "invalid where clause format"},
           });
}

TEST_F(ReadQueries, Count) {
  // Paging has to be left out here: a count returns a single row, and the skip of 2 would drop it.
  // The UserProfile case shows both the table and the field bio going by their mapped names.
  RunCases(b_, &Builder::BuildCount, "count",
           {
               {"no args", "User", "{}", R"(SELECT COUNT(*) as count FROM "user")", "[]"},
               {"ignores select, orderBy, take, skip", "User",
                R"({"where": {"id": {"lt": 9}}, "select": {"id": true}, "orderBy": {"id": "desc"}, "take": 1, "skip": 2})",
                R"(SELECT COUNT(*) as count FROM "user" WHERE "id" < $1)", "[9]"},
               {"mapped table name", "UserProfile", R"({"where": {"bio": "x"}})",
                R"(SELECT COUNT(*) as count FROM "user_profile" WHERE "about_me" = $1)", R"(["x"])"},
               {"unknown model", "Nope", "{}", nullptr, nullptr, "model 'Nope' not found"},
               {"where not an object", "User", R"({"where": 1})", nullptr, nullptr, "invalid where clause format"},
           });
}

// One builder serves all the statements below, so numbering carried over from an earlier build
// would show up as a wrong placeholder in a later one.
TEST_F(ReadQueries, EveryBuildStartsAtOne) {
  auto first = b_.BuildFindMany("User", Obj(R"({"where": {"id": 1, "email": "a"}, "take": 1})"));
  auto second = b_.BuildFindMany("User", Obj(R"({"where": {"id": 2}})"));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // The two filters take $1 and $2, which leaves $3 for the limit.
  EXPECT_NE(first->sql.find("LIMIT $3"), std::string::npos);
  EXPECT_EQ(second->sql, std::string("SELECT ") + kUserCols + R"( FROM "user" WHERE "id" = $1)");
  // A failed build leaves nothing behind for the next one.
  ASSERT_FALSE(b_.BuildFindMany("User", Obj(R"({"where": {"id": 1, "zip": 2}})")).has_value());
  // The failed where named a valid id before the unknown field, so a parameter could already have
  // been taken when it stopped. This build must still bind its own id as $1.
  auto third = b_.BuildCount("User", Obj(R"({"where": {"id": 3}})"));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->sql, R"(SELECT COUNT(*) as count FROM "user" WHERE "id" = $1)");
}

}  // namespace
}  // namespace kestrum::builder
