// Batches against the test database: answers in order and exactly as each
// action answers alone, one round trip for operations of one statement,
// the undoing of the whole batch on any failure (with the failing
// operation's index), its time limit, batches within an interactive
// transaction, and retries of conflicting serializable batches.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/metrics.h"
#include "connector/pg_session.h"
#include "query/engine/retry.h"
#include "engine_fixture.h"

namespace kestrum::engine::testing {
namespace {

using Op = QueryEngine::BatchOperation;

// Leaves kind at its default, which must therefore stand for a model action. The strings are
// copied, so the operation does not depend on the caller's views.
Op Action(std::string_view model, std::string_view action, std::string_view args = "{}") {
  Op op;
  op.model = std::string(model);
  op.action = std::string(action);
  op.args = Obj(args);
  return op;
}

// The arguments are given as the text of a JSON array and become the statement's $1, $2 and so on.
// Text that parses to something other than an array leaves rawArgs empty without an error.
Op Raw(Op::Kind kind, std::string_view sql, std::string_view args = "[]") {
  Op op;
  op.kind = kind;
  op.sql = std::string(sql);
  bj::value parsed = Val(args);
  if (const bj::array* a = parsed.if_array()) op.rawArgs.assign(a->begin(), a->end());
  return op;
}

// Each test starts from the seeded blog: three users, four posts with views 10, 20, 30 and 40, and
// three comments. The expected numbers below are worked out from those rows, so a change to the
// seed changes them too.
class BatchTest : public SeededBlogTest {
 protected:
  // Turns the engine's status and output argument into one result, so a test can check either the
  // answer text or the error. Setting txID in the options runs the batch inside that interactive
  // transaction.
  Result<std::string> Batch(const std::vector<Op>& ops, QueryEngine::BatchOptions o = {}) {
    std::string out;
    Status st = eng_->RunBatch(ctx_, ops, o, out);
    if (!st) return std::move(st).error();
    return out;
  }
  // The round trips `fn` cost on the engine's connections.
  template <class Fn>
  uint64_t RoundTrips(Fn&& fn) {
    // The counter belongs to the session class, not to one connection, so the difference takes in
    // whatever other sessions do meanwhile. Keep unrelated queries out of fn and don't use this
    // while other threads are working.
    const uint64_t before = connector::PgSession::RoundTrips();
    fn();
    return connector::PgSession::RoundTrips() - before;
  }
  // Gives -1 when the error has no details or no index, a value no operation has, so a missing
  // index fails the comparison instead of dereferencing nothing.
  static int64_t Index(const Error& e) {
    return e.details() != nullptr && e.details()->index ? *e.details()->index : -1;
  }
};

TEST_F(BatchTest, AnswersEachOperationAsItsOwnMethodInOrder) {
  // Later operations see the earlier ones: the updateMany raises posts 1 and 2 to 11 and 21 and
  // the findMany reads those values, while the raw query finds the user created first. The empty
  // createMany needs no statement but must still hold its place in the answer.
  const std::vector<Op> ops = {
      Action("User", "create", R"({"data":{"email":"dan@x.io"},"select":{"email":true}})"),
      Action("Post", "updateMany", R"({"where":{"authorId":1},"data":{"views":{"increment":1}}})"),
      Action("Post", "findMany", R"({"where":{"authorId":1},"select":{"views":true},"orderBy":{"id":"asc"}})"),
      Action("User", "count"),
      Raw(Op::Kind::kQueryRaw, R"(SELECT count(*)::int AS n FROM "user" WHERE email = $1)", R"(["dan@x.io"])"),
      Raw(Op::Kind::kExecuteRaw, R"(UPDATE "post" SET views = views + $1 WHERE id = 4)", "[100]"),
      Action("User", "createMany", R"({"data":[]})"),
  };
  auto got = Batch(ops);
  ASSERT_TRUE(got) << got.error().message();
  // Model actions are wrapped in a data object; a raw query answers its bare array of rows and a
  // raw execute its bare count.
  EXPECT_EQ(*got,
            R"([{"data":{"email":"dan@x.io"}},{"data":{"count":2}},{"data":[{"views":11},{"views":21}]},)"
            R"({"data":4},[{"n":1}],{"count":1},{"data":{"count":0}}])");
  // Read after the batch, so this shows the changes were committed: post 4 went from 40 to 140 by
  // the raw update.
  EXPECT_EQ(Rows(R"(SELECT views FROM "post" ORDER BY id)"),
            R"([{"views":11},{"views":21},{"views":30},{"views":140}])");
}

TEST_F(BatchTest, OperationsOfOneStatementCostOneRoundTrip) {
  // The second operation uses author 4, the id the first one is about to receive after the three
  // seeded users. It works because the server runs pipelined statements in order. The sum is 11 +
  // 21 + 30 + 40 = 102, as the new post adds no views.
  const std::vector<Op> ops = {
      Action("User", "create", R"({"data":{"email":"dan@x.io"},"select":{"id":true}})"),
      Action("Post", "create", R"({"data":{"title":"d1","authorId":4},"select":{"title":true}})"),
      Action("Post", "updateMany", R"({"where":{"authorId":1},"data":{"views":{"increment":1}}})"),
      Action("Comment", "deleteMany", R"({"where":{"postId":3}})"),
      Action("User", "upsert", R"({"where":{"email":"ann@x.io"},"create":{"email":"ann@x.io"},"update":{"name":"Annie"},"select":{"name":true}})"),
      Action("Post", "aggregate", R"({"_sum":{"views":true}})"),
  };
  std::string got;
  // A failed ASSERT leaves the lambda but not the test. The answer text is then still empty, and
  // the comparison below fails as well.
  EXPECT_EQ(RoundTrips([&] {
              auto r = Batch(ops);
              ASSERT_TRUE(r) << r.error().message();
              got = *r;
            }),
            1u)
      << "BEGIN, the statements and COMMIT in one pipeline";
  EXPECT_EQ(got, R"([{"data":{"id":4}},{"data":{"title":"d1"}},{"data":{"count":2}},{"data":{"count":1}},)"
                 R"({"data":{"name":"Annie"}},{"data":{"_sum_views":102}}])");
  // Within an interactive transaction: the savepoint and the statements in
  // one round trip, its release in a second.
  auto id = eng_->BeginTransaction(ctx_, "", 0);
  ASSERT_TRUE(id);
  QueryEngine::BatchOptions o;
  o.txID = *id;
  // The count of 5 is the three seeded users, the one committed by the first batch and the one
  // created here, which the transaction sees before it is committed.
  EXPECT_EQ(RoundTrips([&] {
              auto r = Batch({Action("User", "create", R"({"data":{"email":"t1@x.io"},"select":{"id":true}})"),
                              Action("User", "count")},
                             o);
              ASSERT_TRUE(r) << r.error().message();
              // (the upsert above took id 5 from the sequence)
              EXPECT_EQ(*r, R"([{"data":{"id":6}},{"data":5}])");
            }),
            2u);
  ASSERT_TRUE(eng_->RollbackTransaction(*id));
}

// update, delete and the *OrThrow reads fail when they find no row; they
// are sent with a guard that then fails them on the server, so the COMMIT
// goes in the same pipeline and runs only when they found their rows.
TEST_F(BatchTest, OperationsThatNeedTheirRowStayInTheOneRoundTrip) {
  // Each operation finds its row: post 1 goes from 10 to 7 views, and that 7 is part of the state
  // the failing batches below must leave alone.
  const std::vector<Op> ops = {
      Action("Post", "update", R"({"where":{"id":1},"data":{"views":{"decrement":3}},"select":{"views":true}})"),
      Action("Comment", "delete", R"({"where":{"id":3},"select":{"body":true}})"),
      Action("User", "findUniqueOrThrow", R"({"where":{"id":2},"select":{"name":true}})"),
      Action("User", "findFirstOrThrow", R"({"where":{"name":"Ann"},"select":{"email":true}})"),
  };
  std::string got;
  EXPECT_EQ(RoundTrips([&] {
              auto r = Batch(ops);
              ASSERT_TRUE(r) << r.error().message();
              got = *r;
            }),
            1u);
  EXPECT_EQ(got, R"([{"data":{"views":7}},{"data":{"body":"c3"}},{"data":{"name":"Bob"}},)"
                 R"({"data":{"email":"ann@x.io"}}])");

  struct Case {
    const char* name;
    Op missing;
    std::string_view message;
  };
  // The messages are those the actions give when run alone, so a guard that fails on the server
  // must be turned back into them and not surface as a database error.
  const std::vector<Case> cases = {
      {"update", Action("Post", "update", R"({"where":{"id":99},"data":{"views":1}})"),
       "record not found for update in model 'Post'"},
      {"delete", Action("Post", "delete", R"({"where":{"id":99}})"),
       "record not found for delete in model 'Post'"},
      {"findUniqueOrThrow", Action("User", "findUniqueOrThrow", R"({"where":{"id":99}})"),
       "record not found in model 'User'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The missing row sits in the middle on purpose. The updateMany before it has already set all
    // views to 0 and must be undone, and the delete of user 3 after it must not take effect. The
    // next case starts from the same rows, so a leftover would show there too.
    auto r = Batch({Action("Post", "updateMany", R"({"data":{"views":0}})"), c.missing,
                    Action("User", "deleteMany", R"({"where":{"id":3}})")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().kind(), ErrorKind::kRecordNotFound);
    EXPECT_EQ(Index(r.error()), 1);
    EXPECT_EQ(Rows(R"(SELECT views FROM "post" ORDER BY id)"),
              R"([{"views":7},{"views":20},{"views":30},{"views":40}])");
    EXPECT_EQ(Rows(R"(SELECT count(*)::int AS n FROM "user")"), R"([{"n":3}])");
  }
}

TEST_F(BatchTest, OperationsOfSeveralStatementsRunInTurnBetweenTheOthers) {
  // The batch mixes operations that fit one statement with some that need several. User 3 has no
  // seeded posts, so the one listed must come from operation 0, and the last count finds that post
  // and the nested one.
  const std::vector<Op> ops = {
      Action("Post", "create", R"({"data":{"title":"new","authorId":3},"select":{"title":true}})"),
      // Relations to load: several statements, seeing the post above.
      Action("User", "findUnique", R"({"where":{"id":3},"select":{"email":true,"posts":{"select":{"title":true}}}})"),
      // A nested write.
      Action("User", "create", R"({"data":{"email":"eve@x.io","posts":{"create":[{"title":"e1"}]}},"select":{"email":true}})"),
      Action("Post", "count", R"({"where":{"title":{"in":["new","e1"]}}})"),
  };
  auto r = Batch(ops);
  ASSERT_TRUE(r) << r.error().message();
  // The loaded post carries author_id although title alone was selected: it is the key that ties
  // the post to its user. The single action below answers in the same way.
  EXPECT_EQ(*r, R"([{"data":{"title":"new"}},{"data":{"email":"cat@x.io","posts":[{"author_id":3,"title":"new"}]}},)"
                R"({"data":{"email":"eve@x.io"}},{"data":2}])");
  EXPECT_EQ(Ok("User", "findUnique", R"({"where":{"id":3},"select":{"email":true,"posts":{"select":{"title":true}}}})"),
            R"({"email":"cat@x.io","posts":[{"author_id":3,"title":"new"}]})")
      << "as the action answers alone";
}

TEST_F(BatchTest, AnyFailureUndoesTheWholeBatchAndNamesTheOperation) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    int64_t index;
    std::string_view kindOrState;  // sqlstate, or "" for RecordNotFound
  };
  // In each case two operations succeed before the one at index 2 fails, so there is work to undo.
  // The first case also has an operation after the failure. In the third, the nested write takes
  // several statements, and the raw insert then breaks the foreign key with a post that does not
  // exist.
  const std::vector<Case> cases = {
      {"unique violation in the pipeline",
       {Action("User", "create", R"({"data":{"email":"x1@x.io"}})"),
        Action("Post", "deleteMany", R"({"where":{"id":4}})"),
        Action("User", "create", R"({"data":{"email":"ann@x.io"}})"),
        Action("User", "create", R"({"data":{"email":"x2@x.io"}})")},
       2, "23505"},
      {"no record to update",
       {Action("User", "create", R"({"data":{"email":"x1@x.io"}})"),
        Action("Post", "deleteMany", R"({"where":{"id":4}})"),
        Action("Post", "update", R"({"where":{"id":99},"data":{"views":1}})")},
       2, ""},
      {"a failure after an operation run in turn",
       {Action("User", "create", R"({"data":{"email":"x1@x.io","posts":{"create":[{"title":"t"}]}}})"),
        Action("Post", "deleteMany", R"({"where":{"id":4}})"),
        Raw(Op::Kind::kExecuteRaw, R"(INSERT INTO "comment" (body, post_id) VALUES ($1, 999))", R"(["dangling"])")},
       2, "23503"},
  };
  // The cases share one database and each begins by creating the same user. If a failed batch left
  // that row behind, the next case would fail at index 0 with a duplicate instead of at index 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Batch(c.ops);
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(Index(r.error()), c.index) << r.error().message();
    // An empty string marks the case where no row was found, which is told by the error's kind;
    // the others are told by the SQLSTATE of the database.
    if (c.kindOrState.empty()) {
      EXPECT_EQ(r.error().kind(), ErrorKind::kRecordNotFound) << r.error().message();
    } else {
      EXPECT_EQ(r.error().sqlstate(), c.kindOrState) << r.error().message();
    }
    EXPECT_EQ(Rows(R"(SELECT count(*)::int AS n FROM "user")"), R"([{"n":3}])");
    EXPECT_EQ(Rows(R"(SELECT count(*)::int AS n FROM "post")"), R"([{"n":4}])");
  }
  // A failure path that kept its connection would leave this above 0 and could in time drain the
  // pool.
  EXPECT_EQ(conn_->GetPoolStats().inUse, 0) << "every connection given back";
}

TEST_F(BatchTest, ARefusedArgumentRunsNothing) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
  };
  // The first operation is valid and the second is refused, so 0 round trips means that the
  // arguments of all operations are checked before anything is sent. The jsonb cast does not help
  // the raw query, since an object cannot be carried as a parameter at all.
  const std::vector<Case> cases = {
      {"an action's argument",
       {Action("User", "create", R"({"data":{"email":"x1@x.io"}})"),
        Action("User", "findMany", R"({"where":{"nope":1}})")}},
      {"a raw argument no parameter can carry",
       {Action("User", "create", R"({"data":{"email":"x1@x.io"}})"),
        Raw(Op::Kind::kQueryRaw, "SELECT $1::jsonb AS j", R"([{"a":1}])")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t trips = RoundTrips([&] {
      auto r = Batch(c.ops);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidArgument) << r.error().message();
      EXPECT_EQ(Index(r.error()), 1) << r.error().message();
    });
    EXPECT_EQ(trips, 0u);
  }
}

