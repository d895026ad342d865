// aggregate and groupBy statements.
#include "fixture.h"

namespace kestrum::builder {
namespace {

using namespace testing;

// Runs tables of JSON arguments through one Builder's BuildAggregate and BuildGroupBy and pins the
// exact statement each gives. A row carries a name, a model and the arguments, then either the SQL
// with its bound values as JSON, or two nullptrs followed by the error message. Where a row ends
// in one more JSON array, that is the path of the refused key inside the arguments, such as
// ["_sum","nope"]. Both tests hand their rows to RunCases with a pointer to the build method, so a
// new case is a new row. Expected SQL is spelled out in full, so a change in quoting, aliases or
// column order shows up here.
class Aggregates : public ::testing::Test {
 protected:
  // Must stay declared above b_: members are initialised in declaration order and b_ is
  // constructed from s_, so swapping the two lines would pass the Builder a schema that does not
  // exist yet. Destruction runs in reverse, so the schema also outlives the Builder. GoogleTest
  // makes a new fixture object for each test, so the two tests share neither member.
  schema::Schema s_ = BlogSchema();
  Builder b_{"postgresql", s_};
};

// Output order does not follow the arguments: _max, _min, _avg, _count, _sum in the JSON still
// come out as COUNT, AVG, SUM, MIN, MAX. Only a literal true selects a field, so {"id": "true"}
// and "_sum": true add nothing, and when no aggregate is left the statement falls back to COUNT(*)
// as "_count__all", just as {} does. Aliases use the schema name while the function uses the
// column: bio gives MAX("about_me") as "_max_bio". MIN of an enum is wrapped in a CASE that turns
// the stored 'admin' back into 'ADMIN'.
TEST_F(Aggregates, Aggregate) {
  RunCases(b_, &Builder::BuildAggregate, "aggregate",
           {
               {"default count", "Post", "{}", R"(SELECT COUNT(*) as "_count__all" FROM "post")", "[]"},
               {"count true and sum", "Post", R"({"_sum": {"id": true}, "_count": true})",
                R"(SELECT COUNT(*) as "_count__all", SUM("id") as "_sum_id" FROM "post")", "[]"},
               {"count _all is not a field", "Post", R"({"_count": {"_all": true}})",
                R"(SELECT COUNT(*) as "_count__all" FROM "post")", "[]"},
               {"every operator in fixed order, fields in key order", "Post",
                R"({"_max": {"id": true}, "_min": {"title": true}, "_avg": {"authorId": true, "id": true}, "_count": {"title": true}, "_sum": {"id": true}})",
                R"(SELECT COUNT("title") as "_count_title", AVG("author_id") as "_avg_authorId", AVG("id") as "_avg_id", SUM("id") as "_sum_id", MIN("title") as "_min_title", MAX("id") as "_max_id" FROM "post")",
                "[]"},
               {"non-true entries passed over", "Post",
                R"({"_avg": {"id": "true", "title": false}, "_sum": true})",
                R"(SELECT COUNT(*) as "_count__all" FROM "post")", "[]"},
               {"min and max of any field that orders, count of any field", "User",
                R"({"_min": {"role": true, "createdAt": true}, "_max": {"email": true}, "_count": {"name": true}})",
                R"(SELECT COUNT("name") as "_count_name", CASE MIN("role") WHEN 'admin' THEN 'ADMIN' ELSE MIN("role") END as "_min_role", MIN("created_at") as "_min_createdAt", MAX("email") as "_max_email" FROM "user")",
                "[]"},
               // A field the aggregate cannot take is refused before SQL, at
               // its place in args.
               {"unknown field", "Post", R"({"_sum": {"nope": true}})", nullptr, nullptr,
                "_sum: field 'nope' not found in model 'Post'", R"(["_sum","nope"])"},
               {"unknown field beside a known one", "Post", R"({"_count": {"id": true, "nope": true}})", nullptr,
                nullptr, "_count: field 'nope' not found in model 'Post'", R"(["_count","nope"])"},
               {"a relation", "Post", R"({"_max": {"author": true}})", nullptr, nullptr,
                "_max: field 'author' of model 'Post' is a relation", R"(["_max","author"])"},
               {"avg of a String", "Post", R"({"_avg": {"title": true}})", nullptr, nullptr,
                "_avg: field 'title' of model 'Post' is String; _avg takes a number field (Int, BigInt, Float, "
                "Decimal)",
                R"(["_avg","title"])"},
               {"sum of a Boolean", "Post", R"({"_sum": {"published": true}})", nullptr, nullptr,
                "_sum: field 'published' of model 'Post' is Boolean; _sum takes a number field (Int, BigInt, "
                "Float, Decimal)",
                R"(["_sum","published"])"},
               {"sum of an enum", "User", R"({"_sum": {"role": true}})", nullptr, nullptr,
                "_sum: field 'role' of model 'User' is Role; _sum takes a number field (Int, BigInt, Float, "
                "Decimal)",
                R"(["_sum","role"])"},
               {"min of a Boolean", "Post", R"({"_min": {"published": true}})", nullptr, nullptr,
                "_min: field 'published' of model 'Post' is Boolean; _min takes a field whose values order",
                R"(["_min","published"])"},
               {"mapped column keeps the schema name in the alias", "UserProfile", R"({"_max": {"bio": true}})",
                R"(SELECT MAX("about_me") as "_max_bio" FROM "user_profile")", "[]"},
               {"where", "Post", R"({"_count": true, "where": {"published": true}})",
                R"(SELECT COUNT(*) as "_count__all" FROM "post" WHERE "published" = $1)", "[true]"},
               {"filter error", "Post", R"({"where": {"nope": 1}})", nullptr, nullptr,
                "field 'nope' not found in model 'Post'"},
               {"unknown model", "Nope", "{}", nullptr, nullptr, "model 'Nope' not found"},
           });
}

// Placeholders follow the SQL, not the JSON: having comes first in the arguments, yet where takes
// $1 and having $2, giving [1, "admin"] with the enum value already in its stored form. Entries in
// by that name no field are skipped, so ["nope", "email", 3] groups by email alone, and it is an
// error only when none remain; an unknown field under _sum is refused at once. Here "_count": true
// is aliased "_count", not "_count__all", and no count is added by default. Keys in having are
// looked up as fields, so _count fails there. Errors under orderBy carry that key in both message
// and path.
TEST_F(Aggregates, GroupBy) {
  RunCases(b_, &Builder::BuildGroupBy, "groupBy",
           {
               {"by role with count", "User", R"({"by": ["role"], "_count": true})",
                R"(SELECT CASE "role" WHEN 'admin' THEN 'ADMIN' ELSE "role" END AS "role", COUNT(*) as "_count" FROM "user" GROUP BY "role")", "[]"},
               {"where and having numbered in order", "User",
                R"({"having": {"role": {"not": "ADMIN"}}, "by": ["role", "name"], "where": {"id": {"gt": 1}}, "_max": {"createdAt": true}})",
                R"(SELECT CASE "role" WHEN 'admin' THEN 'ADMIN' ELSE "role" END AS "role", "name", MAX("created_at") as "_max_createdAt" FROM "user" WHERE "id" > $1 GROUP BY "role", "name" HAVING "role" != $2)",
                R"([1, "admin"])"},
               {"count object and orderBy; take and skip ignored", "User",
                R"({"by": ["role"], "_count": {"id": true}, "_avg": true, "orderBy": {"role": "desc"}, "take": 1, "skip": 1})",
                R"(SELECT CASE "role" WHEN 'admin' THEN 'ADMIN' ELSE "role" END AS "role", COUNT("id") as "_count_id" FROM "user" GROUP BY "role" ORDER BY "user"."role" DESC)", "[]"},
               {"by entries naming nothing passed over", "User", R"({"by": ["nope", "email", 3]})",
                R"(SELECT "email" FROM "user" GROUP BY "email")", "[]"},
               {"empty having adds nothing", "User", R"({"by": ["email"], "having": {}})",
                R"(SELECT "email" FROM "user" GROUP BY "email")", "[]"},
               {"by as a string", "User", R"({"by": "role"})", nullptr, nullptr,
                "'groupBy' requires a 'by' argument"},
               {"by missing", "User", R"({"_count": true})", nullptr, nullptr, "'groupBy' requires a 'by' argument"},
               {"by names no field", "User", R"({"by": ["nope"], "_count": true})", nullptr, nullptr,
                "'groupBy' by names no field of model 'User'"},
               {"empty by", "User", R"({"by": []})", nullptr, nullptr, "'groupBy' by names no field of model 'User'"},
               {"having on an aggregate key", "User", R"({"by": ["role"], "having": {"_count": {"gt": 1}}})",
                nullptr, nullptr, "field '_count' not found in model 'User'"},
               {"unknown aggregate field", "User", R"({"by": ["role"], "_sum": {"nope": true}})", nullptr,
                nullptr, "_sum: field 'nope' not found in model 'User'", R"(["_sum","nope"])"},
               {"avg of a DateTime", "User", R"({"by": ["role"], "_avg": {"createdAt": true}})", nullptr, nullptr,
                "_avg: field 'createdAt' of model 'User' is DateTime; _avg takes a number field (Int, BigInt, "
                "Float, Decimal)",
                R"(["_avg","createdAt"])"},
               {"orderBy an avg of a String", "User", R"({"by": ["role"], "orderBy": {"_avg": {"email": "asc"}}})",
                nullptr, nullptr,
                "orderBy: _avg: field 'email' of model 'User' is String; _avg takes a number field (Int, BigInt, "
                "Float, Decimal)",
                R"(["orderBy","_avg","email"])"},
               {"orderBy a sum of an unknown field", "User", R"({"by": ["role"], "orderBy": {"_sum": {"nope": "asc"}}})",
                nullptr, nullptr, "orderBy: _sum: field 'nope' not found in model 'User'",
                R"(["orderBy","_sum","nope"])"},
               {"unknown model", "Nope", R"({"by": ["a"]})", nullptr, nullptr, "model 'Nope' not found"},
           });
}

}  // namespace
}  // namespace kestrum::builder
