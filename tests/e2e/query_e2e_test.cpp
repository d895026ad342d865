// The query methods over the real binary and a real database: "db.push",
// "query", "mutation", "db.executeRaw", "db.queryRaw", as transcripts of
// request and response lines. Each test works in a PostgreSQL schema of
// its own (tests run in parallel against one server).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <thread>

#include "e2e/query_fixture.h"

namespace kestrum::e2e {
namespace {

// Drives the engine process with request lines and compares what comes back with expected JSON
// text. Most tests start with Push, which makes the tables, or with Seed, which also gives them
// rows, and then hand Run a list of steps: method, params, expected result and, for a refusal, the
// expected error. Steps in a list build on one another: serial ids, counts and view totals follow
// from the rows that earlier steps wrote, so adding, dropping or moving a write changes what later
// steps must expect. Where Run does not fit, tests talk to proc_ directly, for huge lines, a match
// on the start of an error, or many requests in flight.
TEST_F(QueryE2E, PushCreateAndFindWithInclude) {
  // The tables start without rows, so the first user and the first post both get id 1, which the
  // expected answers below spell out.
  Push();
  // The user must come first: the post is created with authorId 1 and its foreign key needs that
  // row. Requests name fields as the schema does (authorId), while answers carry the column name
  // (author_id), with keys in alphabetical order. An empty relation comes back as [], a record not
  // found as null. The last count is still 1 although the second push asked for acceptDataLoss and
  // forceReset, so those flags did not cost the row.
  Run({
      {"mutation", R"({"model":"User","action":"create","args":{"data":{"email":"ann@x.io","name":"Ann"}}})",
       R"({"data":{"email":"ann@x.io","id":1,"name":"Ann","role":"USER"}})"},
      {"query", R"({"model":"Post","action":"create","args":{"data":{"title":"hello","authorId":1},"include":{"author":true}}})",
       R"({"data":{"author":{"email":"ann@x.io","id":1,"name":"Ann","role":"USER"},"author_id":1,"id":1,"title":"hello","views":0}})"},
      {"query", R"({"model":"User","action":"findMany","args":{"include":{"posts":{"include":{"comments":true}}}}})",
       R"({"data":[{"email":"ann@x.io","id":1,"name":"Ann","posts":[{"author_id":1,"comments":[],"id":1,"title":"hello","views":0}],"role":"USER"}]})"},
      {"query", R"({"model":"User","action":"findUnique","args":{"where":{"email":"nobody@x.io"}}})",
       R"({"data":null})"},
      // Pushing again creates nothing and changes nothing.
      {"db.push", R"({"schemaPath":")" + schemaPath_ + R"(","acceptDataLoss":true,"forceReset":true})",
       R"({"message":"Successfully pushed 3 models and 1 enums","success":true})"},
      {"query", R"({"model":"User","action":"count"})", R"({"data":1})"},
  });
}

// Reads that return more than plain records: numbered pages, cursor pages, aggregates and groups.
// Nothing here writes, so the steps could run in another order with the same answers.
TEST_F(QueryE2E, PaginationAggregatesAndGroups) {
  Seed();
  // Page 2 with limit 2 passes over (2 - 1) * 2 = 2 of the three posts and leaves id 3; has_next
  // is false because two pages of 2 already cover the total of 3. With the ordering on id alone,
  // nextCursor is the bare value 2, and it is null on the last page. The views are 5, 7 and 9: the
  // sum is 21, in groups 5 + 7 = 12 and 9. The average 21 / 3 is a string, since PostgreSQL
  // averages integers as numeric and its digits are kept.
  Run({
      {"query", R"({"model":"Post","action":"findManyPaginated","args":{"page":2,"limit":2,"orderBy":{"id":"asc"},"select":{"id":true,"authorId":true},"include":{"author":{"select":{"email":true}}}}})",
       R"({"data":{"data":[{"author":{"email":"bob@x.io","id":2},"author_id":2,"id":3}],"has_next":false,"limit":2,"page":2,"total":3}})"},
      // Without the foreign key among the selected columns: read to match,
      // left out of the answer.
      {"query", R"({"model":"Post","action":"findManyPaginated","args":{"page":2,"limit":2,"orderBy":{"id":"asc"},"select":{"id":true},"include":{"author":true}}})",
       R"({"data":{"data":[{"author":{"email":"bob@x.io","id":2,"name":"Bob","role":"USER"},"id":3}],"has_next":false,"limit":2,"page":2,"total":3}})"},
      {"query", R"({"model":"Post","action":"findManyCursorPaginated","args":{"take":2,"orderBy":{"id":"asc"},"select":{"id":true}}})",
       R"({"data":{"data":[{"id":1},{"id":2}],"hasNextPage":true,"nextCursor":2}})"},
      {"query", R"({"model":"Post","action":"findManyCursorPaginated","args":{"take":2,"orderBy":{"id":"asc"},"cursor":{"id":2},"select":{"id":true}}})",
       R"({"data":{"data":[{"id":3}],"hasNextPage":false,"nextCursor":null}})"},
      {"query", R"({"model":"Post","action":"aggregate","args":{"_sum":{"views":true},"_avg":{"views":true},"_min":{"title":true}}})",
       R"({"data":{"_avg_views":"7.0000000000000000","_min_title":"a1","_sum_views":21}})"},
      {"query", R"({"model":"Post","action":"groupBy","args":{"by":["authorId"],"_count":true,"_sum":{"views":true},"orderBy":{"authorId":"asc"}}})",
       R"({"data":[{"_count":2,"_sum_views":12,"author_id":1},{"_count":1,"_sum_views":9,"author_id":2}]})"},
      {"query", R"({"model":"User","action":"count","args":{"where":{"role":"ADMIN"}}})", R"({"data":1})"},
  });
}

// Cursor pages over a field with ties: the key breaks them and the cursor
// carries it, so no record is skipped or repeated, and a cursor whose
// record was deleted meanwhile still gives the next page.
TEST_F(QueryE2E, CursorPagesOverTiesMissNothing) {
  // Push and not Seed, because the pages below depend on exact ids: the five posts created here
  // must be ids 1 to 5, with views 1, 1, 1, 2, 2.
  Push();
  // Builds the params of one cursor page of two posts. Both arguments are pasted in as ready JSON,
  // so they must be valid JSON themselves; an empty cursor leaves the "cursor" key out altogether,
  // which asks for the first page. The closing "}}" ends args and then the params object.
  auto page = [](const char* orderBy, const char* cursor) {
    return std::string(R"({"model":"Post","action":"findManyCursorPaginated","args":{"take":2,"select":{"id":true},"orderBy":)") +
           orderBy + (*cursor != '\0' ? std::string(R"(,"cursor":)") + cursor : "") + "}}";
  };
  // Ascending, the rows sort by (views, id) as (1,1) (1,2) (1,3) (2,4) (2,5). The cursor {id 2,
  // views 1} therefore goes on with id 3, which a comparison on views alone would skip. After id 4
  // is deleted, its cursor still points between 3 and 5, so 5 follows. Descending, the id runs
  // down as well: 5, 3, then 2, 1. With views ascending and title descending the order is c, b, a,
  // e, so the cursor at b gives ids 1 and 5.
  Run({
      {"mutation", R"({"model":"User","action":"create","args":{"data":{"email":"ann@x.io"},"select":{"id":true}}})",
       R"({"data":{"id":1}})"},
      {"mutation", R"({"model":"Post","action":"createMany","args":{"data":[{"title":"a","views":1,"authorId":1},{"title":"b","views":1,"authorId":1},{"title":"c","views":1,"authorId":1},{"title":"d","views":2,"authorId":1},{"title":"e","views":2,"authorId":1}]}})",
       R"({"data":{"count":5}})"},
      {"query", page(R"({"views":"asc"})", ""),
       R"({"data":{"data":[{"id":1},{"id":2}],"hasNextPage":true,"nextCursor":{"id":2,"views":1}}})"},
      {"query", page(R"({"views":"asc"})", R"({"id":2,"views":1})"),
       R"({"data":{"data":[{"id":3},{"id":4}],"hasNextPage":true,"nextCursor":{"id":4,"views":2}}})"},
      // A cursor written without the key keeps its meaning: views above 1.
      {"query", page(R"({"views":"asc"})", R"({"views":1})"),
       R"({"data":{"data":[{"id":4},{"id":5}],"hasNextPage":false,"nextCursor":null}})"},
      {"mutation", R"({"model":"Post","action":"delete","args":{"where":{"id":4},"select":{"id":true}}})",
       R"({"data":{"id":4}})"},
      {"query", page(R"({"views":"asc"})", R"({"id":4,"views":2})"),
       R"({"data":{"data":[{"id":5}],"hasNextPage":false,"nextCursor":null}})"},
      {"query", page(R"({"views":"desc"})", ""),
       R"({"data":{"data":[{"id":5},{"id":3}],"hasNextPage":true,"nextCursor":{"id":3,"views":1}}})"},
      {"query", page(R"({"views":"desc"})", R"({"id":3,"views":1})"),
       R"({"data":{"data":[{"id":2},{"id":1}],"hasNextPage":false,"nextCursor":null}})"},
      {"query", page(R"([{"views":"asc"},{"title":"desc"}])", R"({"id":2,"title":"b","views":1})"),
       R"({"data":{"data":[{"id":1},{"id":5}],"hasNextPage":false,"nextCursor":null}})"},
      // Reading pages changed nothing; the delete took the one row.
      {"db.queryRaw", R"({"query":"SELECT id, title, views FROM post ORDER BY id"})",
       R"([{"id":1,"title":"a","views":1},{"id":2,"title":"b","views":1},{"id":3,"title":"c","views":1},{"id":5,"title":"e","views":2}])"},
  });
}

// A 100 MB request line, then an answer of over 30 MB: once each is
// served, the engine's resident memory is back within 64 MB of where it
// started (no buffer keeps the peak).
TEST_F(QueryE2E, MemoryOfABigLineAndABigAnswerIsGivenBack) {
  // Sanitizers add shadow memory and may hold freed blocks back for a while, so the resident size
  // would not show what the engine itself keeps.
  if (kSanitizedMemory) GTEST_SKIP() << "resident sizes mean nothing under a sanitizer";
  // One small query before the baseline, so that whatever the first query sets up counts as part
  // of the start and not as growth. It reads no table, which is why this test needs neither Push
  // nor Seed.
  Run({{"db.queryRaw", R"({"query":"SELECT 1 AS one"})", R"([{"one":1}])"}});
  // Both later readings are compared with this one value, so it must be taken before the big
  // request is sent.
  const int64_t start = proc_->RssBytes();
  // Without a positive reading the differences below would mean nothing, so the test stops here.
  ASSERT_GT(start, 0);
  // 64 << 20 is 67108864 bytes. That leaves room for ordinary allocator growth, yet is less than
  // the 100 << 20 bytes of the request's padding, so a single buffer that still held the line
  // would exceed it.
  constexpr int64_t kSlack = int64_t{64} << 20;
  // The resident size once it has settled: the serving thread frees its
  // memory just after writing the answer.
  auto settled = [&] {
    // The first reading comes without a pause, so a process that has already settled costs no
    // waiting.
    int64_t rss = proc_->RssBytes();
    // Polls until the growth is under the slack, for at most 100 rounds of 20 ms, about two
    // seconds. If the memory does not come back in that time the loop just ends, and the
    // expectations at the end of the test report it.
    for (int i = 0; i < 100 && rss - start >= kSlack; ++i) {
      // Gives the engine time to free its buffers between two readings; without the pause the 100
      // rounds could be over before it had done so.
      std::this_thread::sleep_for(20ms);
      rss = proc_->RssBytes();
    }
    // The last reading, whether or not it got under the slack: the caller has to compare it again.
    return rss;
  };
  // Ping ignores its params, but the whole line is read and checked.
  const std::string big = R"({"jsonrpc":"2.0","id":1000,"method":"ping","params":")" +
                          std::string(std::size_t{100} << 20, 'x') + "\"}";
  // The timeout is generous because over 100 MB must pass through the pipe and be checked. Call
  // gives an optional, and an empty one does not equal the string, so a missing answer fails here
  // too.
  EXPECT_EQ(proc_->Call(big, 60s), R"({"jsonrpc":"2.0","id":1000,"result":{"status":"pong"}})");
  // Measured before the next request, so the memory kept after the long line is told apart from
  // that kept after the long answer.
  const int64_t afterLine = settled();
  // The large text is made by the database from a short query, so this time it is the answer that
  // is big and not the request line.
  auto answer = proc_->Call(
      R"({"jsonrpc":"2.0","id":1001,"method":"db.queryRaw","params":{"query":)"
      R"("SELECT g AS n, repeat('x', 100) AS s FROM generate_series(1, 300000) g"}})",
      60s);
  // The answer is dereferenced on the next line, so a missing one has to end the test here.
  ASSERT_TRUE(answer.has_value());
  // Makes sure the answer really was large, or the reading after it would prove little. The 300000
  // strings of 100 characters are 30000000 bytes, just short of 30 << 20 = 31457280; the keys,
  // quotes, braces and numbers add at least 15 bytes a row, which takes it past 34 million. Fewer
  // rows or shorter strings could fall below the limit.
  EXPECT_GT(answer->size(), std::size_t{30} << 20);
  // Waits with the same limit and against the same start, so anything the first request left
  // behind counts here as well.
  const int64_t afterAnswer = settled();
  // Checked after both requests and with EXPECT, so that a failure still leaves both readings to
  // compare.
  EXPECT_LT(afterLine - start, kSlack) << "start " << start << ", after the line " << afterLine;
  // This is the growth over both requests together, not over the answer alone, because it is still
  // taken from the start.
  EXPECT_LT(afterAnswer - start, kSlack) << "start " << start << ", after the answer " << afterAnswer;
  // Printed on success too, so a slow rise that stays under the slack can be seen in the test log.
  // Shifting by 10 turns bytes into kB, and the casts match %lld on platforms where int64_t is
  // long.
  std::fprintf(stderr, "engine VmRSS: start %lld kB, after the line %lld kB, after the answer %lld kB\n",
               static_cast<long long>(start >> 10), static_cast<long long>(afterLine >> 10),
               static_cast<long long>(afterAnswer >> 10));
}

// Raw statements use table and column names (post, views), not model and field names. Their
// results are not wrapped in "data": db.queryRaw answers the array of rows itself and
// db.executeRaw an object with the number of rows touched.
TEST_F(QueryE2E, RawSql) {
  // The view counts matter here: with 5, 7 and 9 the filter "views > 6" below leaves out exactly
  // the first post.
  Seed();
  // The select on views has to come before the update that raises each count by 1. That update has
  // no WHERE and so counts 3 rows, while one that matches no row is a success with count 0. The
  // step after the syntax error shows that a failed statement does not stop the next one from
  // working. In the array step the null element still counts towards 3, and the comma and quotes
  // inside the second element arrive as text and do not split it.
  Run({
      {"db.queryRaw", R"({"query":"SELECT 1 AS one"})", R"([{"one":1}])"},
      {"db.queryRaw", R"({"query":"SELECT title FROM post WHERE views > $1 ORDER BY id","args":[6]})",
       R"([{"title":"a2"},{"title":"b1"}])"},
      {"db.executeRaw", R"({"query":"UPDATE post SET views = views + $1","args":[1]})", R"({"count":3})"},
      {"db.executeRaw", R"({"query":"UPDATE post SET views = 0 WHERE id = $1","args":[99]})", R"({"count":0})"},
      {"db.queryRaw", R"({"query":"SELEC 1"})", "",
       errorMessage(R"(ERROR: syntax error at or near "SELEC" (SQLSTATE 42601))",
                    R"({"kind":"Database","sqlstate":"42601"})")},
      // A list argument is one PostgreSQL array; lists of lists are refused.
      {"db.queryRaw",
       R"({"query":"SELECT cardinality($1::text[]) AS n, ($1::text[])[2] AS second","args":[["a","b,\"c\"",null]]})",
       R"([{"n":3,"second":"b,\"c\""}])"},
      {"db.queryRaw", R"({"query":"SELECT $1::int[]","args":[[[1]]]})", "",
       errorMessage("argument $1: a JSON array holding an array cannot be sent as a statement parameter")},
      {"db.executeRaw", R"({"query":1})", "", errorMessage(R"(field "query": expected a string, got number)")},
      {"db.executeRaw", "", "", errorMessage("unexpected end of JSON input")},
  });
}