TEST_F(BatchTest, PastItsTimeLimitTheBatchWritesNothing) {
  // The insert is done by the time the sleep starts, so the limit strikes a transaction that
  // already holds a write. The sleep lasts 5 seconds against a limit of 200 ms.
  const std::vector<Op> ops = {
      Action("User", "create", R"({"data":{"email":"x1@x.io"}})"),
      Raw(Op::Kind::kQueryRaw, "SELECT pg_sleep($1::float8)", "[5]"),
  };
  QueryEngine::BatchOptions o;
  o.timeoutMs = 200;
  const auto start = std::chrono::steady_clock::now();
  auto r = Batch(ops, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout) << r.error().message();
  EXPECT_EQ(r.error().message(), "batch timed out after 200 ms");
  // Less than 3 seconds proves that the sleep was cut short and not waited out, with room for a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(Rows(R"(SELECT count(*)::int AS n FROM "user")"), R"([{"n":3}])");
}

TEST_F(BatchTest, WithinAnInteractiveTransactionAFailureRollsBackToItsSavepoint) {
  auto id = eng_->BeginTransaction(ctx_, "", 0);
  ASSERT_TRUE(id);
  std::string out;
  // This row is written before the batch and so lies outside the batch's savepoint; it must
  // survive the batch's failure.
  ASSERT_TRUE(eng_->ExecuteInTransactionJson(ctx_, *id, "User", "create",
                                             Obj(R"({"data":{"email":"in@x.io"}})"), out));
  QueryEngine::BatchOptions o;
  o.txID = *id;
  // The second create repeats the address of the uncommitted row above, which its own transaction
  // can see. The first create succeeds and must be undone with it.
  auto failed = Batch({Action("User", "create", R"({"data":{"email":"b1@x.io"}})"),
                       Action("User", "create", R"({"data":{"email":"in@x.io"}})")},
                      o);
  ASSERT_FALSE(failed);
  EXPECT_EQ(Index(failed.error()), 1);
  EXPECT_EQ(failed.error().sqlstate(), "23505");
  // PostgreSQL refuses further statements in a failed transaction until it is rolled back to a
  // savepoint, so this success proves that rollback. The count of 5 is three seeded users, the row
  // from before the batches and the new one; the failed batch added none.
  auto ok = Batch({Action("User", "create", R"({"data":{"email":"b2@x.io"},"select":{"email":true}})"),
                   Action("User", "count")},
                  o);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, R"([{"data":{"email":"b2@x.io"}},{"data":5}])");
  // This reads outside the transaction, where its rows stay invisible until the commit.
  EXPECT_EQ(Rows(R"(SELECT count(*)::int AS n FROM "user")"), R"([{"n":3}])")
      << "nothing committed before the transaction";
  ASSERT_TRUE(eng_->CommitTransaction(*id));
  EXPECT_EQ(Rows(R"(SELECT email FROM "user" WHERE id > 3 ORDER BY email)"),
            R"([{"email":"b2@x.io"},{"email":"in@x.io"}])");
  // Once committed, the id is unknown. The batch must then fail and not quietly run in a
  // transaction of its own.
  auto gone = Batch({Action("User", "count")}, o);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::kTransactionNotFound);
}

