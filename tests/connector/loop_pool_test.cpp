// Pipelined connections on the event loop against the real server: many
// statements in flight over few connections, a failure that stays with
// its statement, a connection ended from outside mid-pipeline, the
// statement cache, and rows written exactly as the blocking connector
// writes them.
#include "connector/loop_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "event_loop/task.h"
#include "test_db.h"

namespace kestrum::connector {
namespace {

using namespace std::chrono_literals;
using event_loop::EventLoop;

LoopStatement statement(std::string sql, Args args = {}, LoopRead read = LoopRead::kRows) {
  LoopStatement st;
  st.sql = std::move(sql);
  st.args = std::move(args);
  st.read = read;
  return st;
}

class LoopPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KS_REQUIRE_DB();
    auto l = EventLoop::Create();
    ASSERT_TRUE(l) << l.error().message();
    loop_ = std::move(*l);
    pool_ = makePool(testing::DatabaseUrl(), 2);
    ASSERT_TRUE(pool_);
  }
  void TearDown() override {
    if (pool_) pool_->Close();
    if (!table_.empty() && blocking_) (void)blocking_->Execute(ctx_, "DROP TABLE IF EXISTS " + table_, {});
  }

  std::unique_ptr<LoopPool> makePool(const std::string& url, int64_t maxOpen) {
    PoolConfig cfg;
    cfg.maxOpenConns = maxOpen;
    auto p = LoopPool::Create(*loop_, url, cfg);
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  // Submits every statement in one turn and runs the loop until all are
  // answered (bounded).
  std::vector<Result<LoopOutcome>> runAll(StatementPort& port, std::vector<LoopStatement> sts,
                                          std::chrono::milliseconds limit = 20s) {
    std::vector<std::optional<Result<LoopOutcome>>> got(sts.size());
    std::size_t left = sts.size();
    for (std::size_t i = 0; i < sts.size(); ++i) {
      port.Submit(std::move(sts[i]), [&got, &left, i](Result<LoopOutcome> r) {
        EXPECT_FALSE(got[i].has_value()) << "completed twice";
        got[i].emplace(std::move(r));
        --left;
      });
    }
    EXPECT_TRUE(loop_->RunUntil([&] { return left == 0; }, limit)) << left << " unanswered";
    std::vector<Result<LoopOutcome>> out;
    for (auto& g : got) out.push_back(g ? std::move(*g) : Result<LoopOutcome>(Error("unanswered")));
    return out;
  }
  Result<LoopOutcome> runOne(LoopStatement st) {
    std::vector<LoopStatement> v;
    v.push_back(std::move(st));
    return std::move(runAll(*pool_, std::move(v))[0]);
  }

  // A table of this test's own, through the blocking connector.
  void makeTable(const std::string& columns) {
    blocking_ = testing::Connected(testing::DatabaseUrl(), PoolConfig{}, ctx_);
    ASSERT_TRUE(blocking_);
    table_ = testing::UniqueName("loop_pool");
    auto r = blocking_->Execute(ctx_, "CREATE TABLE " + table_ + " (" + columns + ")", {});
    ASSERT_TRUE(r) << r.error().message();
  }

  Context ctx_;
  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<LoopPool> pool_;
  std::unique_ptr<Connector> blocking_;
  std::string table_;
};

TEST_F(LoopPoolTest, ManyStatementsInFlightOverTwoConnections) {
  constexpr int kStatements = 500;
  std::vector<LoopStatement> sts;
  for (int i = 0; i < kStatements; ++i)
    sts.push_back(statement("SELECT $1::int AS n, pg_backend_pid() AS pid", {bj::value(i)}));
  auto rs = runAll(*pool_, std::move(sts));
  std::set<int64_t> pids;
  for (int i = 0; i < kStatements; ++i) {
    ASSERT_TRUE(rs[i]) << i << ": " << rs[i].error().message();
    ASSERT_EQ(rs[i]->rows.count, 1);
    const bj::object& row = rs[i]->rows.rows[0].as_object();
    EXPECT_EQ(row.at("n").as_int64(), i);
    pids.insert(row.at("pid").as_int64());
  }
  EXPECT_LE(pids.size(), 2u);
  EXPECT_LE(pool_->Stats().openConnections, 2);
  EXPECT_EQ(pool_->PendingCount(), 0u);
}

TEST_F(LoopPoolTest, LargeStatementsAndResultsCrossInManyWrites) {
  // Megabytes each way on one connection: the pipeline is written as the
  // socket takes it and answers are read meanwhile.
  auto one = makePool(testing::DatabaseUrl(), 1);
  constexpr int kEach = 150;
  std::vector<LoopStatement> sts;
  for (int i = 0; i < kEach; ++i) {
    std::string big(100000 + static_cast<std::size_t>(i), static_cast<char>('a' + i % 26));
    sts.push_back(statement("SELECT length($1) AS n, repeat('y', $2::int) AS back",
                            {bj::value(bj::string(big)), bj::value(50000 + i)}));
  }
  auto rs = runAll(*one, std::move(sts));
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(rs[i]) << i << ": " << rs[i].error().message();
    const bj::object& row = rs[i]->rows.rows[0].as_object();
    EXPECT_EQ(row.at("n").as_int64(), 100000 + i);
    EXPECT_EQ(row.at("back").as_string().size(), static_cast<std::size_t>(50000 + i));
  }
}