// Every bad request answers its error and leaves the data as it was.
TEST_F(QueryE2E, BadInputChangesNothing) {
  // Seeded rows give the destructive requests below something to damage; on empty tables an
  // unchanged answer would prove nothing.
  Seed();
  // The full answer for the three posts, with each column, so a change to any value, a lost row or
  // an added one shows up in the comparison.
  const std::string snapshot =
      R"({"data":[{"author_id":1,"id":1,"title":"a1","views":5},{"author_id":1,"id":2,"title":"a2","views":7},{"author_id":2,"id":3,"title":"b1","views":9}]})";
  // Checks the snapshot before the bad requests are sent. Otherwise a mismatch at the end could
  // come from different seed data and not from one of the requests.
  Run({{"query", R"({"model":"Post","action":"findMany","args":{"orderBy":{"id":"asc"}}})", snapshot}});
  // Not each step is refused. The quoted text in the title filter is a valid string, so it is
  // compared as a whole and deletes 0 rows, whereas "1 OR 1=1" is no whole number and fails for
  // the id. A take or skip too large for 64 bits or near its end does not wrap round: the skip
  // lies past the three rows and gives an empty list. Action names are case-sensitive, so
  // "DeleteMany" is unknown. An error in an argument carries the path to it within args.
  Run({
      {"query", "", "", errorMessage("invalid query params: unexpected end of JSON input")},
      {"mutation", "[]", "", errorMessage("invalid mutation params: expected a JSON object, got array")},
      {"query", R"({"model":"Post","action":"findMany","args":[1]})", "",
       errorMessage(R"(invalid query params: field "args": expected an object, got array)")},
      {"mutation", R"({"model":"Nope","action":"deleteMany"})", "", errorMessage("model 'Nope' not found")},
      {"mutation", R"({"model":"Post","action":"DeleteMany"})", "", errorMessage("unknown action 'DeleteMany'")},
      {"mutation", R"({"model":"Post","action":"deleteMany","args":{"where":{"nope":1}}})", "",
       errorMessage("field 'nope' not found in model 'Post'",
                     R"({"kind":"InvalidArgument","path":["where","nope"]})")},
      {"mutation", R"({"model":"Post","action":"updateMany","args":{"where":{"views":{"regex":".*"}},"data":{"views":0}}})", "",
       errorMessage("unknown operator 'regex'",
                     R"({"kind":"InvalidArgument","path":["where","views","regex"]})")},
      {"mutation", R"({"model":"Post","action":"updateMany","args":{"where":{"id":"1 OR 1=1"},"data":{"views":0}}})", "",
       errorMessage(R"(invalid value for field 'id' of model 'Post': expected a whole number from -2147483648 to 2147483647 (or its digits as a string), got "1 OR 1=1")",
                    R"({"kind":"InvalidArgument","path":["where","id"]})")},
      {"mutation", R"({"model":"Post","action":"deleteMany","args":{"where":{"title":"a1' OR '1'='1"}}})",
       R"({"data":{"count":0}})"},
      {"mutation", R"({"model":"Post","action":"update","args":{"where":{"title":{"contains":"%"}},"data":{"title":"x"}}})", "",
       errorMessage("update on model 'Post' needs a unique where: give id",
                    R"({"kind":"InvalidArgument","path":["where"]})")},
      {"mutation", R"({"model":"Post","action":"create","args":{"data":{"title":"t","authorId":99}}})", "",
       errorMessage(R"(create error: ERROR: insert or update on table "post" violates foreign key constraint "post_author_id_fkey" (SQLSTATE 23503))",
                    R"({"kind":"ForeignKeyViolation","model":"Post","fields":["authorId"],"constraint":"post_author_id_fkey","sqlstate":"23503"})")},
      {"query", R"({"model":"Post","action":"findMany","args":{"take":-1}})", "",
       errorMessage("'take' must not be negative, got -1",
                    R"({"kind":"InvalidArgument","path":["take"]})")},
      {"query", R"({"model":"Post","action":"findMany","args":{"skip":1e400}})", "", ""},
      {"query", R"({"model":"Post","action":"findMany","args":{"take":99999999999999999999999,"skip":18446744073709551615}})",
       R"({"data":[]})"},
      {"db.push", "{}", "", errorMessage("failed to read schema: open : No such file or directory")},
      {"db.push", "[]", "", errorMessage("invalid db push params: expected a JSON object, got array")},
  });
  // The same query and the same text as before the bad requests; a row that any of them changed,
  // removed or added would break the match.
  Run({{"query", R"({"model":"Post","action":"findMany","args":{"orderBy":{"id":"asc"}}})", snapshot}});
}