// Many serializable batches increment the same counters at once, so that
// they conflict on purpose: each is retried in a new transaction until it
// gets through, and the counters end exactly where serial execution puts
// them.
TEST_F(BatchTest, ConflictingSerializableBatchesAllSucceedWithTheSerialResult) {
  // Enough tries for every batch to get through eventually; the engine
  // reads the setting when it is made.
  ::setenv(kRetryAttemptsEnv, "50", 1);
  // The engine is made here, while the variable is set, and the variable is removed before any
  // thread starts, since changing the environment is not safe while other threads read it. The
  // seeded rows are still in place: the sums below start from 10 and 20 without a new seed.
  Load(kBlogSchema, false);
  ::unsetenv(kRetryAttemptsEnv);
  constexpr int kThreads = 8;
  constexpr int kBatchesEach = 6;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it. The rest is captured by
    // reference, which holds because all threads are joined before those variables go out of
    // scope.
    threads.emplace_back([&, t] {
      for (int b = 0; b < kBatchesEach; ++b) {
        // Reading both posts and then writing them is what makes concurrent batches conflict. Each
        // batch updates post 1 before post 2, so the threads take the row locks in one order and
        // don't deadlock on them.
        std::vector<Op> ops = {
            Action("Post", "findMany", R"({"where":{"id":{"in":[1,2]}},"select":{"views":true}})"),
            Action("Post", "updateMany", R"({"where":{"id":1},"data":{"views":{"increment":1}}})"),
            Action("Post", "updateMany", R"({"where":{"id":2},"data":{"views":{"increment":2}}})"),
            Action("Comment", "create", R"({"data":{"body":")" + std::to_string(t) + "-" +
                                            std::to_string(b) + R"(","postId":3}})"),
        };
        QueryEngine::BatchOptions o;
        o.isolationLevel = "Serializable";
        std::string out;
        Status st = eng_->RunBatch(ctx_, ops, o, out);
        // A failure is recorded without ending the thread, so the remaining batches still run and
        // add to the contention.
        if (!st) {
          ADD_FAILURE() << st.error().message();
          ++failed;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  constexpr int kAll = kThreads * kBatchesEach;
  // Eight threads with six batches each make 48, so the views must be 10 + 48 = 58 and 20 + 96 =
  // 116. A lost update would end lower, and a retry that kept the work of its failed try would end
  // higher.
  EXPECT_EQ(Rows(R"(SELECT views FROM "post" WHERE id IN (1, 2) ORDER BY id)"),
            R"([{"views":)" + std::to_string(10 + kAll) + R"(},{"views":)" +
                std::to_string(20 + 2 * kAll) + "}]");
  // Post 3 has one seeded comment, so 49 are expected: one insert for each batch, however often it
  // was retried.
  EXPECT_EQ(Rows(R"(SELECT count(*)::int AS n FROM "comment" WHERE post_id = 3)"),
            R"([{"n":)" + std::to_string(1 + kAll) + "}]");
}

// Outside transactions too, on sessions whose transactions are all
// serializable: single statements, upserts, createMany and nested writes
// that conflict run again until they get through.
TEST_F(BatchTest, ConflictingOperationsOutsideTransactionsAreRunAgain) {
  // Both settings travel in the connection's options parameter, which is why the space and the
  // equals sign are percent-encoded. The search path keeps the new sessions on this test's own
  // tables, and the second setting makes each of their transactions serializable, single
  // statements included.
  const std::string url = kestrum::testing::WithParam(
      kestrum::testing::DatabaseUrl(),
      kestrum::testing::SearchPathOption(ns_) + "%20-cdefault_transaction_isolation%3Dserializable");
  auto serial = connector::NewPostgresConnector(url, {});
  ASSERT_TRUE(serial->Connect(ctx_));
  ::setenv(kRetryAttemptsEnv, "50", 1);
  // A second engine is needed because the fixture's runs on sessions without that default. It has
  // to be made between setenv and unsetenv to pick up the higher number of attempts.
  auto eng = NewQueryEngine(*serial, *schema_);
  ::unsetenv(kRetryAttemptsEnv);
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        // Post 2 exists, so the upsert takes its update branch. In one round post 1 gains 2 views,
        // from the update and the updateMany, while posts 2 and 3 gain 1 each.
        const std::vector<std::pair<std::string_view, std::string>> calls = {
            {"update", R"({"where":{"id":1},"data":{"views":{"increment":1}},"select":{"views":true}})"},
            {"upsert", R"({"where":{"id":2},"create":{"id":2,"title":"x"},"update":{"views":{"increment":1}}})"},
            {"updateMany", R"({"where":{"id":{"in":[1,3]}},"data":{"views":{"increment":1}}})"},
        };
        for (const auto& [action, args] : calls) {
          std::string out;
          Status st = eng->ExecuteJson(ctx_, "Post", action, Obj(args), out);
          if (!st) {
            ADD_FAILURE() << action << ": " << st.error().message();
            ++failed;
          }
        }
        std::string out;
        // Updating user 3 and adding a post takes several statements, which must be undone and run
        // again together. The tag makes each title unique, and the leading n sets these posts
        // apart from the seeded ones for the count below.
        Status nested = eng->ExecuteJson(
            ctx_, "User", "update",
            Obj(R"({"where":{"id":3},"data":{"name":"c)" + tag + R"(","posts":{"create":[{"title":"n)" + tag +
                R"("}]}},"select":{"id":true}})"),
            out);
        if (!nested) {
          ADD_FAILURE() << "nested: " << nested.error().message();
          ++failed;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  constexpr int kAll = kThreads * kEach;
  // Forty rounds give 10 + 80 = 90, 20 + 40 = 60 and 30 + 40 = 70. There must also be 40 nested
  // posts, since a retry that kept the first try's insert would leave more.
  EXPECT_EQ(Rows(R"(SELECT views FROM "post" WHERE id IN (1, 2, 3) ORDER BY id)"),
            R"([{"views":)" + std::to_string(10 + 2 * kAll) + R"(},{"views":)" +
                std::to_string(20 + kAll) + R"(},{"views":)" + std::to_string(30 + kAll) + "}]");
  EXPECT_EQ(Rows(R"(SELECT count(*)::int AS n FROM "post" WHERE title LIKE 'n%')"),
            R"([{"n":)" + std::to_string(kAll) + "}]");
  // The engine was made on this connector, so it is destroyed before the connector is
  // disconnected.
  eng.reset();
  (void)serial->Disconnect(ctx_);
}