TEST_F(LoopPoolTest, AFailingStatementInThePipelineFailsAloneAndWritesAroundItStay) {
  ASSERT_NO_FATAL_FAILURE(makeTable("id int PRIMARY KEY"));
  auto one = makePool(testing::DatabaseUrl(), 1);  // everything on one pipeline
  std::vector<LoopStatement> sts;
  for (int i = 1; i <= 9; ++i) {
    // The fifth inserts a duplicate key, the seventh divides by zero.
    int id = i == 5 ? 4 : i;
    std::string sql = "INSERT INTO " + table_ + " (id) VALUES ($1)";
    if (i == 7) sql = "INSERT INTO " + table_ + " (id) VALUES (1 / ($1::int - 7))";
    sts.push_back(statement(sql, {bj::value(id)}, LoopRead::kExec));
  }
  auto rs = runAll(*one, std::move(sts));
  for (int i = 1; i <= 9; ++i) {
    const auto& r = rs[static_cast<std::size_t>(i - 1)];
    if (i == 5) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().sqlstate(), "23505") << r.error().message();
    } else if (i == 7) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "ERROR: division by zero (SQLSTATE 22012)");
    } else {
      ASSERT_TRUE(r) << i << ": " << r.error().message();
      EXPECT_EQ(r->exec.rowsAffected, 1);
    }
  }
  auto ids = blocking_->Query(ctx_, "SELECT id FROM " + table_ + " ORDER BY id", {});
  ASSERT_TRUE(ids) << ids.error().message();
  std::vector<int64_t> got;
  for (const auto& row : ids->rows) got.push_back(row.as_object().at("id").as_int64());
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3, 4, 6, 8, 9}));
}

TEST_F(LoopPoolTest, AConnectionEndedMidPipelineAnswersEverythingOnItAtOnce) {
  auto one = makePool(testing::DatabaseUrl(), 1);
  auto warm = runAll(*one, [] {
    std::vector<LoopStatement> v;
    v.push_back(statement("SELECT 1 AS x"));
    return v;
  }());
  ASSERT_TRUE(warm[0]) << warm[0].error().message();
  const std::vector<int> pids = one->BackendPids();
  ASSERT_EQ(pids.size(), 1u);

  // A long statement at the head of the pipeline and many behind it.
  std::vector<std::optional<Result<LoopOutcome>>> got(21);
  std::size_t left = got.size();
  auto collect = [&](std::size_t i) {
    return [&got, &left, i](Result<LoopOutcome> r) {
      got[i].emplace(std::move(r));
      --left;
    };
  };
  one->Submit(statement("SELECT pg_sleep(30)"), collect(0));
  for (std::size_t i = 1; i < got.size(); ++i)
    one->Submit(statement("SELECT $1::int AS n", {bj::value(static_cast<int64_t>(i))}), collect(i));
  // Another pool on the same loop ends that server process once the
  // sleep has begun.
  std::optional<Result<LoopOutcome>> killed;
  loop_->AddTimer(300ms, [&] {
    pool_->Submit(statement("SELECT pg_terminate_backend($1) AS ok", {bj::value(pids[0])}),
                  [&](Result<LoopOutcome> r) { killed.emplace(std::move(r)); });
  });
  const auto t0 = EventLoop::Clock::now();
  ASSERT_TRUE(loop_->RunUntil([&] { return left == 0 && killed; }, 10s));
  EXPECT_LT(EventLoop::Clock::now() - t0, 5s) << "answered at the loss, not after the sleep";
  ASSERT_TRUE(*killed) << killed->error().message();
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_FALSE(*got[i]) << i << " succeeded";
    const Error& e = got[i]->error();
    EXPECT_EQ(e.kind(), ErrorKind::kConnectionLost) << e.message();
    EXPECT_EQ(e.message().rfind("the connection to the server was lost before the statement's "
                                "result arrived, so whether it took effect is unknown: ",
                                0),
              0u)
        << e.message();
    EXPECT_NE(e.message().find("terminating connection due to administrator command"),
              std::string::npos)
        << e.message();
  }
  EXPECT_EQ(one->Stats().openConnections, 0);
  // The next statement opens a new connection.
  std::vector<LoopStatement> again;
  again.push_back(statement("SELECT 2 AS x"));
  auto after = runAll(*one, std::move(again));
  ASSERT_TRUE(after[0]) << after[0].error().message();
  EXPECT_EQ(after[0]->rows.rows[0].as_object().at("x").as_int64(), 2);
}

