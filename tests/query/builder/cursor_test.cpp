// The keyset-pagination statement.
#include "fixture.h"

namespace kestrum::builder {
namespace {

using namespace testing;

// In each row the request is followed by the exact SQL and the parameters as JSON text, or by two
// nulls and the expected error.
TEST(CursorPaginated, Statements) {
  const schema::Schema s = BlogSchema();
  const Builder b("postgresql", s);
  constexpr const char* kPost = R"(SELECT "id", "title", "published", "author_id" FROM "post")";
  auto q = [&](const char* tail) { return std::string(kPost) + tail; };
  // The comparison follows the sort direction and leaves out the cursor row: id 2 ascending asks
  // for ids above 2, id 9 descending for ids below 9.
  const std::string asc = q(R"( WHERE "id" > $1 ORDER BY "id" ASC LIMIT $2)");
  const std::string desc = q(R"( WHERE "id" < $1 ORDER BY "id" DESC LIMIT $2)");
  const std::string noOrder = q(R"( WHERE "id" > $1 LIMIT $2)");
  // Placeholders follow the order of the SQL text, not of the request. The request names take
  // first, yet 11 becomes $5, after true and 1 from where and 5 and "m" from the cursor. Each
  // cursor key gets its own comparison, joined by AND.
  const std::string whereFirst = q(R"( WHERE "published" = $1 AND "author_id" = $2 AND "id" > $3 AND "title" > $4 LIMIT $5)");
  // An empty cursor adds no condition, so no WHERE is written and take moves up to $1.
  const std::string emptyCursor = q(R"( ORDER BY "id" ASC LIMIT $1)");
  const std::string selected = R"(SELECT "title" FROM "post" WHERE "id" > $1)";
  const std::string emptyWhere = q(R"( WHERE "id" > $1)");
  // A bad filter is reported before a bad cursor, so of the unknown names x and nope the error
  // mentions x.
  RunCases(b, &Builder::BuildFindManyCursorPaginated, "findManyCursorPaginated",
           {
               {"ascending", "Post", R"({"cursor": {"id": 2}, "orderBy": {"id": "asc"}, "take": 3})", asc.c_str(),
                "[2, 3]"},
               {"descending in any case", "Post", R"({"cursor": {"id": 9}, "orderBy": [{"id": "DeSc"}], "take": 3})",
                desc.c_str(), "[9, 3]"},
               {"no orderBy", "Post", R"({"cursor": {"id": 2}, "take": 3})", noOrder.c_str(), "[2, 3]"},
               {"where first, then cursor keys, then take", "Post",
                R"({"take": 11, "cursor": {"id": 5, "title": "m"}, "where": {"published": true, "authorId": 1}})",
                whereFirst.c_str(), R"([true, 1, 5, "m", 11])"},
               {"empty cursor", "Post", R"({"cursor": {}, "orderBy": {"id": "asc"}, "take": 3})", emptyCursor.c_str(),
                "[3]"},
               {"cursor not an object; skip and include ignored", "Post",
                R"({"cursor": 5, "skip": 3, "include": {"author": true}})", kPost, "[]"},
               {"select honoured", "Post", R"({"cursor": {"id": 1}, "select": {"title": true}})", selected.c_str(),
                "[1]"},
               {"empty where", "Post", R"({"where": {}, "cursor": {"id": 1}})", emptyWhere.c_str(), "[1]"},
               {"unknown cursor field", "Post", R"({"cursor": {"nope": 1}})", nullptr, nullptr,
                "cursor field 'nope' not found in model 'Post'"},
               {"filter error first", "Post", R"({"where": {"x": 1}, "cursor": {"nope": 1}})", nullptr, nullptr,
                "field 'x' not found in model 'Post'"},
               {"unknown model", "Nope", "{}", nullptr, nullptr, "model 'Nope' not found"},
           });
}

}  // namespace
}  // namespace kestrum::builder
