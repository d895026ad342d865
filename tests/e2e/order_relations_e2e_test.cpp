// Ordering by relations and counts over the real binary and a real
// database: every answer compared with hand-written SQL over the same rows
// (LEFT JOINs and counted subqueries), with rows lacking the related
// record, ties, NULLs first and last, offset and cursor pages, relation
// loading, groupBy aggregates and an interactive transaction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "e2e/query_fixture.h"

namespace kestrum::e2e {
namespace {

namespace bj = boost::json;

// Seeds one small set of users, posts and comments, then asks for the same ordering twice: as an
// engine request and as plain SQL sent through the same process. Helpers strip the answer envelope
// and turn one column of either reply into a list of text, so both sides compare as vectors, order
// included. Each test calls SeedRows first, since that pushes this schema and fills its tables.
// The optional authorId and postId are what allow rows without a related record, and title and
// views are unique in the seed so they can settle ties.
const std::string kOrderSchema = std::string(kPostgresDatasource) + R"(
model User {
  id    Int     @id
  name  String?
  posts Post[]
}

model Post {
  id       Int       @id
  title    String
  views    Int       @default(0)
  authorId Int?
  author   User?     @relation(fields: [authorId], references: [id])
  comments Comment[]
}

model Comment {
  id     Int   @id
  postId Int?
  post   Post? @relation(fields: [postId], references: [id])
}
)";

// Reads go through Result, which takes the next id from nextId_ and talks to the one engine in
// proc_. Engine and Sql build on it and end in Column, so their outputs are directly comparable;
// Walk does the same across several pages.
class OrderRelationsE2E : public QueryE2E {
 protected:
  // The expected push message counts the models and enums of kOrderSchema, so adding a model there
  // means changing the 3 here.
  OrderRelationsE2E() : QueryE2E(kOrderSchema, "Successfully pushed 3 models and 0 enums") {}