TEST_F(LoopPoolTest, StatementsArePreparedTheSecondTimeAndSurviveDeallocateAll) {
  auto one = makePool(testing::DatabaseUrl(), 1);
  pool_ = std::move(one);  // runOne uses pool_
  const std::string sql = "SELECT $1::int * 10 AS v";
  auto countPrepared = [&] {
    LoopStatement st = statement("SELECT count(*) AS n FROM pg_prepared_statements WHERE statement = $1",
                                 {bj::value(bj::string(sql))});
    st.cached = false;
    auto r = runOne(std::move(st));
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->rows.rows[0].as_object().at("n").as_int64() : -1;
  };
  for (int i = 1; i <= 2; ++i) {
    auto r = runOne(statement(sql, {bj::value(i)}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->rows.rows[0].as_object().at("v").as_int64(), i * 10);
  }
  EXPECT_EQ(countPrepared(), 1);
  // Dropped behind the cache's back: the execute finds no statement and
  // runs unnamed instead of failing.
  LoopStatement drop = statement("DEALLOCATE ALL", {}, LoopRead::kExec);
  drop.cached = false;
  ASSERT_TRUE(runOne(std::move(drop)));
  auto r = runOne(statement(sql, {bj::value(3)}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->rows.rows[0].as_object().at("v").as_int64(), 30);
  // Seen again: prepared again.
  ASSERT_TRUE(runOne(statement(sql, {bj::value(4)})));
  EXPECT_EQ(countPrepared(), 1);
}

TEST_F(LoopPoolTest, RowsAsTextAreTheBlockingConnectorsBytes) {
  blocking_ = testing::Connected(testing::DatabaseUrl(), PoolConfig{}, ctx_);
  ASSERT_TRUE(blocking_);
  const std::string sql =
      "SELECT g AS id, 'n<' || g AS name, g * 1.5::float8 AS score, g % 2 = 0 AS even, "
      "'2024-01-02 03:04:05+00'::timestamptz + g * interval '1 day' AS at, "
      "NULL::text AS nothing, 12.50::numeric AS price FROM generate_series(1, $1::int) g";
  for (RowShape shape : {RowShape::kAll, RowShape::kFirst}) {
    std::string want;
    auto w = blocking_->QueryJson(ctx_, sql, {bj::value(5)}, shape, want);
    ASSERT_TRUE(w) << w.error().message();
    LoopStatement st = statement(sql, {bj::value(5)}, LoopRead::kText);
    st.spec.shape = shape;
    auto r = runOne(std::move(st));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text.text, want);
  }
}

TEST_F(LoopPoolTest, AffectedRowsAndStatementErrorsAsTheBlockingConnectorGivesThem) {
  auto n = runOne(statement("SELECT 1 FROM generate_series(1, 3)", {}, LoopRead::kExec));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->exec.rowsAffected, 3);

  auto missing = runOne(statement("SELECT * FROM no_such_table_at_all"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "ERROR: relation \"no_such_table_at_all\" does not exist (SQLSTATE 42P01)");
  EXPECT_EQ(missing.error().kind(), ErrorKind::kDatabase);

  auto nul = runOne(statement(std::string("SELECT 1\0", 9)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "statement text holds a NUL byte and cannot be sent");

  bj::array nested;
  nested.emplace_back(bj::array{1});
  auto refused = runOne(statement("SELECT $1::int[] AS a", {bj::value(nested)}));
  ASSERT_FALSE(refused);
}

TEST_F(LoopPoolTest, AServerThatCannotBeReachedFailsEveryStatementWaitingForIt) {
  auto bad = makePool("postgresql://127.0.0.1:1/nothing?connect_timeout=2", 2);
  ASSERT_TRUE(bad);
  std::vector<LoopStatement> sts;
  for (int i = 0; i < 5; ++i) sts.push_back(statement("SELECT 1"));
  auto rs = runAll(*bad, std::move(sts));
  for (const auto& r : rs) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("could not connect to server: ", 0), 0u)
        << r.error().message();
  }
  EXPECT_EQ(bad->Stats().openConnections, 0);
}

