// aggregate and groupBy statements.
#include "fixture.h"

namespace kestrum::builder {
namespace {

using namespace testing;

class Aggregates : public ::testing::Test {
 protected:
  schema::Schema s_ = BlogSchema();
  Builder b_{"postgresql", s_};
};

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
                R"({"_avg": {"id": "true", "nope": true, "title": false}, "_sum": true})",
                R"(SELECT COUNT(*) as "_count__all" FROM "post")", "[]"},
               {"mapped column keeps the schema name in the alias", "UserProfile", R"({"_max": {"bio": true}})",
                R"(SELECT MAX("about_me") as "_max_bio" FROM "user_profile")", "[]"},
               {"where", "Post", R"({"_count": true, "where": {"published": true}})",
                R"(SELECT COUNT(*) as "_count__all" FROM "post" WHERE "published" = $1)", "[true]"},
               {"filter error", "Post", R"({"where": {"nope": 1}})", nullptr, nullptr,
                "field 'nope' not found in model 'Post'"},
               {"unknown model", "Nope", "{}", nullptr, nullptr, "model 'Nope' not found"},
           });
}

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
               {"unknown model", "Nope", R"({"by": ["a"]})", nullptr, nullptr, "model 'Nope' not found"},
           });
}

}  // namespace
}  // namespace kestrum::builder
