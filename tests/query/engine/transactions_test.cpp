// Interactive transactions against the test database: what a transaction
// sees and shows, its isolation level, every way it ends (commit, rollback,
// expiry, cancellation of its context, the engine's end), the action table
// within it, and requests racing on one transaction.
#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tx_fixture.h"

namespace kestrum::engine::testing {
namespace {

// Drives interactive transactions by id: a test begins one or more, sends JSON requests under the
// id it got back, and compares the replies, as text, with expected JSON or messages. The same
// reads sent without an id run outside the transaction and show what is committed. An open
// transaction holds one connection, so the number in use against baseInUse_ tells whether it has
// ended, even when no call ended it. After the end its id answers as not found. Tests about timing
// use the models Slow, which sleeps 0.15 s, and Stuck, which runs for 30 s.
TEST_F(TxTest, ChangesAreSeenInsideAndShownOutsideOnlyAfterCommit) {
  std::string id = Begin();
  EXPECT_EQ(InUse(), baseInUse_ + 1) << "an open transaction holds one connection";
  EXPECT_EQ(TxOk(id, "User", "create", R"({"data":{"email":"t@x.io"},"select":{"email":true}})"),
            R"({"email":"t@x.io"})");
  EXPECT_EQ(TxOk(id, "User", "findMany", R"({"select":{"email":true}})"), R"([{"email":"t@x.io"}])");
  // This read runs on another connection, where rows that are not yet committed cannot be seen.
  EXPECT_EQ(Ok("User", "findMany", R"({"select":{"email":true}})"), "[]");
  EXPECT_EQ(Message(eng_->CommitTransaction(id)), "ok");
  // Checked without waiting: the connection must be back by the time CommitTransaction returns.
  EXPECT_EQ(InUse(), baseInUse_);
  EXPECT_EQ(Ok("User", "findMany", R"({"select":{"email":true}})"), R"([{"email":"t@x.io"}])");
}

TEST_F(TxTest, RollbackDiscardsTheChanges) {
  // Seeding comes before Begin, so these rows are committed and a rollback cannot take them away.
  SeedBlog();
  std::string id = Begin();
  // Comments go before posts because they refer to them through postId.
  EXPECT_EQ(TxOk(id, "Comment", "deleteMany"), R"({"count":3})");
  EXPECT_EQ(TxOk(id, "Post", "deleteMany"), R"({"count":4})");
  EXPECT_EQ(TxOk(id, "Post", "count"), "0");
  EXPECT_EQ(Message(eng_->RollbackTransaction(id)), "ok");
  EXPECT_EQ(Ok("Post", "count"), "4");
  EXPECT_EQ(Ok("Comment", "count"), "3");
}

// A refused argument runs nothing, so the transaction stays usable (a
// statement the database refused would have aborted it).
TEST_F(TxTest, RefusedArgumentsLeaveTheTransactionUsable) {
  SeedBlog();
  std::string id = Begin();
  // authorId may match several posts, so it cannot name the one record that update needs. The
  // title CHANGED must not turn up in the final read.
  EXPECT_EQ(TxErr(id, "Post", "update", R"({"where":{"authorId":1},"data":{"title":"CHANGED"}})"),
            "update on model 'Post' needs a unique where: give id");
  EXPECT_EQ(TxErr(id, "Post", "delete", R"({"where":{"title":"a1"}})"),
            "delete on model 'Post' needs a unique where: give id");
  EXPECT_EQ(TxErr(id, "Post", "findMany", R"({"orderBy":{"author":{"_count":"asc"}}})"),
            "orderBy: _count applies to a list of records; relation 'author' of model 'Post' is one record");
  EXPECT_EQ(TxErr(id, "Post", "findMany", R"({"where":{"views":{"gt":"lots"}}})"),
            "invalid value for field 'views' of model 'Post': expected a whole number from -2147483648 to "
            "2147483647 (or its digits as a string), got \"lots\"");
  // A unique where may carry further conditions: id picks the record and views has to match as
  // well.
  EXPECT_EQ(TxOk(id, "Post", "update", R"({"where":{"id":1,"views":10},"data":{"title":"A1"},"select":{"title":true}})"),
            R"({"title":"A1"})");
  // An "ok" here also shows that none of the four refusals reached the database, since a commit
  // after a failed statement reports a rollback instead.
  EXPECT_EQ(Message(eng_->CommitTransaction(id)), "ok");
  EXPECT_EQ(Ok("Post", "findMany", R"({"where":{"authorId":1},"orderBy":{"id":"asc"},"select":{"title":true}})"),
            R"([{"title":"A1"},{"title":"a2"}])");
}

// Names are matched by exact spelling and case. Even "repeatable read", the way the database
// writes the level, is not taken as a name and gives read committed.
TEST_F(TxTest, IsolationLevelNamesAreExact) {
  const struct {
    const char* name;
    const char* level;
  } cases[] = {
      {"Serializable", "serializable"},
      {"RepeatableRead", "repeatable read"},
      {"ReadCommitted", "read committed"},
      {"ReadUncommitted", "read uncommitted"},
      // Anything else is the database's default, without an error.
      {"", "read committed"},
      {"serializable", "read committed"},
      {"SERIALIZABLE", "read committed"},
      {"Snapshot", "read committed"},
      {"repeatable read", "read committed"},
  };
  for (const auto& c : cases) {
    // The level is chosen at the beginning, so every name needs a transaction of its own.
    std::string id = Begin(c.name);
    ASSERT_FALSE(id.empty()) << c.name;
    // The level is read back through the transaction, so a name that was passed over shows up as
    // read committed.
    EXPECT_EQ(TxOk(id, "TxLevel", "findFirst"), R"({"id":1,"level":")" + std::string(c.level) + "\"}")
        << c.name;
    EXPECT_EQ(Message(eng_->RollbackTransaction(id)), "ok");
  }
}

// An id that has ended and one that was never handed out get the same answer, so a caller cannot
// tell from the error which of the two it holds.
TEST_F(TxTest, EndedAndUnknownIdsAreNotFound) {
  std::string committed = Begin();
  EXPECT_EQ(Message(eng_->CommitTransaction(committed)), "ok");
  std::string rolledBack = Begin();
  EXPECT_EQ(Message(eng_->RollbackTransaction(rolledBack)), "ok");
  for (const std::string& id :
       {committed, rolledBack, std::string(""), std::string("not-an-id"),
        std::string("00000000-0000-4000-8000-000000000000")}) {
    // Commit, rollback and a request each look the id up for themselves, so all three are tried.
    EXPECT_EQ(Message(eng_->CommitTransaction(id)), NotFound(id));
    EXPECT_EQ(Message(eng_->RollbackTransaction(id)), NotFound(id));
    EXPECT_EQ(TxErr(id, "User", "findMany"), NotFound(id));
  }
}

// No call ends this transaction: the 150 ms timeout alone has to roll it back, return its
// connection and drop its id.
TEST_F(TxTest, TimeoutRollsBackAndForgets) {
  std::string id = Begin("", 150);
  TxOk(id, "User", "create", R"({"data":{"email":"gone@x.io"}})");
  // Polls for the returned connection instead of sleeping a fixed time, so a slow machine does not
  // fail the test.
  ASSERT_TRUE(eventually([&] { return InUse() == baseInUse_; }));
  EXPECT_EQ(Message(eng_->CommitTransaction(id)), NotFound(id));
  EXPECT_EQ(TxErr(id, "User", "count"), NotFound(id));
  EXPECT_EQ(Ok("User", "count"), "0");
}

// The time allowed counts from the beginning of the transaction, not from its last request.
TEST_F(TxTest, UseDoesNotExtendTheTimeout) {
  std::string id = Begin("", 300);
  auto start = Clock::now();
  // The calls stop at about 250 ms, short of the 300 ms limit, because TxOk expects success and a
  // count sent after expiry would be answered with not found.
  while (Clock::now() - start < 250ms) {
    TxOk(id, "User", "count");
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(eventually([&] { return InUse() == baseInUse_; }, 2s));
  EXPECT_EQ(TxErr(id, "User", "count"), NotFound(id));
}

// Zero and every negative value mean no expiry, down to the smallest int64_t. The largest value is
// a real timeout, but one too long to be reached.
TEST_F(TxTest, ZeroOrNegativeTimeoutNeverExpires) {
  std::string zero = Begin("", 0);
  std::string negative = Begin("", -1);
  std::string minimum = Begin("", std::numeric_limits<int64_t>::min());
  // A positive clock reading added to this value no longer fits in an int64_t, so it tries the
  // arithmetic behind the expiry.
  std::string huge = Begin("", std::numeric_limits<int64_t>::max());
  std::string shortLived = Begin("", 50);
  // Five were begun and the one with 50 ms goes away, which leaves four.
  ASSERT_TRUE(eventually([&] { return InUse() == baseInUse_ + 4; }));
  // Gives a deadline that was wrongly worked out as near or past the time to fire before the four
  // are used.
  std::this_thread::sleep_for(100ms);
  for (const std::string& id : {zero, negative, minimum, huge}) {
    EXPECT_EQ(TxOk(id, "User", "count"), "0");
    EXPECT_EQ(Message(eng_->CommitTransaction(id)), "ok");
  }
  EXPECT_EQ(Message(eng_->CommitTransaction(shortLived)), NotFound(shortLived));
}

// Expiry does not wait for a request to finish: it cancels the statement that is running, and the
// request reports that as its own error.
TEST_F(TxTest, ExpiryCancelsTheRunningStatement) {
  std::string id = Begin("", 200);
  auto start = Clock::now();
  EXPECT_EQ(TxErr(id, "Stuck", "findMany"), "query error: context canceled");
  // The bound is wide on purpose: far above the 200 ms timeout, yet well below the 30 s the
  // statement would take if left alone.
  EXPECT_LT(Clock::now() - start, 10s) << "the 30-second statement was cut short";
  // No polling here, as the rollback is done before the request returns to its caller.
  EXPECT_EQ(InUse(), baseInUse_) << "the request that was inside rolled back on leaving";
  EXPECT_EQ(Message(eng_->CommitTransaction(id)), NotFound(id));
}

// The context given to BeginTransaction governs the whole life of the transaction, not just the
// call that begins it.
TEST_F(TxTest, CancellingTheBeginContextRollsEveryTransactionBack) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // A timeout of 0 rules out expiry, so only the cancellation can end these three.
    auto id = eng_->BeginTransaction(beginCtx_, "", 0);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    // The loop number keeps the addresses apart (c0, c1, c2), since a repeated email breaks a
    // unique constraint.
    TxOk(*id, "User", "create",
         R"({"data":{"email":"c)" + std::to_string(i) + R"(@x.io"}})");
    ids.push_back(*id);
  }
  auto other = Begin();  // begun under another context: stays open
  ASSERT_EQ(InUse(), baseInUse_ + 4);
  beginCtx_.Cancel();
  // Three of the four connections come back, and the one left belongs to the transaction under the
  // other context.
  ASSERT_TRUE(eventually([&] { return InUse() == baseInUse_ + 1; }));
  for (const auto& id : ids) EXPECT_EQ(Message(eng_->CommitTransaction(id)), NotFound(id));
  EXPECT_EQ(Message(eng_->CommitTransaction(other)), "ok");
  // The other transaction committed no rows, so a count of 0 means the three creates were undone.
  EXPECT_EQ(Ok("User", "count"), "0");
  // A transaction begun under a context cancelled already is rolled back
  // at once as well.
  auto late = eng_->BeginTransaction(beginCtx_, "", 0);
  // Both outcomes are accepted: the begin may succeed and be rolled back right after, or fail
  // because it notices the cancelled context first.
  if (late) {
    ASSERT_TRUE(eventually([&] { return InUse() == baseInUse_; }));
    EXPECT_EQ(Message(eng_->CommitTransaction(*late)), NotFound(*late));
  } else {
    EXPECT_EQ(late.error().message(), "failed to begin transaction: context canceled");
  }
}