// update, delete and upsert change the one record their where names by a
// key; any other where is refused and changes nothing. Conditions beside
// the key narrow it (a version check).
TEST_F(QueryE2E, SingleRecordWritesNameOneRecord) {
  // Ann owns two posts and Bob one, so a where on authorId 1 would reach two records, which is the
  // case the single-record actions must refuse.
  Seed();
  // One query text for the three looks at the posts below, ordered by id so that an update cannot
  // change the order of the rows in the answer.
  const std::string posts =
      R"({"model":"Post","action":"findMany","args":{"orderBy":{"id":"asc"},"select":{"id":true,"title":true,"views":true}}})";
  // The state that must still hold after the refused writes; the later looks have their own
  // expected text because by then some writes have succeeded.
  const std::string before =
      R"({"data":[{"id":1,"title":"a1","views":5},{"id":2,"title":"a2","views":7},{"id":3,"title":"b1","views":9}]})";
  // The refused writes come first, followed by a look at posts and users, before anything is
  // allowed to change. A key must be given by plain value: email with a case-insensitive match
  // does not count as one. Then post 1 has 5 views, so a condition of 4 finds no record, while 5
  // matches and the increment makes it 6. Post 2 has exactly 7 views, so "gt 7" does not delete
  // it. The upsert for Bob collides on his email and updates record 2 and adds no user.
  Run({
      {"mutation", R"({"model":"Post","action":"update","args":{"where":{"authorId":1},"data":{"title":"CHANGED"}}})",
       "", errorMessage("update on model 'Post' needs a unique where: give id",
                     R"({"kind":"InvalidArgument","path":["where"]})")},
      {"mutation", R"({"model":"Post","action":"delete","args":{"where":{"authorId":1}}})", "",
       errorMessage("delete on model 'Post' needs a unique where: give id",
                     R"({"kind":"InvalidArgument","path":["where"]})")},
      {"mutation", R"({"model":"Post","action":"delete","args":{}})", "",
       errorMessage("delete on model 'Post' needs a unique where: give id",
                     R"({"kind":"InvalidArgument","path":["where"]})")},
      {"mutation", R"({"model":"User","action":"upsert","args":{"where":{"name":"Ann"},"create":{"email":"x@x.io"},"update":{"name":"X"}}})",
       "", errorMessage("upsert on model 'User' needs a unique where: give id, or email",
                     R"({"kind":"InvalidArgument","path":["where"]})")},
      {"mutation", R"({"model":"User","action":"update","args":{"where":{"email":{"equals":"ANN@x.io","mode":"insensitive"}},"data":{"name":"X"}}})",
       "", errorMessage("update on model 'User' needs a unique where: give id, or email",
                     R"({"kind":"InvalidArgument","path":["where"]})")},
      {"query", posts, before},
      {"query", R"({"model":"User","action":"findMany","args":{"orderBy":{"id":"asc"},"select":{"name":true}}})",
       R"({"data":[{"name":"Ann"},{"name":"Bob"},{"name":null}]})"},
      // A stale version check matches nothing; the current one writes.
      {"mutation", R"({"model":"Post","action":"update","args":{"where":{"id":1,"views":4},"data":{"title":"A1","views":{"increment":1}}}})",
       "", errorMessage("record not found for update in model 'Post'",
                     R"({"kind":"RecordNotFound","model":"Post"})")},
      {"mutation", R"({"model":"Post","action":"update","args":{"where":{"id":1,"views":5},"data":{"title":"A1","views":{"increment":1}},"select":{"title":true,"views":true}}})",
       R"({"data":{"title":"A1","views":6}})"},
      {"mutation", R"({"model":"Post","action":"delete","args":{"where":{"id":2,"views":{"gt":7}}}})", "",
       errorMessage("record not found for delete in model 'Post'",
                     R"({"kind":"RecordNotFound","model":"Post"})")},
      {"query", posts,
       R"({"data":[{"id":1,"title":"A1","views":6},{"id":2,"title":"a2","views":7},{"id":3,"title":"b1","views":9}]})"},
      // An upsert whose narrowing condition fails on the colliding record
      // leaves it as it was and answers nothing.
      {"mutation", R"({"model":"User","action":"upsert","args":{"where":{"email":"ann@x.io","name":"Nobody"},"create":{"email":"ann@x.io"},"update":{"name":"X"}}})",
       "", errorMessage("upsert returned no data",
                     R"({"kind":"RecordNotFound","model":"User"})")},
      {"mutation", R"({"model":"User","action":"upsert","args":{"where":{"email":"bob@x.io","name":"Bob"},"create":{"email":"bob@x.io"},"update":{"name":"Robert"},"select":{"id":true,"name":true}}})",
       R"({"data":{"id":2,"name":"Robert"}})"},
      {"query", R"({"model":"User","action":"findMany","args":{"orderBy":{"id":"asc"},"select":{"email":true,"name":true}}})",
       R"({"data":[{"email":"ann@x.io","name":"Ann"},{"email":"bob@x.io","name":"Robert"},{"email":"cat@x.io","name":null}]})"},
      // The many-record forms keep taking any where.
      {"mutation", R"({"model":"Post","action":"updateMany","args":{"where":{"authorId":1},"data":{"views":0}}})",
       R"({"data":{"count":2}})"},
      {"mutation", R"({"model":"Post","action":"deleteMany","args":{"where":{"authorId":2}}})",
       R"({"data":{"count":1}})"},
      {"query", posts, R"({"data":[{"id":1,"title":"A1","views":0},{"id":2,"title":"a2","views":0}]})"},
  });
}

