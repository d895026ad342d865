// Lists longer than a statement has placeholders: `in` / `notIn` filters,
// relation loading over that many parents, and createMany of that many
// rows, each checked row by row against what was asked for.
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace kestrum::engine::testing {
namespace {

// More than the 65,535 parameters one statement can have.
constexpr int kMany = 100000;

class BigListsTest : public EngineTest {
 protected:
  // kMany users with emails u<i>@x (ids 1..kMany), and with `posts` one
  // post each titled p<i>, written by the server so that only the engine's
  // statements are tested.
  void SeedUsers(bool posts) {
    Sql("INSERT INTO \"user\" (email) SELECT 'u' || g || '@x' FROM generate_series(1, " +
        std::to_string(kMany) + ") g ORDER BY g");
    if (!posts) return;
    Sql("INSERT INTO \"post\" (title, author_id) SELECT 'p' || g, g FROM generate_series(1, " +
        std::to_string(kMany) + ") g ORDER BY g");
  }
  // The JSON list of `ids`.
  static std::string List(const std::vector<int>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i != 0) out.push_back(',');
      out.append(std::to_string(ids[i]));
    }
    out.push_back(']');
    return out;
  }
  // The ids of the rows of a findMany answer, in answer order.
  static std::vector<int64_t> Ids(const bj::value& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows.as_array()) out.push_back(r.as_object().at("id").as_int64());
    return out;
  }
  Result<bj::value> FindIds(std::string_view where) {
    return Exec("User", "findMany",
                std::string(R"({"select": {"id": true}, "orderBy": {"id": "asc"}, "where": )") +
                    std::string(where) + "}");
  }
};

// 100,000 values: every odd id from 1 to kMany-1 plus as many ids that do
// not exist; `in` finds exactly the odd ones, `notIn` exactly the others,
// with one statement text whatever the length of the list.
TEST_F(BigListsTest, InAndNotInTakeAnyNumberOfValues) {
  Load();
  SeedUsers(false);
  std::vector<int> asked;
  for (int i = 1; i < kMany; i += 2) asked.push_back(i);
  for (int i = 0; i < kMany / 2; ++i) asked.push_back(kMany + 1 + i);
  ASSERT_EQ(asked.size(), static_cast<std::size_t>(kMany));
  const std::string list = List(asked);

  auto in = FindIds(R"({"id": {"in": )" + list + "}}");
  ASSERT_TRUE(in.has_value()) << in.error().message();
  std::vector<int64_t> got = Ids(*in);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kMany / 2));
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<int64_t>(2 * i + 1)) << i;

  // The JSON path (the wire's) reads the same rows.
  auto notIn = ExecJson("User", "findMany",
                        R"({"select": {"id": true}, "orderBy": {"id": "asc"}, "where": {"id": {"notIn": )" +
                            list + "}}}");
  ASSERT_TRUE(notIn.has_value()) << notIn.error().message();
  got = Ids(Val(*notIn));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kMany / 2));
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<int64_t>(2 * i + 2)) << i;

  // One statement text for a list of one and a list of 100,000.
  ASSERT_TRUE(FindIds(R"({"id": {"in": [7]}})").has_value());
  const auto statements = conn_->statements();
  ASSERT_EQ(statements.size(), 3u);
  EXPECT_EQ(statements[0], R"(SELECT "id" FROM "user" WHERE "id" = ANY($1) ORDER BY "id" ASC)");
  EXPECT_EQ(statements[2], statements[0]);
  EXPECT_EQ(statements[1], R"(SELECT "id" FROM "user" WHERE "id" <> ALL($1) ORDER BY "id" ASC)");
}