TEST_F(LoopPoolTest, ConnectsThroughTheNextHostWhenTheFirstRefuses) {
  // libpq closes the refused socket and opens another, often under the
  // same descriptor number; the loop must watch the new one.
  std::string url = testing::DatabaseUrl();
  const std::string at = "@127.0.0.1:";
  const std::size_t pos = url.find(at);
  if (pos == std::string::npos) GTEST_SKIP() << "the test URL names no 127.0.0.1 host";
  url.insert(pos + 1, "127.0.0.1:1,");
  auto pool = makePool(url, 1);
  ASSERT_TRUE(pool);
  std::vector<LoopStatement> v;
  v.push_back(statement("SELECT 1 AS x"));
  auto r = runAll(*pool, std::move(v), 10s);
  ASSERT_TRUE(r[0]) << r[0].error().message();
  EXPECT_EQ(r[0]->rows.rows[0].as_object().at("x").as_int64(), 1);
}

TEST_F(LoopPoolTest, AClosedPoolRefusesAndAnswersWhatWasOnIt) {
  std::optional<Result<LoopOutcome>> running;
  pool_->Submit(statement("SELECT pg_sleep(3)"),
                [&](Result<LoopOutcome> r) { running.emplace(std::move(r)); });
  loop_->RunOnce(50ms);
  pool_->Close();
  ASSERT_TRUE(running);
  ASSERT_FALSE(*running);
  EXPECT_EQ(running->error().kind(), ErrorKind::kConnectionLost);
  std::optional<Result<LoopOutcome>> after;
  pool_->Submit(statement("SELECT 1"), [&](Result<LoopOutcome> r) { after.emplace(std::move(r)); });
  ASSERT_TRUE(after);
  ASSERT_FALSE(*after);
  EXPECT_EQ(after->error().message(), "connection pool is closed");
}


// Reserved connections: transactions on the loop.

using event_loop::Spawn;
using event_loop::Task;

// Reserves a lease through the awaiter, as a request's steps will.
std::unique_ptr<LoopLease> reserveNow(EventLoop& loop, LoopPool& pool, Error* err = nullptr) {
  std::optional<Result<std::unique_ptr<LoopLease>>> got;
  pool.Reserve([&](Result<std::unique_ptr<LoopLease>> r) { got.emplace(std::move(r)); });
  EXPECT_TRUE(loop.RunUntil([&] { return got.has_value(); }, 20s));
  if (!got || !*got) {
    if (err != nullptr && got) *err = got->error();
    return nullptr;
  }
  return std::move(**got);
}

TEST_F(LoopPoolTest, ALeaseKeepsItsTransactionToItself) {
  ASSERT_NO_FATAL_FAILURE(makeTable("id int PRIMARY KEY"));
  auto lease = reserveNow(*loop_, *pool_);
  ASSERT_TRUE(lease);
  auto on = [&](StatementPort& port, std::string sql, LoopRead read = LoopRead::kExec) {
    std::vector<LoopStatement> v;
    v.push_back(statement(std::move(sql), {}, read));
    return std::move(runAll(port, std::move(v))[0]);
  };
  ASSERT_TRUE(on(*lease, "BEGIN"));
  ASSERT_TRUE(on(*lease, "INSERT INTO " + table_ + " VALUES (1)"));
  auto inside = on(*lease, "SELECT count(*) AS n FROM " + table_, LoopRead::kRows);
  auto outside = on(*pool_, "SELECT count(*) AS n FROM " + table_, LoopRead::kRows);
  ASSERT_TRUE(inside && outside);
  EXPECT_EQ(inside->rows.rows[0].as_object().at("n").as_int64(), 1);
  EXPECT_EQ(outside->rows.rows[0].as_object().at("n").as_int64(), 0) << "the other statement went elsewhere";
  ASSERT_TRUE(on(*lease, "COMMIT"));
  lease.reset();
  auto after = on(*pool_, "SELECT count(*) AS n FROM " + table_, LoopRead::kRows);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->rows.rows[0].as_object().at("n").as_int64(), 1);
  EXPECT_EQ(pool_->Stats().inUse, 0);
}

