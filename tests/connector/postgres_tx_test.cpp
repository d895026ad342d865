// Transactions against the test server.
#include <gtest/gtest.h>

#include "connector/postgres.h"
#include "test_db.h"

namespace kestrum::connector {
namespace {

using namespace std::chrono_literals;
using testing::UniqueName;

// Runs transactions against a live server and checks what they leave behind, in the data and in
// the pool. Statements on the Tx see the transaction's own rows, while count() goes through the
// connector on another session and sees only what was committed. The pool statistics then tell
// whether the transaction's connection was given back. SetUp has to connect before it can create
// the table, and TearDown drops the table before it disconnects.
class PostgresTxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KS_REQUIRE_DB();
    conn_ = testing::Connected(testing::DatabaseUrl(), {}, ctx_);
    ASSERT_TRUE(conn_);
    table_ = UniqueName("conn_tx");
    ASSERT_TRUE(conn_->Execute(ctx_, "CREATE TABLE " + table_ + " (a int)", {}));
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp failed, so conn_ can still be null here.
    if (!conn_) return;
    (void)conn_->Execute(ctx_, "DROP TABLE IF EXISTS " + table_, {});
    (void)conn_->Disconnect(ctx_);
  }

  // A null ctx means the fixture's ctx_, which no test here cancels. A failed begin is recorded as
  // a test failure and gives a null pointer.
  std::unique_ptr<Tx> begin(TxOptions o = {}, const Context* ctx = nullptr) {
    auto tx = conn_->BeginTx(ctx ? *ctx : ctx_, o);
    EXPECT_TRUE(tx) << tx.error().message();
    return tx ? std::move(tx).value() : nullptr;
  }
  // A failed query gives -1, so an error cannot pass for an empty table where a test expects 0.
  int64_t count() {
    auto r = conn_->QueryRow(ctx_, "SELECT count(*) AS n FROM " + table_, {});
    return r ? r->rows[0].as_object().at("n").as_int64() : -1;
  }
  std::string insert() { return "INSERT INTO " + table_ + " VALUES (1)"; }

  Context ctx_;
  std::unique_ptr<Connector> conn_;
  std::string table_;
};

TEST_F(PostgresTxTest, CommitMakesChangesVisibleRollbackDiscardsThem) {
  auto tx = begin();
  auto ins = tx->Execute(ctx_, insert(), {});
  ASSERT_TRUE(ins);
  EXPECT_EQ(ins->rowsAffected, 1);
  auto inside = tx->Query(ctx_, "SELECT count(*) AS n FROM " + table_, {});
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->rows[0].as_object().at("n"), 1);
  EXPECT_EQ(count(), 0);  // not visible outside before commit
  // count() has already returned the connection it borrowed, so the one still in use belongs to
  // tx.
  EXPECT_EQ(conn_->GetPoolStats().inUse, 1);
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(conn_->GetPoolStats().inUse, 0);

  auto tx2 = begin();
  ASSERT_TRUE(tx2->Execute(ctx_, insert(), {}));
  ASSERT_TRUE(tx2->Rollback());
  // The one row is from the first transaction; the second insert went with its rollback.
  EXPECT_EQ(count(), 1);
}

TEST_F(PostgresTxTest, IsolationLevelsAndReadOnly) {
  struct Case { IsolationLevel level; const char* want; };
  const Case cases[] = {
      {IsolationLevel::kDefault, "read committed"},
      {IsolationLevel::kReadUncommitted, "read uncommitted"},
      {IsolationLevel::kReadCommitted, "read committed"},
      {IsolationLevel::kRepeatableRead, "repeatable read"},
      {IsolationLevel::kSerializable, "serializable"},
  };
  for (const auto& c : cases) {
    // Five levels, each read-write and read-only, make ten transactions.
    for (bool ro : {false, true}) {
      auto tx = begin({c.level, ro});
      ASSERT_TRUE(tx);
      auto r = tx->Query(ctx_,
                         "SELECT current_setting('transaction_isolation') AS level, "
                         "current_setting('transaction_read_only') AS ro",
                         {});
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->rows[0].as_object().at("level"), c.want);
      EXPECT_EQ(r->rows[0].as_object().at("ro"), ro ? "on" : "off");
      ASSERT_TRUE(tx->Rollback());
    }
  }
  auto ro = begin({IsolationLevel::kDefault, true});
  auto w = ro->Execute(ctx_, insert(), {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(),
            "ERROR: cannot execute INSERT in a read-only transaction (SQLSTATE 25006)");
}