// Orderings and values the engine cannot use are refused as arguments,
// before any statement; the data stays as it was.
TEST_F(QueryE2E, ArgumentsAreCheckedBeforeSql) {
  // The expected answers rely on the seeded names too: cat has none, which is what the steps on
  // the place of nulls sort by.
  Seed();
  // Asked once, near the end of the list, after the refused writes have had their chance to change
  // a post.
  const std::string posts =
      R"({"model":"Post","action":"findMany","args":{"orderBy":{"id":"asc"},"select":{"id":true,"title":true,"views":true}}})";
  // The seeded posts as they must still read at the end; the rows c1 and c2 from the refused
  // createMany must not appear among them.
  const std::string before =
      R"({"data":[{"id":1,"title":"a1","views":5},{"id":2,"title":"a2","views":7},{"id":3,"title":"b1","views":9}]})";
  // The error path follows the request, with a number for a place in an array: data[1].authorId is
  // ["data",1,"authorId"]. Prefixes such as "pagination query error" go into the message but not
  // into the path. In createMany the second row is bad, and the final count of 3 shows that the
  // good first row was not written either. 2147483648 is one above the largest Int. Descending
  // order without "nulls" puts cat first, as PostgreSQL sorts nulls as the largest. An aggregate
  // field set to false is left out of the answer.
  Run({
      {"query", R"({"model":"Post","action":"findMany","args":{"orderBy":{"nope":"asc"}}})", "",
       errorMessage("orderBy: field 'nope' not found in model 'Post'",
                     R"({"kind":"InvalidArgument","path":["orderBy","nope"]})")},
      {"query", R"({"model":"Post","action":"findMany","args":{"orderBy":{"author":{"nope":"asc"}}}})", "",
       errorMessage("orderBy: field 'nope' not found in model 'User'",
                     R"({"kind":"InvalidArgument","path":["orderBy","author","nope"]})")},
      {"query", R"({"model":"Post","action":"findManyPaginated","args":{"orderBy":[{"views":"up"}]}})", "",
       errorMessage(R"(pagination query error: orderBy: invalid direction for field 'views' of model 'Post': expected "asc" or "desc", got "up")",
                     R"({"kind":"InvalidArgument","path":["orderBy",0,"views"]})")},
      {"query", R"({"model":"Post","action":"groupBy","args":{"by":["authorId"],"orderBy":{"authorId":{"sort":"asc","nulls":"none"}}}})", "",
       errorMessage(R"(orderBy: invalid nulls for field 'authorId' of model 'Post': expected "first" or "last", got "none")",
                     R"({"kind":"InvalidArgument","path":["orderBy","authorId","nulls"]})")},
      {"query", R"({"model":"User","action":"findMany","args":{"include":{"posts":{"orderBy":{"nope":"desc"}}}}})", "",
       errorMessage("relation resolve error: error loading relation 'posts': orderBy: field 'nope' not found in model 'Post'",
                     R"({"kind":"InvalidArgument","path":["include","posts","orderBy","nope"]})")},
      // NULLS FIRST / LAST.
      {"query", R"({"model":"User","action":"findMany","args":{"orderBy":{"name":{"sort":"asc","nulls":"first"}},"select":{"email":true}}})",
       R"({"data":[{"email":"cat@x.io"},{"email":"ann@x.io"},{"email":"bob@x.io"}]})"},
      {"query", R"({"model":"User","action":"findMany","args":{"orderBy":{"name":{"sort":"desc"}},"select":{"email":true}}})",
       R"({"data":[{"email":"cat@x.io"},{"email":"bob@x.io"},{"email":"ann@x.io"}]})"},
      // Values of the wrong kind, in filters and in data.
      {"query", R"({"model":"Post","action":"findMany","args":{"where":{"views":{"gt":"abc"}}}})", "",
       errorMessage(R"(invalid value for field 'views' of model 'Post': expected a whole number from -2147483648 to 2147483647 (or its digits as a string), got "abc")",
                     R"({"kind":"InvalidArgument","path":["where","views","gt"]})")},
      {"mutation", R"({"model":"Post","action":"updateMany","args":{"where":{"id":{"in":[1,2]}},"data":{"views":2147483648}}})", "",
       errorMessage("invalid value for field 'views' of model 'Post': expected a whole number from -2147483648 to 2147483647 (or its digits as a string), got 2147483648",
                     R"({"kind":"InvalidArgument","path":["data","views"]})")},
      {"mutation", R"({"model":"Post","action":"createMany","args":{"data":[{"title":"c1","authorId":1},{"title":"c2","authorId":1.5}]}})", "",
       errorMessage("invalid value for field 'authorId' of model 'Post': expected a whole number from -2147483648 to 2147483647 (or its digits as a string), got 1.5",
                     R"({"kind":"InvalidArgument","path":["data",1,"authorId"]})")},
      {"query", R"({"model":"User","action":"findMany","args":{"include":{"posts":{"take":-1}}}})", "",
       errorMessage("relation resolve error: error loading relation 'posts': 'take' of a relation must be a whole number of 0 or more",
                     R"({"kind":"InvalidArgument","path":["include","posts","take"]})")},
      {"query", R"({"model":"Post","action":"findMany","args":{"skip":-2}})", "",
       errorMessage("'skip' must not be negative, got -2",
                     R"({"kind":"InvalidArgument","path":["skip"]})")},
      // A take or skip that is not a number is ignored, at every level.
      {"query", R"({"model":"Post","action":"findMany","args":{"take":"x","skip":1,"orderBy":{"id":"asc"},"select":{"id":true}}})",
       R"({"data":[{"id":2},{"id":3}]})"},
      {"query", R"({"model":"Post","action":"findMany","args":{"take":true,"skip":{"a":1},"orderBy":{"id":"asc"},"select":{"id":true}}})",
       R"({"data":[{"id":1},{"id":2},{"id":3}]})"},
      {"query", R"({"model":"Post","action":"findFirst","args":{"skip":"2","orderBy":{"id":"desc"},"select":{"id":true}}})",
       R"({"data":{"id":3}})"},
      {"query", R"({"model":"User","action":"findMany","args":{"where":{"id":1},"select":{"id":true},"include":{"posts":{"take":"x","skip":[1],"orderBy":{"id":"asc"},"select":{"id":true}}}}})",
       R"({"data":[{"id":1,"posts":[{"author_id":1,"id":1},{"author_id":1,"id":2}]}]})"},
      // An aggregate of a field it cannot take.
      {"query", R"({"model":"Post","action":"aggregate","args":{"_sum":{"nope":true}}})", "",
       errorMessage("_sum: field 'nope' not found in model 'Post'",
                     R"({"kind":"InvalidArgument","path":["_sum","nope"]})")},
      {"query", R"({"model":"Post","action":"aggregate","args":{"_count":true,"_avg":{"title":true}}})", "",
       errorMessage("_avg: field 'title' of model 'Post' is String; _avg takes a number field (Int, BigInt, Float, Decimal)",
                     R"({"kind":"InvalidArgument","path":["_avg","title"]})")},
      {"query", R"({"model":"Post","action":"groupBy","args":{"by":["authorId"],"_max":{"author":true}}})", "",
       errorMessage("_max: field 'author' of model 'Post' is a relation",
                     R"({"kind":"InvalidArgument","path":["_max","author"]})")},
      {"query", R"({"model":"Post","action":"groupBy","args":{"by":["authorId"],"orderBy":{"_sum":{"title":"asc"}}}})", "",
       errorMessage("orderBy: _sum: field 'title' of model 'Post' is String; _sum takes a number field (Int, BigInt, Float, Decimal)",
                     R"({"kind":"InvalidArgument","path":["orderBy","_sum","title"]})")},
      {"query", R"({"model":"Post","action":"aggregate","args":{"_sum":{"views":true},"_min":{"title":true},"_count":{"author":false}}})",
       R"({"data":{"_min_title":"a1","_sum_views":21}})"},
      {"query", posts, before},
      {"query", R"({"model":"Post","action":"count"})", R"({"data":3})"},
  });
}