TEST_F(LoopPoolTest, WhenEveryConnectionIsReservedCallersQueueFirstComeUntilTheTimeout) {
  PoolConfig cfg;
  cfg.maxOpenConns = 1;
  cfg.acquireTimeoutMs = 300;
  auto one = std::move(LoopPool::Create(*loop_, testing::DatabaseUrl(), cfg)).value();
  auto lease = reserveNow(*loop_, *one);
  ASSERT_TRUE(lease);

  std::vector<std::string> order;
  one->Submit(statement("SELECT 1 AS x"), [&](Result<LoopOutcome> r) {
    order.push_back(r ? "statement" : "statement: " + r.error().message());
  });
  std::unique_ptr<LoopLease> second;
  one->Reserve([&](Result<std::unique_ptr<LoopLease>> r) {
    order.push_back(r ? "lease" : "lease: " + r.error().message());
    if (r) second = std::move(*r);
  });
  EXPECT_EQ(one->WaitingCount(), 2u);
  loop_->RunOnce(50ms);
  EXPECT_TRUE(order.empty());
  // Given back: both are served, in the order they came.
  lease.reset();
  ASSERT_TRUE(loop_->RunUntil([&] { return order.size() == 2; }, 5s));
  EXPECT_EQ(order, (std::vector<std::string>{"statement", "lease"}));
  EXPECT_EQ(one->Stats().waitCount, 2);

  // Held now by `second`: a third waits out the timeout.
  Error err;
  const auto t0 = EventLoop::Clock::now();
  EXPECT_FALSE(reserveNow(*loop_, *one, &err));
  EXPECT_GE(EventLoop::Clock::now() - t0, 250ms);
  EXPECT_EQ(err.message(),
            "no database connection free: all 1 of the pool are in use and none was given back "
            "within 300 ms");
  EXPECT_EQ(err.kind(), ErrorKind::kPoolExhausted);
  EXPECT_EQ(one->WaitingCount(), 0u);
}

TEST_F(LoopPoolTest, ALeaseGivenBackInsideATransactionIsClosedNotReused) {
  ASSERT_NO_FATAL_FAILURE(makeTable("id int PRIMARY KEY"));
  auto one = makePool(testing::DatabaseUrl(), 1);
  auto lease = reserveNow(*loop_, *one);
  ASSERT_TRUE(lease);
  std::vector<LoopStatement> sts;
  sts.push_back(statement("BEGIN", {}, LoopRead::kExec));
  sts.push_back(statement("INSERT INTO " + table_ + " VALUES (7)", {}, LoopRead::kExec));
  for (auto& r : runAll(*lease, std::move(sts))) ASSERT_TRUE(r) << r.error().message();
  lease.reset();
  std::vector<LoopStatement> count;
  count.push_back(statement("SELECT count(*) AS n FROM " + table_));
  auto r = runAll(*one, std::move(count));
  ASSERT_TRUE(r[0]) << r[0].error().message();
  EXPECT_EQ(r[0]->rows.rows[0].as_object().at("n").as_int64(), 0) << "rolled back with its connection";
}

TEST_F(LoopPoolTest, ALeaseWhoseConnectionDiesAnswersLostAndFreesItsSlot) {
  auto one = makePool(testing::DatabaseUrl(), 1);
  auto lease = reserveNow(*loop_, *one);
  ASSERT_TRUE(lease);
  std::vector<LoopStatement> begin;
  begin.push_back(statement("BEGIN", {}, LoopRead::kExec));
  ASSERT_TRUE(runAll(*lease, std::move(begin))[0]);
  const int pid = one->BackendPids().at(0);
  std::vector<LoopStatement> kill;
  kill.push_back(statement("SELECT pg_terminate_backend($1)", {bj::value(pid)}));
  ASSERT_TRUE(runAll(*pool_, std::move(kill))[0]);
  ASSERT_TRUE(loop_->RunUntil([&] { return !lease->Alive(); }, 5s));
  std::vector<LoopStatement> next;
  next.push_back(statement("COMMIT", {}, LoopRead::kExec));
  auto commit = runAll(*lease, std::move(next));
  ASSERT_FALSE(commit[0]);
  EXPECT_EQ(commit[0].error().kind(), ErrorKind::kConnectionLost);
  // The slot is free although the lease is still held.
  std::vector<LoopStatement> other;
  other.push_back(statement("SELECT 1 AS x"));
  auto r = runAll(*one, std::move(other));
  ASSERT_TRUE(r[0]) << r[0].error().message();
}