// NULL in a list keeps the meaning it has in an IN list: it matches no row
// in `in`, and makes `notIn` match none at all.
TEST_F(BigListsTest, NullElementsKeepInListMeaning) {
  Load();
  SeedBlog();
  EXPECT_EQ(Ok("User", "findMany",
               R"({"select": {"email": true}, "where": {"name": {"in": ["Ann", null]}}})"),
            R"([{"email":"ann@x.io"}])");
  EXPECT_EQ(Ok("User", "count", R"({"where": {"name": {"notIn": ["Ann", null]}}})"), "0");
  EXPECT_EQ(Ok("User", "count", R"({"where": {"name": {"notIn": ["Ann"]}}})"), "1");
  EXPECT_EQ(Ok("User", "count", R"({"where": {"name": {"in": []}}})"), "0");
  EXPECT_EQ(Ok("User", "count", R"({"where": {"name": {"notIn": []}}})"), "3");
  // Texts that look like SQL or array syntax are data.
  EXPECT_EQ(Ok("User", "count",
               R"({"where": {"email": {"in": ["ann@x.io\", \"bob@x.io", "{cat@x.io}", "NULL"]}}})"),
            "0");
  EXPECT_EQ(Ok("User", "count", R"({"where": {"role": {"in": ["ADMIN", "USER"]}}})"), "3");
  // Lists cannot be nested, nor reach a scalar column.
  EXPECT_EQ(Err("User", "count", R"({"where": {"id": {"in": [[1]]}}})"),
            "count error: argument $1: a JSON array holding an array cannot be sent as a "
            "statement parameter");
  EXPECT_EQ(Err("User", "count", R"({"where": {"id": [1]}})"),
            "argument $1: a JSON array cannot be sent as a statement parameter");
}

// updateMany and deleteMany with 100,000 ids touch exactly those rows.
TEST_F(BigListsTest, UpdateManyAndDeleteManyWithAHugeIn) {
  Load();
  SeedUsers(false);
  std::vector<int> firstHalf;
  for (int i = 1; i <= kMany / 2; ++i) firstHalf.push_back(i);
  for (int i = 0; i < kMany / 2; ++i) firstHalf.push_back(-i);  // no such users
  const std::string list = List(firstHalf);

  EXPECT_EQ(Ok("User", "updateMany", R"({"data": {"name": "renamed"}, "where": {"id": {"in": )" +
                                         list + "}}}"),
            R"({"count":50000})");
  EXPECT_EQ(Rows(R"(SELECT count(*) AS n, min(id) AS lo, max(id) AS hi FROM "user" WHERE name = 'renamed')"),
            R"([{"hi":50000,"lo":1,"n":50000}])");

  EXPECT_EQ(Ok("User", "deleteMany", R"({"where": {"id": {"notIn": )" + list + "}}}"),
            R"({"count":50000})");
  EXPECT_EQ(Rows(R"(SELECT count(*) AS n, min(id) AS lo, max(id) AS hi, count(name) AS named FROM "user")"),
            R"([{"hi":50000,"lo":1,"n":50000,"named":50000}])");
}

// findMany of 100,000 users with their posts (one relation statement over
// all parents) and the posts with their authors (the belongs-to side).
TEST_F(BigListsTest, IncludeOverAHundredThousandParents) {
  Load();
  SeedUsers(true);
  auto users = Exec("User", "findMany",
                    R"({"select": {"id": true, "email": true}, "orderBy": {"id": "asc"},)"
                    R"( "include": {"posts": {"select": {"title": true}}}})");
  ASSERT_TRUE(users.has_value()) << users.error().message();
  const bj::array& rows = users->as_array();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kMany));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    ASSERT_EQ(Text(rows[i]), R"({"email":"u)" + n + R"(@x","id":)" + n +
                                 R"(,"posts":[{"author_id":)" + n + R"(,"title":"p)" + n + R"("}]})")
        << i;
  }

  // The belongs-to side, through the JSON path (the wire's).
  auto posts = ExecJson("Post", "findMany",
                        R"({"select": {"id": true, "authorId": true}, "orderBy": {"id": "asc"},)"
                        R"( "include": {"author": {"select": {"email": true}}}})");
  ASSERT_TRUE(posts.has_value()) << posts.error().message();
  const bj::value parsed = Val(*posts);
  ASSERT_EQ(parsed.as_array().size(), static_cast<std::size_t>(kMany));
  for (std::size_t i = 0; i < parsed.as_array().size(); ++i) {
    const std::string n = std::to_string(i + 1);
    ASSERT_EQ(Text(parsed.as_array()[i]), R"({"author":{"email":"u)" + n + R"(@x","id":)" + n +
                                              R"(},"author_id":)" + n + R"(,"id":)" + n + "}")
        << i;
  }
}