// Per-parent take in an include, _count, and a nested create whose
// refused connect writes nothing.
TEST_F(QueryE2E, PerParentTakeCountsAndNestedWrites) {
  // The nested creates below continue the seeded ids: three users and three posts exist, so the
  // new user and the new post both get id 4.
  Seed();
  // Ordered by views downwards, Ann's first post is id 2 with 7 views and Bob's is id 3 with 9. A
  // take of 1 over the whole result would leave Ann with none, so it must apply to each user.
  // _count ignores the take and still says 2 for Ann. In the last write the connect to post 99
  // fails, and the two counts of 4 show that neither the user eve nor her post e1 was kept.
  Run({
      {"query", R"({"model":"User","action":"findMany","args":{"select":{"id":true,"_count":{"select":{"posts":true}},"posts":{"select":{"id":true},"orderBy":{"views":"desc"},"take":1}},"orderBy":{"id":"asc"}}})",
       R"({"data":[{"_count":{"posts":2},"id":1,"posts":[{"author_id":1,"id":2}]},{"_count":{"posts":1},"id":2,"posts":[{"author_id":2,"id":3}]},{"_count":{"posts":0},"id":3,"posts":[]}]})"},
      {"mutation", R"({"model":"User","action":"create","args":{"data":{"email":"dan@x.io","posts":{"create":[{"title":"d1","comments":{"create":{"body":"hi"}}}]}},"include":{"posts":{"include":{"comments":true}}}}})",
       R"({"data":{"email":"dan@x.io","id":4,"name":null,"posts":[{"author_id":4,"comments":[{"body":"hi","id":2,"post_id":4}],"id":4,"title":"d1","views":0}],"role":"USER"}})"},
      {"mutation", R"({"model":"User","action":"create","args":{"data":{"email":"eve@x.io","posts":{"create":{"title":"e1"},"connect":{"id":99}}}}})", "",
       errorMessage("connect: no record of model 'Post' matches the where of relation 'posts'",
                    R"({"kind":"RecordNotFound","model":"Post"})")},
      {"query", R"({"model":"User","action":"count"})", R"({"data":4})"},
      {"query", R"({"model":"Post","action":"count"})", R"({"data":4})"},
  });
}