// One client: begin, create, read, commit. (Statements are built before
// each co_await: g++ 12 cannot keep a braced list alive across one.)
Task<std::string> client(LoopPool& pool, std::string table, int id) {
  auto lease = co_await ReserveConnection(pool);
  if (!lease) co_return "reserve: " + lease.error().message();
  StatementPort& tx = **lease;
  Args key;
  key.emplace_back(id);
  std::vector<LoopStatement> steps;
  steps.push_back(statement("BEGIN", Args(), LoopRead::kExec));
  steps.push_back(statement("INSERT INTO " + table + " VALUES ($1)", key, LoopRead::kExec));
  steps.push_back(statement("SELECT id FROM " + table + " WHERE id = $1", key));
  steps.push_back(statement("COMMIT", Args(), LoopRead::kExec));
  for (LoopStatement& st : steps) {
    const std::string sql = st.sql;
    const bool read = st.read == LoopRead::kRows;
    Result<LoopOutcome> r = co_await RunStatement(tx, std::move(st));
    if (!r) co_return sql + ": " + r.error().message();
    if (read && r->rows.count != 1) co_return "read found " + std::to_string(r->rows.count);
  }
  co_return "ok";
}

TEST_F(LoopPoolTest, TwoHundredClientsInTransactionsAtOnceAllFinishOnTheDefaultPool) {
  ASSERT_NO_FATAL_FAILURE(makeTable("id int PRIMARY KEY"));
  auto pool = makePool(testing::DatabaseUrl(), 0);  // the default limit, 20
  constexpr int kClients = 200;
  std::vector<std::string> outcomes;
  for (int i = 0; i < kClients; ++i) {
    Spawn(client(*pool, table_, i), [&](std::optional<std::string> v, std::exception_ptr) {
      outcomes.push_back(v ? *v : "exception");
    });
  }
  const auto t0 = EventLoop::Clock::now();
  ASSERT_TRUE(loop_->RunUntil([&] { return outcomes.size() == kClients; }, 30s));
  EXPECT_LT(EventLoop::Clock::now() - t0, 5s);
  for (const auto& o : outcomes) EXPECT_EQ(o, "ok");
  EXPECT_LE(pool->Stats().openConnections, 20);
  auto n = blocking_->Query(ctx_, "SELECT count(*) AS n FROM " + table_, {});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->rows[0].as_object().at("n").as_int64(), kClients);
}

TEST_F(LoopPoolTest, CancelRunningStopsTheStatementOnEveryBusyConnectionAndCloseEndsTheSessions) {
  blocking_ = testing::Connected(testing::DatabaseUrl(), PoolConfig{}, ctx_);
  ASSERT_TRUE(blocking_);
  const std::string app = testing::UniqueName("loop_cancel");
  auto pool = makePool(testing::UrlWith("application_name=" + app), 5);
  auto sessions = [&] {
    auto r = blocking_->Query(ctx_, "SELECT count(*) AS n FROM pg_stat_activity WHERE application_name = $1",
                              {bj::value(bj::string(app))});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->rows[0].as_object().at("n").as_int64() : -1;
  };
  std::vector<std::optional<Result<LoopOutcome>>> got(5);
  std::size_t left = got.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    pool->Submit(statement("SELECT pg_sleep(30)"), [&got, &left, i](Result<LoopOutcome> r) {
      got[i].emplace(std::move(r));
      --left;
    });
  }
  // Every connection open and its sleep begun.
  ASSERT_TRUE(loop_->RunUntil(
      [&] {
        auto pids = pool->BackendPids();
        return pids.size() == 5 && std::count(pids.begin(), pids.end(), 0) == 0;
      },
      10s));
  loop_->RunUntil([] { return false; }, 200ms);
  bool delivered = false;
  const auto t0 = EventLoop::Clock::now();
  pool->CancelRunning([&] { delivered = true; });
  ASSERT_TRUE(loop_->RunUntil([&] { return left == 0 && delivered; }, 10s));
  EXPECT_LT(EventLoop::Clock::now() - t0, 5s);
  for (auto& g : got) {
    ASSERT_FALSE(*g);
    EXPECT_EQ(g->error().message(), "ERROR: canceling statement due to user request (SQLSTATE 57014)");
  }
  EXPECT_EQ(sessions(), 5) << "cancelling ends statements, not sessions";
  pool->Close();
  EXPECT_TRUE(testing::Eventually([&] { return sessions() == 0; }, 1s));
  // Nothing busy: a round with nothing to cancel is done at once.
  bool none = false;
  pool_->CancelRunning([&] { none = true; });
  EXPECT_TRUE(none);
}