// Destroying the engine is an ending too: it rolls back whatever is open, whether or not a timeout
// is still pending, as the one-minute limit of b is here.
TEST_F(TxTest, EngineEndRollsBackOpenTransactions) {
  std::string a = Begin();
  std::string b = Begin("", 60000);
  TxOk(a, "User", "create", R"({"data":{"email":"a@x.io"}})");
  TxOk(b, "User", "create", R"({"data":{"email":"b@x.io"}})");
  ASSERT_EQ(InUse(), baseInUse_ + 2);
  eng_.reset();
  // Read directly after reset, so the destructor must have returned both connections before it
  // finished.
  EXPECT_EQ(InUse(), baseInUse_);
  // The engine is gone by now, so the table is read with plain SQL.
  EXPECT_EQ(Rows(R"(SELECT count(*) AS n FROM "user")"), R"([{"n":0}])");
}

// Runs the actions one after another in a single transaction, so the order of the rows matters:
// later results build on earlier writes.
TEST_F(TxTest, ActionTableWithinATransaction) {
  SeedBlog();
  std::string id = Begin();
  // The updateMany count of 3, for example, is the one seeded post without an author plus n1 and
  // n2 from createMany. The deleteMany on comments finds the two of post 1 after c3 was deleted by
  // id.
  const struct {
    const char* model;
    const char* action;
    const char* args;
    const char* want;
  } cases[] = {
      {"User", "findUnique", R"({"where":{"id":2},"select":{"email":true}})", R"({"email":"bob@x.io"})"},
      {"User", "findUnique", R"({"where":{"id":9}})", "null"},
      {"User", "findFirst", R"({"where":{"id":9}})", "null"},
      {"User", "count", R"({"where":{"role":"USER"}})", "2"},
      {"Post", "aggregate", R"({"_sum":{"views":true}})", R"({"_sum_views":100})"},
      {"Post", "groupBy", R"({"by":["authorId"],"orderBy":{"authorId":"asc"}})",
       R"([{"author_id":1},{"author_id":2},{"author_id":null}])"},
      {"Post", "createMany", R"({"data":[{"title":"n1"},{"title":"n2"}]})", R"({"count":2})"},
      {"Post", "createMany", R"({"data":[]})", R"({"count":0})"},
      {"Post", "updateMany", R"({"where":{"authorId":null},"data":{"views":1}})", R"({"count":3})"},
      {"Post", "update", R"({"where":{"id":1},"data":{"title":"A1"},"select":{"title":true}})", R"({"title":"A1"})"},
      {"Post", "upsert", R"({"where":{"id":50},"create":{"id":50,"title":"u"},"update":{"title":"v"},"select":{"id":true}})", R"({"id":50})"},
      {"Comment", "delete", R"({"where":{"id":3},"select":{"body":true}})", R"({"body":"c3"})"},
      {"Comment", "deleteMany", R"({"where":{"postId":1}})", R"({"count":2})"},
      {"User", "findUniqueOrThrow", R"({"where":{"id":1},"select":{"name":true}})", R"({"name":"Ann"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TxOk(id, c.model, c.action, c.args), c.want) << c.model << "." << c.action << " " << c.args;
  }
  // None of these failures aborts the transaction. A miss is a statement that ran and found no
  // row, so each following entry still gets its own message and not the one about an aborted
  // transaction. Action names are case-sensitive, as FindMany shows.
  const struct {
    const char* model;
    const char* action;
    const char* args;
    const char* want;
  } failures[] = {
      {"User", "findUniqueOrThrow", R"({"where":{"id":9}})", "record not found in model 'User'"},
      {"User", "findFirstOrThrow", R"({"where":{"id":9}})", "record not found in model 'User'"},
      {"User", "update", R"({"where":{"id":9},"data":{"name":"x"}})", "record not found for update in model 'User'"},
      {"User", "delete", R"({"where":{"id":9}})", "record not found for delete in model 'User'"},
      {"User", "FindMany", "{}", "unsupported action 'FindMany' inside transaction"},
      {"User", "", "{}", "unsupported action '' inside transaction"},
      {"Nope", "findMany", "{}", "model 'Nope' not found"},
  };
  for (const auto& c : failures) {
    EXPECT_EQ(TxErr(id, c.model, c.action, c.args), c.want) << c.model << "." << c.action;
  }
  // None of it shows outside until the end; the transaction is still open.
  EXPECT_EQ(Ok("Post", "count"), "4");
  EXPECT_EQ(Message(eng_->RollbackTransaction(id)), "ok");
}

// The relation step runs on the transaction's connection: related rows
// written by the transaction show, per-parent take, counts and relation
// filters work as on the pool, and nothing shows outside before commit.
TEST_F(TxTest, RelationsLoadWithinATransactionAndSeeItsWrites) {
  SeedBlog();
  std::string id = Begin();
  // User 3 has no seeded posts, so anything listed for that user comes from this transaction. The
  // new post gets id 5, after the four seeded ones, and the comment below refers to it by that id.
  TxOk(id, "Post", "create", R"({"data":{"title":"c1","views":5,"authorId":3}})");
  TxOk(id, "Comment", "create", R"({"data":{"body":"c4","postId":5}})");
  // Related rows carry the column that ties them to their parent, such as author_id, even when
  // select names only title. In the paginated case, page 3 with a limit of 2 skips four posts and
  // returns the fifth, so total is 5 and has_next is false. The last two entries write: they add
  // users 4 and 5, and the latter brings two posts.
  const struct {
    std::string_view model, action, args, want;
  } cases[] = {
      {"User", "findMany",
       R"({"select":{"id":true},"orderBy":{"id":"asc"},"include":{"posts":{"select":{"title":true},"orderBy":{"id":"asc"}}}})",
       R"([{"id":1,"posts":[{"author_id":1,"title":"a1"},{"author_id":1,"title":"a2"}]},{"id":2,"posts":[{"author_id":2,"title":"b1"}]},{"id":3,"posts":[{"author_id":3,"title":"c1"}]}])"},
      {"User", "findMany",
       R"({"select":{"id":true},"orderBy":{"id":"asc"},"include":{"posts":{"select":{"title":true},"orderBy":{"views":"desc"},"take":1}}})",
       R"([{"id":1,"posts":[{"author_id":1,"title":"a2"}]},{"id":2,"posts":[{"author_id":2,"title":"b1"}]},{"id":3,"posts":[{"author_id":3,"title":"c1"}]}])"},
      {"User", "findMany", R"({"select":{"id":true,"_count":true},"orderBy":{"id":"asc"}})", R"([{"_count":{"posts":2},"id":1},{"_count":{"posts":1},"id":2},{"_count":{"posts":1},"id":3}])"},
      {"User", "findMany",
       R"({"select":{"id":true},"orderBy":{"id":"asc"},"include":{"posts":{"select":{"title":true},"where":{"comments":{"some":{"body":"c4"}}}}}})",
       R"([{"id":1,"posts":[]},{"id":2,"posts":[]},{"id":3,"posts":[{"author_id":3,"title":"c1"}]}])"},
      {"User", "findMany",
       R"({"select":{"id":true},"where":{"posts":{"some":{"comments":{"some":{"body":"c4"}}}}},"include":{"profile":true}})",
       R"([{"id":3,"profile":null}])"},
      {"Post", "findUnique",
       R"({"where":{"id":5},"select":{"id":true,"authorId":true,"title":true,"author":{"select":{"email":true}},"comments":{"select":{"body":true}}}})",
       R"({"author":{"email":"cat@x.io","id":3},"author_id":3,"comments":[{"body":"c4","post_id":5}],"id":5,"title":"c1"})"},
      {"Post", "findManyPaginated",
       R"({"limit":2,"page":3,"orderBy":{"id":"asc"},"select":{"id":true,"authorId":true},"include":{"author":{"select":{"id":true}}}})",
       R"({"data":[{"author":{"id":3},"author_id":3,"id":5}],"has_next":false,"limit":2,"page":3,"total":5})"},
      {"User", "create",
       R"({"data":{"email":"z@x.io"},"select":{"email":true},"include":{"posts":true}})", R"({"email":"z@x.io","posts":[]})"},
      {"User", "create",
       R"({"data":{"email":"n@x.io","posts":{"create":[{"title":"n1"},{"title":"n2"}]}},"select":{"id":true,"email":true,"posts":{"select":{"title":true},"orderBy":{"id":"asc"}},"_count":true}})",
       R"({"_count":{"posts":2},"email":"n@x.io","id":5,"posts":[{"author_id":5,"title":"n1"},{"author_id":5,"title":"n2"}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TxOk(id, c.model, c.action, c.args), c.want) << c.model << "." << c.action << " " << c.args;
  }
  // A relation the builder refuses fails before any statement runs: the
  // transaction goes on.
  EXPECT_EQ(TxErr(id, "User", "findMany", R"({"include":{"posts":{"take":-1}}})"),
            "relation resolve error: error loading relation 'posts': 'take' of a relation must "
            "be a whole number of 0 or more");
  // Four seeded posts, c1, n1 and n2 make 7.
  EXPECT_EQ(TxOk(id, "Post", "count"), "7");
  // Outside, none of it until the end.
  EXPECT_EQ(Ok("User", "findMany", R"({"select":{"id":true,"_count":true},"orderBy":{"id":"asc"}})"),
            R"([{"_count":{"posts":2},"id":1},{"_count":{"posts":1},"id":2},{"_count":{"posts":0},"id":3}])");
  EXPECT_EQ(Message(eng_->RollbackTransaction(id)), "ok");
  EXPECT_EQ(Ok("Post", "count"), "4");
}

// Both kinds of paging count and read the transaction's own uncommitted rows. Ids are set by hand
// from 1 to 25 so that the expected pages can be written down exactly.
TEST_F(TxTest, PaginationWithinATransactionSeesItsOwnRows) {
  std::string id = Begin();
  for (int i = 1; i <= 25; ++i) {
    TxOk(id, "Post", "create", R"({"data":{"id":)" + std::to_string(i) + R"(,"title":"p"}})");
  }
  // With no limit given the page size is 10, so page 3 skips 20 rows and holds ids 21 to 25.
  // Nothing follows row 25, hence has_next is false.
  EXPECT_EQ(TxOk(id, "Post", "findManyPaginated",
                 R"({"page":3,"select":{"id":true},"orderBy":{"id":"asc"},"include":{"author":true}})"),
            R"({"data":[{"author":null,"id":21},{"author":null,"id":22},{"author":null,"id":23},{"author":null,"id":24},{"author":null,"id":25}],"has_next":false,"limit":10,"page":3,"total":25})");
  EXPECT_EQ(TxOk(id, "Post", "findManyPaginated", R"({"limit":2,"select":{"id":true},"orderBy":{"id":"asc"}})"),
            R"({"data":[{"id":1},{"id":2}],"has_next":true,"limit":2,"page":1,"total":25})");
  // The cursor row itself is left out: after 23 come 24 and 25. They fill the page, but no row
  // follows, so there is no next cursor.
  EXPECT_EQ(TxOk(id, "Post", "findManyCursorPaginated",
                 R"({"take":2,"cursor":{"id":23},"orderBy":{"id":"asc"},"select":{"id":true}})"),
            R"({"data":[{"id":24},{"id":25}],"hasNextPage":false,"nextCursor":null})");
  // Here rows remain after 22, so the last id on the page becomes the cursor for the next one.
  EXPECT_EQ(TxOk(id, "Post", "findManyCursorPaginated",
                 R"({"take":2,"cursor":{"id":20},"orderBy":{"id":"asc"},"select":{"id":true}})"),
            R"({"data":[{"id":21},{"id":22}],"hasNextPage":true,"nextCursor":22})");
  // The unknown field is refused while the query is being built, so the transaction can still
  // commit below.
  EXPECT_EQ(TxErr(id, "Post", "findManyCursorPaginated", R"({"cursor":{"nope":1}})"),
            "cursor pagination build error: cursor field 'nope' not found in model 'Post'");
  // Outside, nothing yet.
  EXPECT_EQ(Ok("Post", "findManyPaginated", R"({"select":{"id":true}})"),
            R"({"data":[],"has_next":false,"limit":10,"page":1,"total":0})");
  EXPECT_EQ(Message(eng_->CommitTransaction(id)), "ok");
}

// PostgreSQL refuses further statements once one has failed in a transaction. The engine keeps the
// id and the connection in that state until the caller ends it.
TEST_F(TxTest, FailedStatementKeepsTheTransactionUntilItsEnd) {
  std::string id = Begin();
  TxOk(id, "User", "create", R"({"data":{"email":"d@x.io"}})");
  std::string dup = TxErr(id, "User", "create", R"({"data":{"email":"d@x.io"}})");
  // rfind with position 0 tests for a prefix, which leaves the rest of the database's message
  // open.
  EXPECT_EQ(dup.rfind("create error: ERROR: duplicate key value violates unique constraint", 0), 0u)
      << dup;
  EXPECT_EQ(TxErr(id, "User", "count"),
            "count error: ERROR: current transaction is aborted, commands ignored until end of "
            "transaction block (SQLSTATE 25P02)");
  // PostgreSQL turns the commit of a failed transaction into a rollback. The engine reports this
  // as an error, so the caller does not take the first create for saved.
  EXPECT_EQ(Message(eng_->CommitTransaction(id)),
            "the transaction was rolled back because a statement in it failed");
  // The failed commit was still an end, so the id is gone and cannot be tried again.
  EXPECT_EQ(Message(eng_->CommitTransaction(id)), NotFound(id));
  EXPECT_EQ(Ok("User", "count"), "0");
}

// One connection runs one statement at a time, so requests on the same transaction have to queue,
// and all of them must still succeed.
TEST_F(TxTest, ConcurrentRequestsOnOneTransactionRunOneAfterTheOther) {
  std::string id = Begin();
  constexpr int kThreads = 4;
  // Sized before the threads start: each writes only its own slot, so no lock is needed and the
  // vector never moves its elements.
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      auto r = InTx(id, "Slow", "findMany");
      got[t] = r ? *r : r.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, R"([{"id":1,"nap":""}])");
  // Each statement sleeps 0.15 s on the one connection.
  EXPECT_GE(Clock::now() - start, 600ms);
  EXPECT_EQ(Message(eng_->CommitTransaction(id)), "ok");
}

// A commit lets the running statement finish but goes ahead of a request that is still waiting,
// and that request then finds the transaction gone.
TEST_F(TxTest, CommitWaitsForTheRunningRequestAndLaterOnesAreTurnedAway) {
  std::string id = Begin();
  std::string first, second;
  std::thread running([&] {
    auto r = InTx(id, "Slow", "findMany");
    first = r ? *r : r.error().message();
  });
  // Lets the first request get into its 150 ms statement before the second one lines up behind it.
  std::this_thread::sleep_for(50ms);
  std::thread queued([&] {
    auto r = InTx(id, "User", "count");
    second = r ? *r : r.error().message();
  });
  // The commit is called about 70 ms in, with the statement still running and the count already
  // waiting.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Message(eng_->CommitTransaction(id)), "ok");
  // Both threads must be joined before first and second are read, as they write to them without a
  // lock.
  running.join();
  queued.join();
  EXPECT_EQ(first, R"([{"id":1,"nap":""}])");
  EXPECT_EQ(second, NotFound(id));
}

// A request has a context of its own, apart from the one the transaction was begun under.
// Cancelling it stops the statement but does not end the transaction.
TEST_F(TxTest, CancelledRequestContextCancelsOnlyItsStatement) {
  std::string id = Begin();
  Context request;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    request.Cancel();
  });
  std::string out;
  Status r = eng_->ExecuteInTransactionJson(request, id, "Stuck", "findMany", {}, out);
  // Joined before the ASSERT, which returns from the test on failure: destroying a thread that is
  // still joinable would terminate the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "query error: context canceled");
  // The transaction stays open (its statement failed) until it ends.
  EXPECT_EQ(InUse(), baseInUse_ + 1);
  // Rollback is the ending that answers "ok" here, since a commit after a failed statement reports
  // an error.
  EXPECT_EQ(Message(eng_->RollbackTransaction(id)), "ok");
}

}  // namespace
}  // namespace kestrum::engine::testing