// The createMany data of rows 1..n: title t<i>, views i, author 1 or none.
std::string PostRows(int n) {
  std::string out = R"({"data": [)";
  for (int i = 1; i <= n; ++i) {
    if (i != 1) out.push_back(',');
    out.append(R"({"title": "t)").append(std::to_string(i)).append(R"(", "views": )");
    out.append(std::to_string(i)).append(R"(, "authorId": )").append(i % 2 == 0 ? "1" : "null");
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

TEST_F(BigListsTest, CreateManyOfAHundredThousandRows) {
  Load();
  Sql(R"(INSERT INTO "user" (email) VALUES ('a@x'))");
  EXPECT_EQ(Ok("Post", "createMany", PostRows(kMany)), R"({"count":100000})");
  auto r = real_->Query(ctx_, R"(SELECT id, title, views, author_id FROM "post" ORDER BY id)", {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->rows.size(), static_cast<std::size_t>(kMany));
  for (std::size_t i = 0; i < r->rows.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    ASSERT_EQ(Text(r->rows[i]), R"({"author_id":)" + std::string(i % 2 == 1 ? "1" : "null") +
                                    R"(,"id":)" + n + R"(,"title":"t)" + n + R"(","views":)" + n + "}")
        << i;
  }
}

// A failure on the very last row (here a title that may not be NULL, then
// an author that does not exist) leaves nothing of the earlier rows.
TEST_F(BigListsTest, CreateManyFailingOnItsLastRowWritesNothing) {
  Load();
  Sql(R"(INSERT INTO "user" (email) VALUES ('a@x'))");
  std::string data = PostRows(kMany);
  data.resize(data.size() - 2);
  std::string nullTitle = data + R"(, {"title": null, "views": 0}]})";
  std::string noAuthor = data + R"(, {"title": "last", "authorId": 999}]})";
  EXPECT_EQ(Err("Post", "createMany", nullTitle).substr(0, 60),
            R"(createMany error: ERROR: null value in column "title" of rel)");
  EXPECT_EQ(Err("Post", "createMany", noAuthor).substr(0, 71),
            R"(createMany error: ERROR: insert or update on table "post" violates fore)");
  EXPECT_EQ(Rows(R"(SELECT count(*) AS n FROM "post")"), R"([{"n":0}])");
}

// skipDuplicates skips rows that clash with stored rows or with each other
// and counts only the rows written.
TEST_F(BigListsTest, CreateManySkipsDuplicates) {
  Load();
  SeedBlog();
  EXPECT_EQ(Ok("User", "createMany",
               R"({"skipDuplicates": true, "data": [{"email": "ann@x.io", "name": "dup", "role": "ADMIN"},)"
               R"( {"email": "new@x.io", "name": "N", "role": "ADMIN"}, {"email": "new@x.io", "name": "again"},)"
               R"( {"email": "other@x.io", "role": "USER"}]})"),
            R"({"count":2})");
  EXPECT_EQ(Rows(R"(SELECT email, name, role FROM "user" WHERE id > 3 ORDER BY id)"),
            R"([{"email":"new@x.io","name":"N","role":"ADMIN"},{"email":"other@x.io","name":null,"role":"USER"}])");
  EXPECT_EQ(Rows(R"(SELECT name FROM "user" WHERE email = 'ann@x.io')"), R"([{"name":"Ann"}])");
  EXPECT_EQ(Err("User", "createMany", R"({"data": [{"email": "z@x.io"}, {"email": "ann@x.io"}]})")
                .substr(0, 80),
            R"(createMany error: ERROR: duplicate key value violates unique constraint "user_em)");
  EXPECT_EQ(Ok("User", "count"), "5");
}

}  // namespace
}  // namespace kestrum::engine::testing