TEST_F(LoopPoolTest, IdleConnectionsBeyondTheBoundOrPastTheirTimeAreClosedAndCounted) {
  PoolConfig cfg;
  cfg.maxOpenConns = 3;
  cfg.maxIdleConns = 1;
  cfg.connMaxIdleTimeMs = 200;
  auto pool = std::move(LoopPool::Create(*loop_, testing::DatabaseUrl(), cfg)).value();
  std::vector<LoopStatement> sts;
  for (int i = 0; i < 3; ++i) sts.push_back(statement("SELECT pg_sleep(0.2)"));
  for (auto& r : runAll(*pool, std::move(sts))) ASSERT_TRUE(r) << r.error().message();
  // Three were open; one idle is kept.
  EXPECT_EQ(pool->Stats().maxIdleClosed, 2);
  EXPECT_EQ(pool->Stats().openConnections, 1);
  EXPECT_EQ(pool->Stats().idle, 1);
  // The cleaner closes it once its idle time has passed.
  ASSERT_TRUE(loop_->RunUntil([&] { return pool->Stats().openConnections == 0; }, 5s));
  EXPECT_EQ(pool->Stats().maxIdleTimeClosed, 1);
}

TEST_F(LoopPoolTest, AConnectionPastItsLifetimeIsNotHandedOutAgain) {
  PoolConfig cfg;
  cfg.maxOpenConns = 1;
  cfg.connMaxLifetimeMs = 150;
  auto pool = std::move(LoopPool::Create(*loop_, testing::DatabaseUrl(), cfg)).value();
  auto pidOf = [&] {
    std::vector<LoopStatement> v;
    v.push_back(statement("SELECT pg_backend_pid() AS pid"));
    auto r = runAll(*pool, std::move(v));
    EXPECT_TRUE(r[0]) << r[0].error().message();
    return r[0] ? r[0]->rows.rows[0].as_object().at("pid").as_int64() : 0;
  };
  const int64_t first = pidOf();
  EXPECT_EQ(pidOf(), first);
  loop_->RunUntil([] { return false; }, 200ms);
  EXPECT_NE(pidOf(), first);
  EXPECT_EQ(pool->Stats().maxLifetimeClosed, 1);
}

// Statement lists (raw SQL, migration scripts) leave pipeline mode for
// one simple-query message, in their place among the statements.

LoopStatement list(std::string sql, LoopRead read) {
  LoopStatement st = statement(std::move(sql), {}, read);
  st.list = true;
  return st;
}

TEST_F(LoopPoolTest, AStatementListRunsInItsPlaceBetweenPipelinedStatements) {
  ASSERT_NO_FATAL_FAILURE(makeTable("id int PRIMARY KEY"));
  auto one = makePool(testing::DatabaseUrl(), 1);
  std::vector<std::string> order;
  std::vector<std::optional<Result<LoopOutcome>>> got(4);
  auto collect = [&](std::size_t i, std::string name) {
    return [&got, &order, i, name](Result<LoopOutcome> r) {
      order.push_back(name);
      got[i].emplace(std::move(r));
    };
  };
  one->Submit(statement("SELECT pg_sleep(0.1)"), collect(0, "before"));
  one->Submit(list("INSERT INTO " + table_ + " VALUES (1); INSERT INTO " + table_ +
                       " VALUES (2), (3)",
                   LoopRead::kExec),
              collect(1, "writes"));
  one->Submit(list("SELECT 1 AS x; SELECT count(*) AS n FROM " + table_ + "; SET application_name TO 'x'",
                   LoopRead::kRows),
              collect(2, "reads"));
  one->Submit(statement("SELECT count(*) AS n FROM " + table_), collect(3, "after"));
  ASSERT_TRUE(loop_->RunUntil([&] { return order.size() == 4; }, 10s));
  EXPECT_EQ(order, (std::vector<std::string>{"before", "writes", "reads", "after"}));
  for (auto& g : got) ASSERT_TRUE(*g) << g->error().message();
  EXPECT_EQ((*got[1])->exec.rowsAffected, 2) << "the last statement's count";
  EXPECT_EQ((*got[2])->rows.rows[0].as_object().at("n").as_int64(), 3) << "the last rows";
  EXPECT_EQ((*got[3])->rows.rows[0].as_object().at("n").as_int64(), 3);
  EXPECT_EQ(one->Stats().openConnections, 1) << "back in pipeline mode on the same connection";
}