// A batch whose snapshot a concurrent update overtakes: with retries its
// second try gets through; with one attempt the conflict is the answer.
// Within an interactive transaction the same conflict is never retried.
TEST_F(BatchTest, AConflictIsRetriedUnlessRetriesAreOff) {
  struct Case {
    const char* attempts;
    bool ok;
  };
  for (const Case& c : {Case{"3", true}, Case{"1", false}}) {
    SCOPED_TRACE(c.attempts);
    ::setenv(kRetryAttemptsEnv, c.attempts, 1);
    Load(kBlogSchema, false);
    ::unsetenv(kRetryAttemptsEnv);
    // The first case leaves post 1 at 11 views, so the value is set back to give both cases the
    // same start.
    Sql(R"(UPDATE "post" SET views = 0 WHERE id = 1)");
    std::thread other([&] {
      // The delay lets the batch take its snapshot first, and the write must then commit before
      // the batch's 400 ms sleep is over. Outside that window there would be no conflict to
      // observe.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::string out;
      Status st = eng_->ExecuteJson(ctx_, "Post", "updateMany",
                                    Obj(R"({"where":{"id":1},"data":{"views":{"increment":10}}})"), out);
      EXPECT_TRUE(st) << st.error().message();
    });
    QueryEngine::BatchOptions o;
    o.isolationLevel = "RepeatableRead";
    const uint64_t retriesBefore = metrics::Global().retries.Get();
    // Under repeatable read the first statement fixes the snapshot, which is what the count is
    // for. The sleep holds the transaction open while the other thread commits, and the update
    // then meets a row changed since the snapshot, which the server refuses with 40001.
    auto r = Batch({Action("Post", "count"),
                    Raw(Op::Kind::kQueryRaw, "SELECT pg_sleep($1::float8)::text AS slept", "[0.4]"),
                    Action("Post", "updateMany", R"({"where":{"id":1},"data":{"views":{"increment":1}}})")},
                   o);
    // Joined before the assertions because a fatal one returns from the test, and destroying a
    // thread that is still joinable ends the process. It also makes sure that the other update is
    // done before the rows are read.
    other.join();
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      // The second try takes a new snapshot that includes the other thread's 10, so the result is
      // 0 + 10 + 1 = 11.
      EXPECT_EQ(Rows(R"(SELECT views FROM "post" WHERE id = 1)"), R"([{"views":11}])");
      // The second try is counted for the metrics.
      EXPECT_EQ(metrics::Global().retries.Get() - retriesBefore, 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().sqlstate(), "40001") << r.error().message();
      // The conflict is reported for the updateMany, the operation that met the changed row, and
      // not for the batch as a whole. The attempts field stays unset because nothing was run
      // again.
      EXPECT_EQ(Index(r.error()), 2);
      EXPECT_TRUE(r.error().details() != nullptr && !r.error().details()->attempts);
      // The other thread's 10 stands alone, as the batch's own increment was rolled back.
      EXPECT_EQ(Rows(R"(SELECT views FROM "post" WHERE id = 1)"), R"([{"views":10}])");
      EXPECT_EQ(metrics::Global().retries.Get(), retriesBefore);
    }
  }
}