// Schemas that cannot be parsed, that parse but are refused by PostgreSQL, and that hold nothing.
// There is no Push at the start, because the table count below relies on the schema having no
// tables yet.
TEST_F(QueryE2E, PushErrors) {
  // A model without a name or a closing brace, so the push fails while reading the schema and no
  // SQL is needed to refuse it.
  std::string bad = dir_.WriteFile("bad.kestrum", "model {");
  // Valid to the parser but not to the database: B refers to A by name, which is neither @id nor
  // unique, and PostgreSQL accepts a foreign key only to columns with a unique constraint.
  std::string forward = dir_.WriteFile("forward.kestrum", R"(datasource db {
  provider = "postgresql"
  url      = env("DATABASE_URL")
}
model A {
  id   Int    @id
  name String
  bs   B[]
}
model B {
  id    Int    @id
  aName String
  a     A      @relation(fields: [aName], references: [name])
}
)");
  // An empty file is a valid schema with no models, unlike a missing one, so pushing it succeeds
  // with counts of 0.
  std::string empty = dir_.WriteFile("empty.kestrum", "");
  // The count of 1 shows how far the failed push got: table A was created before B was refused,
  // and it stays. The unparsable schema comes first and adds no table, or the count would differ.
  // The query is written with the delimiter j because it contains the characters )" after
  // current_schema, which would end a plain raw string too early.
  Run({
      {"db.push", R"({"schemaPath":")" + bad + R"("})", "", ""},
      {"db.push", R"({"schemaPath":")" + forward + R"("})", "",
       errorMessage("db push error: error creating table for model 'B': ERROR: there is no unique "
                    "constraint matching given keys for referenced table \"a\" (SQLSTATE 42830)",
                    R"({"kind":"Database","sqlstate":"42830"})")},
      {"db.queryRaw", R"j({"query":"SELECT count(*) AS n FROM information_schema.tables WHERE table_schema = current_schema()"})j",
       R"([{"n":1}])"},
      {"db.push", R"({"schemaPath":")" + empty + R"("})",
       R"({"message":"Successfully pushed 0 models and 0 enums","success":true})"},
  });
  // Sends the unparsable schema once more, outside Run, since just the beginning of the error is
  // to be compared; the step above gives no text for it.
  auto got = proc_->Call(R"({"jsonrpc":"2.0","id":99,"method":"db.push","params":{"schemaPath":")" + bad + R"("}})");
  // The checks below dereference the answer, so a missing one must end the test.
  ASSERT_TRUE(got.has_value());
  // rfind with position 0 can match at the very start and nowhere else, so this is a test for the
  // prefix. The parser's own wording after it is left open and can change without breaking the
  // test.
  EXPECT_EQ(got->rfind(R"j({"jsonrpc":"2.0","id":99,"error":{"code":-32603,"message":"schema parse error: )j", 0), 0u)
      << *got;
}

