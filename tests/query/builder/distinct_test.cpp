// Distinct reads: DISTINCT ON alone without an order, else the distinct
// subquery ordered by the distinct columns then the requested order, with
// the outer statement ordering, limiting and applying the cursor.
#include "fixture.h"

namespace kestrum::builder {
namespace {

using namespace testing;

// Compares the statements that Builder produces for requests with a "distinct" key against golden
// SQL and parameter lists; no database runs. Each table row passes through RunCases, which parses
// the request JSON, calls the given build method on the blog schema and checks either SQL,
// parameters and action or the exact error message. The expected SELECT list is shared here and
// spliced into each statement with Join. It holds the User columns but not the relation posts, and
// its CASE turns the stored label admin back into the member name ADMIN.
constexpr const char* kCols = R"("id", "email", "name", CASE "role" WHEN 'admin' THEN 'ADMIN' ELSE "role" END AS "role", "created_at")";

// The parts joined.
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

class DistinctTest : public ::testing::Test {
 protected:
  // Must stay declared before b_: members are initialised in declaration order, and b_ is
  // constructed from this schema.
  schema::Schema s_ = BlogSchema();
  Builder b_{"postgresql", s_};
};

TEST_F(DistinctTest, FindMany) {
  // The filter value takes $1 and the take takes $2, so the request with id greater than 1 and
  // take 2 binds [1, 2].
  const std::string plain = Join({R"(SELECT DISTINCT ON ("role") )", kCols, R"( FROM "user" WHERE "id" > $1 LIMIT $2)"});
  const std::string two = Join({R"(SELECT DISTINCT ON ("role", "name") "id" FROM "user")"});
  // DISTINCT ON keeps the first row of each role in the inner order, so created_at DESC picks the
  // newest user per role. That inner order has to start with role, so the outer statement sorts
  // again by created_at alone before LIMIT and OFFSET count rows.
  const std::string ordered =
      Join({"SELECT ", kCols,
         R"( FROM (SELECT DISTINCT ON ("role") * FROM "user" WHERE "name" IS NOT NULL ORDER BY "role", "created_at" DESC))",
         R"( AS "user" ORDER BY "created_at" DESC LIMIT $1 OFFSET $2)"});
  const char* kRelation = "distinct: field 'posts' is a relation of model 'User'";
  // Case holds bare char pointers. The strings named above outlive the call, and the Join
  // temporaries written inline live until the end of this full expression, which includes the
  // whole run. An empty distinct list gives a plain SELECT, as if the key were absent.
  RunCases(b_, &Builder::BuildFindMany, "findMany",
           {
               {"one name, no order", "User", R"({"distinct": "role", "where": {"id": {"gt": 1}}, "take": 2})",
                plain.c_str(), "[1, 2]"},
               {"list, no order", "User", R"({"distinct": ["role", "name"], "select": {"id": true}})", two.c_str(),
                "[]"},
               {"order decides the first row", "User",
                R"({"distinct": ["role"], "where": {"name": {"not": null}}, "orderBy": {"createdAt": "desc"},
                    "take": 3, "skip": 1})",
                ordered.c_str(), "[3, 1]"},
               // An order of no terms is no order.
               {"order without terms", "User", R"({"distinct": "role", "orderBy": [], "take": 2})",
                Join({R"(SELECT DISTINCT ON ("role") )", kCols, R"( FROM "user" LIMIT $1)"}).c_str(), "[2]"},
               {"order naming no field", "User", R"({"distinct": "role", "orderBy": {"nope": "asc"}})", nullptr,
                nullptr, "orderBy: field 'nope' not found in model 'User'", R"(["orderBy","nope"])"},
               {"empty list", "User", R"({"distinct": []})", Join({"SELECT ", kCols, R"( FROM "user")"}).c_str(), "[]"},
               {"unknown field", "User", R"({"distinct": ["role", "nope"]})", nullptr, nullptr,
                "distinct: field 'nope' not found in model 'User'"},
               {"relation field", "User", R"({"distinct": "posts"})", nullptr, nullptr, kRelation},
               {"not a name", "User", R"({"distinct": [1]})", nullptr, nullptr,
                "distinct takes a field name or a list of field names"},
               {"not a list", "User", R"({"distinct": {"role": true}})", nullptr, nullptr,
                "distinct takes a field name or a list of field names"},
           });
  // The single-row build writes LIMIT 1 into the text instead of binding it, so the parameter list
  // stays empty.
  RunCases(b_, &Builder::BuildFindUnique, "findUnique",
           {
               {"findFirst", "User", R"({"distinct": "role", "orderBy": {"id": "desc"}})",
                Join({"SELECT ", kCols, R"( FROM (SELECT DISTINCT ON ("role") * FROM "user" ORDER BY "role", "id" DESC))",
                   R"( AS "user" ORDER BY "id" DESC LIMIT 1)"})
                    .c_str(),
                "[]"},
               {"error", "User", R"({"distinct": "posts"})", nullptr, nullptr, kRelation},
           });
}

TEST_F(DistinctTest, CursorAndCount) {
  // The cursor condition belongs outside the subquery: inside, it would change which row stands
  // for each role. Parameters follow the text, so the name is $1, the cursor id 3 is $2 and the
  // take 2 is $3.
  RunCases(b_, &Builder::BuildFindManyCursorPaginated, "findManyCursorPaginated",
           {
               {"cursor after distinct", "User",
                R"({"distinct": "role", "where": {"name": "n"}, "cursor": {"id": 3}, "orderBy": {"id": "asc"}, "take": 2})",
                Join({"SELECT ", kCols,
                   R"( FROM (SELECT DISTINCT ON ("role") * FROM "user" WHERE "name" = $1 ORDER BY "role", "id" ASC))",
                   R"( AS "user" WHERE "id" > $2 ORDER BY "id" ASC LIMIT $3)"})
                    .c_str(),
                R"(["n", 3, 2])"},
               // The page is still ordered by the key, after the distinct step.
               {"no order", "User", R"({"distinct": "role"})",
                Join({"SELECT ", kCols,
                      R"( FROM (SELECT DISTINCT ON ("role") * FROM "user" ORDER BY "role") AS "user" ORDER BY "id" ASC)"})
                    .c_str(),
                "[]"},
               {"error", "User", R"({"distinct": "nope"})", nullptr, nullptr,
                "distinct: field 'nope' not found in model 'User'"},
           });
  // Counting needs no representative row, so a plain DISTINCT over the named columns is enough,
  // and the outer COUNT gives the number of different role and name pairs.
  RunCases(b_, &Builder::BuildCount, "count",
           {
               {"distinct combinations", "User", R"({"distinct": ["role", "name"], "where": {"id": 1}})",
                R"(SELECT COUNT(*) as count FROM (SELECT DISTINCT "role", "name" FROM "user" WHERE "id" = $1) AS "user")",
                "[1]"},
           });
}

}  // namespace
}  // namespace kestrum::builder