// A connection that dies while COMMIT runs (here the server ends its own
// session from a trigger deferred to the commit) leaves the outcome
// unknown: CommitOutcomeUnknown, never run again, for a batch's pipelined
// COMMIT, a nested write's and an interactive transaction's.
TEST_F(BatchTest, ACommitWhoseConnectionDiesHasAnUnknownOutcome) {
  Sql(R"(CREATE FUNCTION kill_at_commit() RETURNS trigger LANGUAGE plpgsql AS $$
         BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NULL; END $$)");
  // Being deferred, the trigger does not fire at the insert, which succeeds, but during COMMIT.
  // That puts the loss of the connection at the one point where the client cannot tell whether the
  // commit took effect.
  Sql(R"(CREATE CONSTRAINT TRIGGER kill_at_commit AFTER INSERT ON "comment"
         DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION kill_at_commit())");
  // An unset attempts field is the sign that the work was not run again: repeating it could write
  // the rows twice if the commit had gone through. A fatal assertion here leaves the lambda alone,
  // so the later cases are still checked.
  auto expectUnknown = [&](const Status& st, const char* what) {
    ASSERT_FALSE(st) << what;
    EXPECT_EQ(st.error().kind(), ErrorKind::kCommitOutcomeUnknown) << what << ": " << st.error().message();
    EXPECT_TRUE(st.error().details() == nullptr || !st.error().details()->attempts) << what;
  };
  {
    std::string out;
    expectUnknown(eng_->RunBatch(ctx_, {Action("Comment", "create", R"({"data":{"body":"b","postId":1}})")},
                                 {}, out),
                  "batch");
  }
  {
    std::string out;
    // The post and its comment need several statements, so the engine commits a transaction of its
    // own here, and the nested comment is what sets off the trigger.
    expectUnknown(eng_->ExecuteJson(ctx_, "Post", "create",
                                    Obj(R"({"data":{"title":"n","comments":{"create":[{"body":"n"}]}}})"),
                                    out),
                  "nested write");
  }
  {
    auto id = eng_->BeginTransaction(ctx_, "", 0);
    ASSERT_TRUE(id);
    std::string out;
    // The insert itself must succeed, so that the error below can come from CommitTransaction and
    // nowhere else.
    ASSERT_TRUE(eng_->ExecuteInTransactionJson(ctx_, *id, "Comment", "create",
                                               Obj(R"({"data":{"body":"t","postId":1}})"), out));
    expectUnknown(eng_->CommitTransaction(*id), "interactive");
  }
  EXPECT_EQ(Rows(R"(SELECT count(*)::int AS n FROM "comment")"), R"([{"n":3}])")
      << "the server ended each session before its commit was done";
}

}  // namespace
}  // namespace kestrum::engine::testing