  // Users with a tie (two "ann") and a NULL name, one without posts;
  // posts without an author; comments without a post.
  void SeedRows() {
    // Creates the tables, so it has to run before the inserts below.
    Push();
    // Ids are written out because the schema gives them no default, and the tests rely on them.
    // Users 1 and 2 have two posts each, users 3, 4 and 5 one each, user 6 none; posts 3 and 7
    // have no author, and post 4 has an author whose name is NULL. Post 1 has three comments, and
    // comment 3 has no post. Changing any row shifts the literal answers further down.
    Run({
        {"db.executeRaw",
         R"j({"query":"INSERT INTO \"user\" (id, name) VALUES (1, 'ann'), (2, 'bob'), (3, NULL), (4, 'ann'), (5, 'cat'), (6, 'dan')"})j",
         R"({"count":6})"},
        {"db.executeRaw",
         R"j({"query":"INSERT INTO post (id, title, views, author_id) VALUES (1, 'p1', 4, 2), (2, 'p2', 1, 1), (3, 'p3', 9, NULL), (4, 'p4', 2, 3), (5, 'p5', 7, 4), (6, 'p6', 3, 1), (7, 'p7', 5, NULL), (8, 'p8', 6, 2), (9, 'p9', 8, 5)"})j",
         R"({"count":9})"},
        {"db.executeRaw",
         R"j({"query":"INSERT INTO comment (id, post_id) VALUES (1, 1), (2, 3), (3, NULL), (4, 5), (5, 9), (6, 2), (7, 1), (8, 1), (9, 7)"})j",
         R"({"count":9})"},
    });
  }

  // The "result" of one request (null when the answer has none).
  bj::value Result(const std::string& method, const std::string& params) {
    // Taken from the shared counter, so ids stay distinct from those of requests sent by other
    // helpers that use it.
    const int id = nextId_++;
    const std::string req = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                            method + R"(","params":)" + params + "}";
    auto got = proc_->Call(req);
    EXPECT_TRUE(got.has_value()) << req << "\n" << proc_->Stderr();
    // EXPECT records the failure but does not leave the function, so each bad answer also needs
    // its own return; the null then becomes an empty list in Column.
    if (!got) return nullptr;
    auto v = json::Parse(*got);
    EXPECT_TRUE(v && v->is_object()) << *got;
    if (!v || !v->is_object()) return nullptr;
    // An answer that carries an error has no "result" member; the pointer is then null and the
    // whole line is printed, so the engine's error shows in the test output.
    const bj::value* result = v->as_object().if_contains("result");
    EXPECT_NE(result, nullptr) << req << "\n" << *got;
    return result != nullptr ? *result : bj::value(nullptr);
  }
  // The `key` values of a list of rows, as text ("null" for NULL).
  static std::vector<std::string> Column(const bj::value& rows, const char* key = "id") {
    // Values are kept in serialized JSON form: the id 2 becomes 2, the string ann keeps its
    // quotes, and NULL becomes null. Anything that is not an array gives an empty list, while a
    // row lacking the key throws.
    std::vector<std::string> out;
    if (!rows.is_array()) return out;
    for (const bj::value& r : rows.as_array()) out.push_back(bj::serialize(r.as_object().at(key)));
    return out;
  }
  // Returns a reference into its argument, so the result must not outlive that value. Passing a
  // temporary works only within one full expression, as Engine does; callers that keep the
  // reference hold the value in a variable first.
  static const bj::value& Data(const bj::value& r) {
    // Static so that a reference to it stays valid after the return; it is a JSON null, which
    // Column reads as no rows.
    static const bj::value none;
    return r.is_object() && r.as_object().contains("data") ? r.as_object().at("data") : none;
  }
  // Runs findMany and reduces its rows to one column. The args must select `key`, because Column
  // looks it up in every row.
  std::vector<std::string> Engine(const char* model, const std::string& args, const char* key = "id") {
    return Column(Data(Result("query", std::string(R"({"model":")") + model +
                                           R"(","action":"findMany","args":)" + args + "}")),
                  key);
  }
  // Raw rows arrive as a bare array with no "data" envelope, so Data is not applied here.
  // QuoteJson supplies the surrounding quotes and escapes those inside the query, such as the ones
  // around "user".
  std::vector<std::string> Sql(const std::string& query, const char* key = "id") {
    return Column(Result("db.queryRaw", R"({"query":)" + QuoteJson(query) + "}"), key);
  }
  // Every page of a cursor walk over `model` with `args` (an object
  // without its closing brace), pages of `take`: the ids in order.
  std::vector<std::string> Walk(const char* model, const std::string& args, int take) {
    std::vector<std::string> ids;
    std::string cursor;
    // A bound against a cursor that never ends. The largest table has nine rows, so even pages of
    // one row need far fewer than twenty rounds.
    for (int page = 0; page < 20; ++page) {
      // Completes the open object. With take 2 the first page appends ,"take":2} and later pages
      // put ,"cursor":{...} before the closing brace.
      const std::string a = args + R"(,"take":)" + std::to_string(take) +
                            (cursor.empty() ? "" : R"(,"cursor":)" + cursor) + "}";
      bj::value r = Result("query", std::string(R"({"model":")") + model +
                                        R"(","action":"findManyCursorPaginated","args":)" + a + "}");
      // Points into r, which lives until the end of this round. A page is itself an object with
      // "data" and "nextCursor", hence the second "data" lookup below.
      const bj::value& p = Data(r);
      if (!p.is_object()) break;
      for (const std::string& id : Column(p.as_object().at("data"))) ids.push_back(id);
      const bj::value& next = p.as_object().at("nextCursor");
      // A null cursor marks the last page and is the only successful way out; leaving the loop by
      // any other path reports a failure.
      if (next.is_null()) return ids;
      // The cursor is sent back exactly as it was received, so the walk also checks that the
      // engine accepts its own cursors, including those holding a NULL order value.
      cursor = bj::serialize(next);
    }
    ADD_FAILURE() << "the walk did not end";
    return ids;
  }
};

// Ends in ORDER BY so that each case appends its own terms. The LEFT JOIN keeps posts 3 and 7,
// which have no author; together with post 4 they sort as NULL names, which PostgreSQL places last
// for ASC and first for DESC unless told otherwise.
constexpr const char* kPostsByAuthor =
    "SELECT p.id FROM post p LEFT JOIN \"user\" u ON u.id = p.author_id ORDER BY ";