// Relation filters, number updates and distinct through the binary; 32
// increments of one row in flight at once all count.
TEST_F(QueryE2E, RelationFiltersNumberUpdatesAndDistinct) {
  // These view counts are the base for the totals at the end of the test.
  Seed();  // ann: a1 (5 views), a2 (7); bob: b1 (9); cat: none
  // Ann qualifies through a2 and Bob through b1, while "none" with an empty filter counts users
  // who have no posts at all, which is cat. Distinct keeps the first row per author in the
  // requested order: b1 (9), then a2 (7), and a1 is dropped; authorId need not be selected for
  // that. The increment by 10 reaches Bob's post through its author and makes it 19. The refused
  // divide must leave post 1 at 5, the value the increments below start from.
  Run({
      {"query", R"({"model":"User","action":"findMany","args":{"where":{"posts":{"some":{"views":{"gt":6}}}},"orderBy":{"id":"asc"},"select":{"id":true}}})",
       R"({"data":[{"id":1},{"id":2}]})"},
      {"query", R"({"model":"User","action":"count","args":{"where":{"posts":{"none":{}}}}})", R"({"data":1})"},
      {"query", R"({"model":"Post","action":"findMany","args":{"distinct":"authorId","orderBy":{"views":"desc"},"select":{"title":true}}})",
       R"({"data":[{"title":"b1"},{"title":"a2"}]})"},
      {"mutation", R"({"model":"Post","action":"updateMany","args":{"where":{"author":{"email":"bob@x.io"}},"data":{"views":{"increment":10}}}})",
       R"({"data":{"count":1}})"},
      {"mutation", R"({"model":"Post","action":"update","args":{"where":{"id":1},"data":{"views":{"divide":"x"}}}})", "",
       errorMessage("field 'views' of model 'Post': 'divide' needs a whole number",
                    R"({"kind":"InvalidArgument","path":["data","views","divide"]})")},
  });
  // The number of increments sent, of answers read, and of views added to post 1 in the final
  // check; changing it means changing the expected 37 too.
  constexpr int kRequests = 32;
  // Sends the whole batch before reading any answer. Reading inside this loop would make the
  // updates run one after another, and a lost update could not show.
  for (int i = 0; i < kRequests; ++i) {
    // Each request has its own id, from 1000 to 1031. The increment is sent as an operation and
    // not as a computed value, so the engine has to apply it to whatever the row holds at that
    // moment.
    ASSERT_TRUE(proc_->Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(1000 + i) +
                            R"(,"method":"mutation","params":{"model":"Post","action":"update","args":{"where":{"id":1},"data":{"views":{"increment":1}},"select":{"id":true}}}})"));
  }
  // Reads exactly one line per request, so no answer is left over to be mistaken for the reply to
  // the query that follows.
  for (int i = 0; i < kRequests; ++i) {
    // The line may belong to any of the requests: answers to overlapping requests need not come in
    // the order of sending.
    auto line = proc_->ReadLine();
    // With no line there is nothing to check or dereference; the engine's error output is added to
    // the failure because it may say why the answer is missing.
    ASSERT_TRUE(line.has_value()) << proc_->Stderr();
    // Looks for the result part alone and not the whole line, as the request id in it is not known
    // in advance.
    EXPECT_NE(line->find(R"("result":{"data":{"id":1}})"), std::string::npos) << *line;
  }
  // Post 1 has 5 + 32 = 37 views; if two updates had read the same old value, the total would be
  // lower. Post 2 was not touched and keeps 7, and post 3 has 9 + 10 = 19 from the earlier
  // updateMany. This must run after the last answer is read, when the increments are done.
  Run({{"query", R"({"model":"Post","action":"findMany","args":{"orderBy":{"id":"asc"},"select":{"views":true}}})",
        R"({"data":[{"views":37},{"views":7},{"views":19}]})"}});
}

}  // namespace
}  // namespace kestrum::e2e