TEST_F(PostgresTxTest, LevelsPostgresLacksAreRefused) {
  struct Case { IsolationLevel level; const char* want; };
  const Case cases[] = {
      {IsolationLevel::kWriteCommitted, "unsupported isolation level \"WriteCommitted\""},
      {IsolationLevel::kSnapshot, "unsupported isolation level \"Snapshot\""},
      {IsolationLevel::kLinearizable, "unsupported isolation level \"Linearizable\""},
  };
  for (const auto& c : cases) {
    // Calls BeginTx directly because begin() would record the expected refusal as a failure.
    auto tx = conn_->BeginTx(ctx_, {c.level, false});
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().message(), c.want);
  }
  EXPECT_EQ(conn_->GetPoolStats().inUse, 0);
}

TEST_F(PostgresTxTest, CommitAfterAFailedStatementReportsTheRollback) {
  auto tx = begin();
  ASSERT_TRUE(tx->Execute(ctx_, insert(), {}));
  auto bad = tx->Execute(ctx_, "SELECT * FROM conn_missing", {});
  ASSERT_FALSE(bad);
  // After an error PostgreSQL refuses even a harmless SELECT until the transaction block ends.
  auto next = tx->Query(ctx_, "SELECT 1 AS a", {});
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(),
            "ERROR: current transaction is aborted, commands ignored until end of transaction "
            "block (SQLSTATE 25P02)");
  // PostgreSQL answers COMMIT in an aborted block with a rollback and no error. Commit has to
  // report that itself, or the caller would take the lost insert for saved.
  Status st = tx->Commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "the transaction was rolled back because a statement in it failed");
  EXPECT_EQ(st.error().sqlstate(), "25P02");
  EXPECT_EQ(count(), 0);
  // The connection came back clean.
  PoolStats s = conn_->GetPoolStats();
  EXPECT_EQ(s.inUse, 0);
  EXPECT_EQ(s.idle, 1);
}

TEST_F(PostgresTxTest, EndedTransactionRefusesFurtherUse) {
  auto tx = begin();
  ASSERT_TRUE(tx->Commit());
  const std::string done = "transaction has already been committed or rolled back";
  EXPECT_EQ(tx->Commit().error().message(), done);
  EXPECT_EQ(tx->Rollback().error().message(), done);
  EXPECT_EQ(tx->Execute(ctx_, insert(), {}).error().message(), done);
  EXPECT_EQ(tx->Query(ctx_, "SELECT 1", {}).error().message(), done);
}

TEST_F(PostgresTxTest, DestructorRollsBackAndReturnsTheConnection) {
  {
    auto tx = begin();
    ASSERT_TRUE(tx->Execute(ctx_, insert(), {}));
  }
  EXPECT_EQ(count(), 0);
  PoolStats s = conn_->GetPoolStats();
  // Still one connection: count() reused the one the destructor gave back instead of opening a
  // second.
  EXPECT_EQ(s.openConnections, 1);
  EXPECT_EQ(s.idle, 1);
}

TEST_F(PostgresTxTest, CancelledStatementLeavesTheTransactionToItsOwner) {
  auto tx = begin();
  ASSERT_TRUE(tx->Execute(ctx_, insert(), {}));
  // A context for this one statement; the transaction itself was begun with ctx_, which stays
  // live.
  Context stmt;
  auto start = std::chrono::steady_clock::now();
  {
    testing::CancelAfter cancel(stmt, 100ms);
    auto r = tx->Execute(stmt, "SELECT pg_sleep(30)", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "context canceled");
    EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled);
  }
  // Far below the 30 seconds of the sleep, so the statement was interrupted and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Rollback succeeds because cancelling a statement's context does not end the transaction.
  ASSERT_TRUE(tx->Rollback());
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(conn_->GetPoolStats().idle, 1);
}

TEST_F(PostgresTxTest, CancelledBeginContextRollsBack) {
  Context beginCtx;
  auto tx = begin({}, &beginCtx);
  ASSERT_TRUE(tx->Execute(ctx_, insert(), {}));
  // Commit takes no context of its own, so the one given at begin decides: once it is cancelled,
  // the insert must not be committed.
  beginCtx.Cancel();
  Status st = tx->Commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_EQ(count(), 0);
  // The failed Commit already ended the transaction, so nothing is left to roll back.
  EXPECT_EQ(tx->Rollback().error().message(),
            "transaction has already been committed or rolled back");
  EXPECT_EQ(conn_->GetPoolStats().idle, 1);
}

TEST_F(PostgresTxTest, BeginContextCancelsARunningStatement) {
  Context beginCtx;
  auto tx = begin({}, &beginCtx);
  {
    testing::CancelAfter cancel(beginCtx, 100ms);
    // The query is passed the live ctx_, yet cancelling the begin context still stops it.
    auto r = tx->Query(ctx_, "SELECT pg_sleep(30)", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "context canceled");
  }
  // Later statements fail too, and with the cancellation message, not the one for an ended
  // transaction.
  auto next = tx->Execute(ctx_, insert(), {});
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "context canceled");
  EXPECT_EQ(count(), 0);
}

}  // namespace
}  // namespace kestrum::connector