TEST_F(LoopPoolTest, AFailureEndsAStatementListAndItsImplicitTransaction) {
  ASSERT_NO_FATAL_FAILURE(makeTable("id int PRIMARY KEY"));
  auto one = makePool(testing::DatabaseUrl(), 1);
  std::vector<LoopStatement> sts;
  sts.push_back(list("INSERT INTO " + table_ + " VALUES (1); SELECT 1 / 0; INSERT INTO " + table_ +
                         " VALUES (2)",
                     LoopRead::kExec));
  LoopStatement withArgs = list("SELECT $1", LoopRead::kRows);
  withArgs.args.emplace_back(1);
  sts.push_back(std::move(withArgs));
  sts.push_back(statement("SELECT count(*) AS n FROM " + table_));
  auto rs = runAll(*one, std::move(sts));
  ASSERT_FALSE(rs[0]);
  EXPECT_EQ(rs[0].error().message(), "ERROR: division by zero (SQLSTATE 22012)");
  ASSERT_FALSE(rs[1]);
  EXPECT_EQ(rs[1].error().message(), "a statement list takes no arguments");
  ASSERT_TRUE(rs[2]) << rs[2].error().message();
  // One simple-query message is one implicit transaction: the first
  // insert went with the failure.
  EXPECT_EQ(rs[2]->rows.rows[0].as_object().at("n").as_int64(), 0);
}

TEST_F(LoopPoolTest, WhatTheClientsSqlChangesInTheSessionIsResetWhenItsLeaseIsGivenBack) {
  auto one = makePool(testing::DatabaseUrl(), 1);
  auto lease = reserveNow(*loop_, *one);
  ASSERT_TRUE(lease);
  lease->MarkClientState();
  std::vector<LoopStatement> dirty;
  dirty.push_back(list("SET application_name TO 'dirty'; SET TimeZone TO 'Asia/Tokyo'; "
                       "PREPARE mine AS SELECT 1",
                       LoopRead::kExec));
  auto d = runAll(*lease, std::move(dirty));
  ASSERT_TRUE(d[0]) << d[0].error().message();
  lease.reset();
  std::vector<LoopStatement> look;
  LoopStatement q = statement(
      "SELECT current_setting('application_name') AS app, current_setting('TimeZone') AS tz, "
      "(SELECT count(*) FROM pg_prepared_statements WHERE name = 'mine') AS prepared");
  q.cached = false;
  look.push_back(std::move(q));
  auto r = runAll(*one, std::move(look));
  ASSERT_TRUE(r[0]) << r[0].error().message();
  const bj::object& row = r[0]->rows.rows[0].as_object();
  EXPECT_NE(row.at("app").as_string(), "dirty");
  EXPECT_EQ(row.at("tz").as_string(), "UTC");
  EXPECT_EQ(row.at("prepared").as_int64(), 0);
  EXPECT_EQ(one->Stats().openConnections, 1) << "reset, not closed";
}

TEST_F(LoopPoolTest, AStatementListCountsItsLastStatementAndCopyIsRefused) {
  auto one = makePool(testing::DatabaseUrl(), 1);
  std::vector<LoopStatement> sts;
  // The blocking connector's rule: the last statement's count, a SELECT's
  // included.
  sts.push_back(list("SELECT 1 FROM generate_series(1, 5); SELECT 1 FROM generate_series(1, 2)",
                     LoopRead::kExec));
  sts.push_back(list("COPY (SELECT 1) TO STDOUT", LoopRead::kExec));
  sts.push_back(list("CREATE TEMP TABLE loop_copy (x int); COPY loop_copy FROM STDIN", LoopRead::kExec));
  sts.push_back(statement("SELECT 3 AS x"));
  auto rs = runAll(*one, std::move(sts));
  ASSERT_TRUE(rs[0]) << rs[0].error().message();
  EXPECT_EQ(rs[0]->exec.rowsAffected, 2);
  ASSERT_FALSE(rs[1]);
  EXPECT_NE(rs[1].error().message().find("COPY TO STDOUT is not supported"), std::string::npos)
      << rs[1].error().message();
  // The connection went with the copy out; what waited behind it unsent
  // went to another, where a copy from the client is ended by the server.
  ASSERT_FALSE(rs[2]);
  EXPECT_EQ(rs[2].error().sqlstate(), "57014") << rs[2].error().message();
  ASSERT_TRUE(rs[3]) << rs[3].error().message();
  EXPECT_EQ(rs[3]->rows.rows[0].as_object().at("x").as_int64(), 3);
}

}  // namespace
}  // namespace kestrum::connector