// Each case ends in a term that settles the ties left by the earlier ones, so only one order is
// right and the lists can be compared exactly. For example, author name ascending and then id
// gives posts 2, 5, 6, 1, 8, 9, 3, 4, 7.
TEST_F(OrderRelationsE2E, FindManyMatchesHandWrittenSql) {
  SeedRows();
  struct Case {
    const char* model;
    const char* orderBy;
    std::string sql;
  };
  // In the case that orders comments by their post's comment count, comment 3 has no post; its
  // subquery matches nothing and counts 0 rather than NULL, so it comes last in descending order.
  const Case cases[] = {
      {"Post", R"([{"author":{"name":"asc"}},{"id":"asc"}])", std::string(kPostsByAuthor) + "u.name ASC, p.id ASC"},
      {"Post", R"([{"author":{"name":"desc"}},{"id":"desc"}])", std::string(kPostsByAuthor) + "u.name DESC, p.id DESC"},
      {"Post", R"([{"author":{"name":{"sort":"asc","nulls":"first"}}},{"id":"asc"}])",
       std::string(kPostsByAuthor) + "u.name ASC NULLS FIRST, p.id ASC"},
      {"Post", R"([{"author":{"name":{"sort":"desc","nulls":"last"}}},{"title":"asc"}])",
       std::string(kPostsByAuthor) + "u.name DESC NULLS LAST, p.title ASC"},
      {"Post", R"([{"author":{"id":"desc"}},{"views":"asc"}])", std::string(kPostsByAuthor) + "u.id DESC, p.views ASC"},
      {"Comment", R"([{"post":{"author":{"name":"desc"}}},{"id":"asc"}])",
       "SELECT c.id FROM comment c LEFT JOIN post p ON p.id = c.post_id LEFT JOIN \"user\" u ON u.id = p.author_id "
       "ORDER BY u.name DESC, c.id ASC"},
      {"Comment", R"([{"post":{"comments":{"_count":"desc"}}},{"id":"asc"}])",
       "SELECT c.id FROM comment c LEFT JOIN post p ON p.id = c.post_id ORDER BY (SELECT count(*) FROM comment c2 "
       "WHERE c2.post_id = p.id) DESC, c.id ASC"},
      {"User", R"([{"posts":{"_count":"desc"}},{"id":"asc"}])",
       "SELECT u.id FROM \"user\" u ORDER BY (SELECT count(*) FROM post p WHERE p.author_id = u.id) DESC, u.id ASC"},
      {"User", R"([{"posts":{"_count":"asc"}},{"name":{"sort":"asc","nulls":"first"}}])",
       "SELECT u.id FROM \"user\" u ORDER BY (SELECT count(*) FROM post p WHERE p.author_id = u.id) ASC, "
       "u.name ASC NULLS FIRST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orderBy);
    const std::vector<std::string> want = Sql(c.sql);
    // Users number 6, posts and comments 9 each. ASSERT also stops here when the SQL request
    // failed, since two empty lists would otherwise compare as equal.
    ASSERT_EQ(want.size(), std::string(c.model) == "User" ? 6u : 9u);  // no row dropped
    EXPECT_EQ(Engine(c.model, std::string(R"({"select":{"id":true},"orderBy":)") + c.orderBy + "}"), want);
  }
  // findFirst takes the first of the same order.
  bj::value first = Result("query", R"({"model":"User","action":"findFirst","args":{"orderBy":[{"posts":{"_count":"desc"}},{"id":"desc"}]}})");
  // Users 1 and 2 both have two posts, and the descending id picks 2. With no select given, the
  // scalar fields come back.
  EXPECT_EQ(bj::serialize(first), R"({"data":{"id":2,"name":"bob"}})");
}

TEST_F(OrderRelationsE2E, OffsetPages) {
  SeedRows();
  // The full order is read once and sliced per page, so an error in the offset shows up as a
  // shifted slice.
  const std::vector<std::string> all = Sql(std::string(kPostsByAuthor) + "u.name ASC, p.id ASC");
  for (int page = 1; page <= 3; ++page) {
    SCOPED_TRACE(page);
    bj::value r = Result("query", R"({"model":"Post","action":"findManyPaginated","args":{"orderBy":[{"author":{"name":"asc"}},{"id":"asc"}],"select":{"id":true},"page":)" +
                                      std::to_string(page) + R"(,"limit":4}})");
    // Page 3 covers positions 8 to 12 of nine rows, so the end is clamped and the slice holds only
    // post 7.
    const std::vector<std::string> want(all.begin() + (page - 1) * 4,
                                        all.begin() + std::min<std::size_t>(all.size(), static_cast<std::size_t>(page) * 4));
    // The outer Data strips the page object and the inner one the answer envelope.
    EXPECT_EQ(Column(Data(Data(r))), want);
    // The total counts all rows of the query, not those on the page, so it is 9 on every page.
    EXPECT_EQ(bj::serialize(Data(r).as_object().at("total")), "9");
  }
}

// These orderings do not name the id, so the engine has to add the key itself to make the order
// total. Without it a cursor inside a tie could skip or repeat rows; comparing the joined pages
// with the whole SQL list catches both.
TEST_F(OrderRelationsE2E, CursorWalksSeeEveryRowOnce) {
  SeedRows();
  struct Case {
    const char* model;
    const char* orderBy;
    std::string sql;  // the total order: the terms, then the key in the last term's direction
  };
  const Case cases[] = {
      {"Post", R"({"author":{"name":"asc"}})", std::string(kPostsByAuthor) + "u.name ASC, p.id ASC"},
      {"Post", R"({"author":{"name":"desc"}})", std::string(kPostsByAuthor) + "u.name DESC, p.id DESC"},
      {"Post", R"({"author":{"name":{"sort":"asc","nulls":"first"}}})",
       std::string(kPostsByAuthor) + "u.name ASC NULLS FIRST, p.id ASC"},
      {"Post", R"({"author":{"name":{"sort":"desc","nulls":"last"}}})",
       std::string(kPostsByAuthor) + "u.name DESC NULLS LAST, p.id DESC"},
      {"Post", R"([{"author":{"name":"asc"}},{"views":"desc"}])",
       std::string(kPostsByAuthor) + "u.name ASC, p.views DESC, p.id DESC"},
      {"Comment", R"({"post":{"author":{"name":"asc"}}})",
       "SELECT c.id FROM comment c LEFT JOIN post p ON p.id = c.post_id LEFT JOIN \"user\" u ON u.id = p.author_id "
       "ORDER BY u.name ASC, c.id ASC"},
      {"User", R"({"posts":{"_count":"desc"}})",
       "SELECT u.id FROM \"user\" u ORDER BY (SELECT count(*) FROM post p WHERE p.author_id = u.id) DESC, u.id DESC"},
      {"User", R"({"posts":{"_count":"asc"}})",
       "SELECT u.id FROM \"user\" u ORDER BY (SELECT count(*) FROM post p WHERE p.author_id = u.id) ASC, u.id ASC"},
  };
  for (const Case& c : cases) {
    // Different sizes cut the order in different places. By ascending author name, take 2 ends its
    // first page among the three "ann" posts, take 4 ends its second among the NULL names, and
    // take 1 makes a page end of every row.
    for (int take : {1, 2, 4}) {
      SCOPED_TRACE(std::string(c.orderBy) + " take " + std::to_string(take));
      // The orderBy comes last and the object is left open, because Walk adds take and cursor to
      // it.
      EXPECT_EQ(Walk(c.model, std::string(R"({"select":{"id":true},"orderBy":)") + c.orderBy, take), Sql(c.sql));
    }
  }
  // The next cursor holds the order's values under their paths.
  Run({{"query",
        R"({"model":"Post","action":"findManyCursorPaginated","args":{"orderBy":{"author":{"name":"asc"}},"select":{"title":true},"take":2}})",
        R"({"data":{"data":[{"title":"p2"},{"title":"p5"}],"hasNextPage":true,"nextCursor":{"author.name":"ann","id":5}}})"},
       {"query",
        R"({"model":"User","action":"findManyCursorPaginated","args":{"orderBy":{"posts":{"_count":"desc"}},"take":1}})",
        R"({"data":{"data":[{"id":2,"name":"bob"}],"hasNextPage":true,"nextCursor":{"id":2,"posts._count":2}}})"}});
}

TEST_F(OrderRelationsE2E, IncludeOrdersRelatedRows) {
  SeedRows();
  // Each user's posts by their number of comments, most first: the same
  // order as the SQL, with and without a per-parent take (the windowed
  // statement).
  const std::string sql =
      "SELECT u.id, COALESCE(string_agg(p.id::text, ',' ORDER BY (SELECT count(*) FROM comment c WHERE c.post_id = "
      "p.id) DESC, p.id ASC), '') AS posts FROM \"user\" u LEFT JOIN post p ON p.author_id = u.id GROUP BY u.id "
      "ORDER BY u.id";
  // User 2 expects "1,8", as post 1 has three comments and post 8 none. User 6 has no posts, and
  // COALESCE turns its NULL into an empty string to match the empty list built below.
  const std::vector<std::string> want = Sql(sql, "posts");
  // A take of 5 is more than any user's posts, so it must not change the answer.
  for (const char* take : {"", R"(,"take":5)"}) {
    SCOPED_TRACE(take);
    // The four closing braces end posts, include, args and the request.
    bj::value r = Result("query", std::string(R"({"model":"User","action":"findMany","args":{"orderBy":{"id":"asc"},"include":{"posts":{"orderBy":[{"comments":{"_count":"desc"}},{"id":"asc"}])") +
                                      take + "}}}}");
    std::vector<std::string> got;
    for (const bj::value& u : Data(r).as_array()) {
      std::string ids;
      for (const std::string& id : Column(u.as_object().at("posts"))) ids.append(ids.empty() ? "" : ",").append(id);
      // Wrapped as a JSON string and serialized so that it carries the same quotes as the values
      // Column returned for the SQL side.
      got.push_back(bj::serialize(bj::value(ids)));
    }
    EXPECT_EQ(got, want);
  }
  // Comments with their post, the posts loaded ordered by their author.
  Run({{"query",
        R"({"model":"User","action":"findMany","args":{"where":{"id":2},"select":{"id":true,"posts":{"select":{"id":true},"orderBy":{"author":{"name":"desc"}},"take":1}}}})",
        R"({"data":[{"id":2,"posts":[{"author_id":2,"id":1}]}]})"}});
}

// Posts without an author form a group of their own under NULL. By sum of views that group comes
// first with 9 + 5 = 14, followed by author 2 with 4 + 6 = 10.
TEST_F(OrderRelationsE2E, GroupByOrdersByAggregates) {
  SeedRows();
  struct Case {
    const char* orderBy;
    const char* sql;
  };
  const Case cases[] = {
      {R"([{"_count":{"_all":"desc"}},{"authorId":{"sort":"asc","nulls":"first"}}])",
       "SELECT author_id FROM post GROUP BY author_id ORDER BY count(*) DESC, author_id ASC NULLS FIRST"},
      {R"({"_sum":{"views":"desc"}})", "SELECT author_id FROM post GROUP BY author_id ORDER BY sum(views) DESC"},
      {R"({"_avg":{"views":"asc"}})", "SELECT author_id FROM post GROUP BY author_id ORDER BY avg(views) ASC"},
      {R"({"_min":{"title":"desc"}})", "SELECT author_id FROM post GROUP BY author_id ORDER BY min(title) DESC"},
      {R"({"_max":{"views":"asc"}})", "SELECT author_id FROM post GROUP BY author_id ORDER BY max(views) ASC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orderBy);
    bj::value r = Result("query", std::string(R"({"model":"Post","action":"groupBy","args":{"by":["authorId"],"_count":true,"orderBy":)") +
                                      c.orderBy + "}}");
    // The grouped rows name the key by its column, author_id, although the request says authorId.
    EXPECT_EQ(Column(Data(r), "author_id"), Sql(c.sql, "author_id"));
  }
}

TEST_F(OrderRelationsE2E, InsideATransaction) {
  SeedRows();
  bj::value begin = Result("transaction.begin", "{}");
  // QuoteJson already adds the quotes, so the requests below insert tx without any of their own.
  const std::string tx = QuoteJson(std::string(begin.as_object().at("txId").as_string()));
  Run({{"transaction.mutation",
        R"({"txId":)" + tx + R"(,"model":"User","action":"create","args":{"data":{"id":7,"name":"aaa","posts":{"create":[{"id":10,"title":"p10"},{"id":11,"title":"p11"},{"id":12,"title":"p12"}]}},"select":{"id":true}}})",
        R"({"data":{"id":7}})"}});
  // Shared by the read inside the transaction and, in meaning, by the SQL that checks it after the
  // commit.
  const std::string args = R"({"select":{"id":true},"orderBy":[{"author":{"name":"asc"}},{"id":"asc"}]})";
  bj::value inTx = Result("transaction.query", R"({"txId":)" + tx + R"(,"model":"Post","action":"findMany","args":)" + args + "}");
  bj::value users = Result("transaction.query", R"({"txId":)" + tx +
                                                    R"(,"model":"User","action":"findManyCursorPaginated","args":{"select":{"id":true},"orderBy":{"posts":{"_count":"desc"}},"take":2}})");
  // Both reads above ran before this commit, while the SQL check below runs outside the
  // transaction and can see the new rows only after it.
  Run({{"transaction.commit", R"({"txId":)" + tx + "}", ""}});
  EXPECT_EQ(Column(Data(inTx)), Sql(std::string(kPostsByAuthor) + "u.name ASC, p.id ASC"));
  // The name "aaa" sorts before "ann", so the new user's posts 10, 11 and 12 lead the list.
  EXPECT_EQ(Column(Data(inTx)).front(), "10");  // the transaction's own rows, ordered among the others
  // User 7 leads with three new posts. Users 1 and 2 tie at two, and the key follows the
  // descending direction, so 2 fills the second place and becomes the cursor.
  EXPECT_EQ(bj::serialize(users), R"({"data":{"data":[{"id":7},{"id":2}],"hasNextPage":true,"nextCursor":{"id":2,"posts._count":2}}})");
}

// Pins the whole error object, so a change to a message or path must be made here too. The path
// leads to the offending key as the client wrote it: an orderBy given as a list adds its index, as
// in orderBy, 0, posts, title, and one inside an include starts with include and the relation.
TEST_F(OrderRelationsE2E, BadOrderingsAreRefusedBeforeAnySql) {
  SeedRows();
  struct Case {
    const char* model;
    const char* action;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"Post", "findMany", R"({"orderBy":{"author":{"_count":"asc"}}})",
       R"({"code":-32603,"message":"orderBy: _count applies to a list of records; relation 'author' of model 'Post' is one record","data":{"kind":"InvalidArgument","path":["orderBy","author","_count"]}})"},
      {"Post", "findMany", R"({"orderBy":{"author":{"nope":"asc"}}})",
       R"({"code":-32603,"message":"orderBy: field 'nope' not found in model 'User'","data":{"kind":"InvalidArgument","path":["orderBy","author","nope"]}})"},
      {"User", "findManyCursorPaginated", R"({"orderBy":[{"posts":{"title":"asc"}}]})",
       R"({"code":-32603,"message":"cursor pagination build error: orderBy: relation 'posts' of model 'User' is a list of records; order by its _count ({\"_count\": \"asc\" | \"desc\"}), got 'title'","data":{"kind":"InvalidArgument","path":["orderBy",0,"posts","title"]}})"},
      {"Post", "findManyPaginated", R"({"orderBy":{"author":"asc"}})",
       R"({"code":-32603,"message":"pagination query error: orderBy: relation 'author' of model 'Post' takes an object naming fields of model 'User' ({\"field\": \"asc\" | \"desc\"}), got \"asc\"","data":{"kind":"InvalidArgument","path":["orderBy","author"]}})"},
      {"User", "findMany", R"({"include":{"posts":{"orderBy":{"comments":"desc"}}}})",
       R"({"code":-32603,"message":"relation resolve error: error loading relation 'posts': orderBy: relation 'comments' of model 'Post' is a list of records; order by its _count ({\"_count\": \"asc\" | \"desc\"}), got \"desc\"","data":{"kind":"InvalidArgument","path":["include","posts","orderBy","comments"]}})"},
      {"Post", "groupBy", R"({"by":["authorId"],"orderBy":{"_sum":{"nope":"desc"}}})",
       R"({"code":-32603,"message":"orderBy: _sum: field 'nope' not found in model 'Post'","data":{"kind":"InvalidArgument","path":["orderBy","_sum","nope"]}})"},
  };
  for (const Case& c : cases) {
    // The third string is left empty because no result is expected; the fourth is the error the
    // answer must carry.
    Run({{"query", std::string(R"({"model":")") + c.model + R"(","action":")" + c.action + R"(","args":)" + c.args + "}",
          "", c.error}});
  }
}

}  // namespace
}  // namespace kestrum::e2e
