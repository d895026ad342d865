// Connecting, pool limits, cancellation and broken connections against the
// test server. Each test uses its own connector whose connections carry a
// unique application_name, so that the server's view of them can be checked
// (and their backends terminated) without touching other tests.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "connector/postgres.h"
#include "test_db.h"

namespace kestrum::connector {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::UniqueName;

class PostgresPool : public ::testing::Test {
 protected:
  void SetUp() override {
    KS_REQUIRE_DB();
    admin_ = testing::Connected(testing::DatabaseUrl(), {}, ctx_);
    ASSERT_TRUE(admin_);
    app_ = UniqueName("kestrum_test");
  }
  void TearDown() override {
    if (conn_) (void)conn_->Disconnect(ctx_);
    if (admin_) (void)admin_->Disconnect(ctx_);
  }

  // The connector under test, its connections named app_.
  Connector& open(PoolConfig cfg = {}) {
    conn_ = testing::Connected(testing::UrlWith("application_name=" + app_), cfg, ctx_);
    EXPECT_TRUE(conn_);
    return *conn_;
  }
  int64_t backends(const std::string& extra = "") {
    auto r = admin_->QueryRow(
        ctx_, "SELECT count(*) AS n FROM pg_stat_activity WHERE application_name = $1" + extra,
        Args{bj::value(app_)});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->rows[0].as_object().at("n").as_int64() : -1;
  }
  // Terminates every backend of the connector under test and waits until
  // they are gone.
  void terminateAll() {
    auto r = admin_->Query(ctx_,
                           "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                           "WHERE application_name = $1",
                           Args{bj::value(app_)});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(Eventually([&] { return backends() == 0; }));
  }
  Status selectOne(const Context& ctx) {
    auto r = conn_->QueryRow(ctx, "SELECT 1 AS one", {});
    if (!r) return std::move(r).error();
    EXPECT_EQ(r->rows[0].as_object().at("one"), 1);
    return Ok();
  }

  Context ctx_;
  std::unique_ptr<Connector> admin_;
  std::unique_ptr<Connector> conn_;
  std::string app_;
};

// A direct dsn that does not parse fails Connect before anything opens:
// the connector stays unconnected, its sessions dial nothing, and the
// password is in no message.
TEST_F(PostgresPool, UnparsableDirectDsnConnectsNothing) {
  auto conn = NewPostgresConnector(testing::UrlWith("application_name=" + app_), {},
                                   "host=127.0.0.1 password='s3cr3t-pw");
  Status st = conn->Connect(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().find("s3cr3t"), std::string::npos) << st.error().message();
  EXPECT_EQ(backends(), 0);
  auto session = conn->OpenSession(ctx_);
  EXPECT_FALSE(session);
  EXPECT_FALSE(conn->Execute(ctx_, "SELECT 1", {}));
}

TEST_F(PostgresPool, StatisticsBeforeAndAfterConnect) {
  auto c = NewPostgresConnector(testing::DatabaseUrl(), {});
  PoolStats zero = c->GetPoolStats();
  EXPECT_EQ(zero.maxOpenConnections, 0);
  EXPECT_EQ(zero.openConnections, 0);
  EXPECT_EQ(zero.waitCount, 0);
  ASSERT_TRUE(c->Connect(ctx_));
  PoolStats s = c->GetPoolStats();
  EXPECT_EQ(s.maxOpenConnections, 20);
  EXPECT_EQ(s.openConnections, 1);  // the ping's connection stays
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.inUse, 0);
  ASSERT_TRUE(c->Disconnect(ctx_));
  PoolStats closed = c->GetPoolStats();
  EXPECT_EQ(closed.openConnections, 0);
  EXPECT_EQ(closed.maxOpenConnections, 20);
  auto after = c->Query(ctx_, "SELECT 1", {});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "connection pool is closed");
}

TEST_F(PostgresPool, ConnectFailuresNameTheStepAndHideTheAddress) {
  struct Case { std::string dsn; std::string want; };
  const Case cases[] = {
      {"postgres://kuser:topsecret@127.0.0.1:1/db?sslmode=disable",
       "failed to ping postgres: could not connect to server: Connection refused"},
      {"host=127.0.0.1 port=1 user=kuser password=topsecret sslmode=disable",
       "failed to ping postgres: could not connect to server: Connection refused"},
      {testing::UrlWithDatabase("conn_no_such_db"),
       "failed to ping postgres: could not connect to server: FATAL: database "
       "\"conn_no_such_db\" does not exist"},
      {"host=127.0.0.1 password=topsecret junk",
       "failed to open postgres connection: invalid connection string: missing \"=\" after "
       "\"***\" in connection info string"},
      {"postgres://kuser:topsecret@127.0.0.1:1/db?bogus=1",
       "failed to open postgres connection: invalid connection string: invalid URI query "
       "parameter: \"***\""},
      {"postgres://kuser:topsecret@no-such-host.invalid:5432/db?sslmode=disable",
       "failed to ping postgres: could not connect to server: could not translate host name to "
       "address: Name or service not known"},
  };
  for (const auto& c : cases) {
    auto conn = NewPostgresConnector(c.dsn, {});
    Status st = conn->Connect(ctx_);
    ASSERT_FALSE(st) << c.dsn;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(st.error().message().find("topsecret"), std::string::npos);
    EXPECT_EQ(st.error().message().find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(conn->GetPoolStats().openConnections, 0);
    EXPECT_EQ(conn->GetPoolStats().maxOpenConnections, 0);
  }
}

TEST_F(PostgresPool, ConnectUnderACancelledContext) {
  Context cancelled;
  cancelled.Cancel();
  auto conn = NewPostgresConnector(testing::DatabaseUrl(), {});
  Status st = conn->Connect(cancelled);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to ping postgres: context canceled");
  EXPECT_EQ(st.error().kind(), ErrorKind::kCancelled);
}

TEST_F(PostgresPool, CancelledStatementIsCancelledOnTheServer) {
  open();
  Context stmt;
  auto start = std::chrono::steady_clock::now();
  {
    testing::CancelAfter cancel(stmt, 200ms);
    auto r = conn_->Query(stmt, "SELECT pg_sleep(30)", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "context canceled");
    EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(backends(" AND state = 'active'"), 0);
  // Drained and reused.
  PoolStats s = conn_->GetPoolStats();
  EXPECT_EQ(s.openConnections, 1);
  EXPECT_EQ(s.idle, 1);
  EXPECT_TRUE(selectOne(ctx_));
  EXPECT_EQ(conn_->GetPoolStats().openConnections, 1);
}

TEST_F(PostgresPool, CancelledContextSendsNothing) {
  open();
  std::string t = UniqueName("conn_pool");
  ASSERT_TRUE(conn_->Execute(ctx_, "CREATE TABLE " + t + " (a int)", {}));
  Context cancelled;
  cancelled.Cancel();
  auto r = conn_->Execute(cancelled, "INSERT INTO " + t + " VALUES (1)", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  auto n = conn_->QueryRow(ctx_, "SELECT count(*) AS n FROM " + t, {});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->rows[0].as_object().at("n"), 0);
  ASSERT_TRUE(conn_->Execute(ctx_, "DROP TABLE " + t, {}));
}

TEST_F(PostgresPool, WaitersAreBoundedAndCounted) {
  open({2, 2, 0, 0});
  constexpr int kThreads = 6;
  std::latch go(kThreads);
  std::vector<std::future<Status>> fs;
  for (int i = 0; i < kThreads; ++i) {
    fs.push_back(std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      auto r = conn_->Query(ctx_, "SELECT pg_sleep(0.3)", {});
      return r ? Ok() : Status(std::move(r).error());
    }));
  }
  // The server never sees more than two of our connections.
  int64_t most = 0;
  for (int i = 0; i < 20; ++i) {
    most = std::max(most, backends());
    std::this_thread::sleep_for(20ms);
  }
  for (auto& f : fs) {
    Status st = f.get();
    EXPECT_TRUE(st) << st.error().message();
  }
  EXPECT_LE(most, 2);
  PoolStats s = conn_->GetPoolStats();
  EXPECT_GE(s.waitCount, 4);
  EXPECT_GE(s.waitDurationMs, 300);
  EXPECT_EQ(s.openConnections, 2);
  EXPECT_EQ(s.inUse, 0);
}

TEST_F(PostgresPool, CancelledWaiterGivesUp) {
  open({1, 1, 0, 0});
  auto tx = conn_->BeginTx(ctx_, {});  // holds the only connection
  ASSERT_TRUE(tx);
  Context waiter;
  {
    testing::CancelAfter cancel(waiter, 100ms);
    Status st = selectOne(waiter);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "context canceled");
  }
  EXPECT_EQ(conn_->GetPoolStats().waitCount, 1);
  ASSERT_TRUE((*tx)->Rollback());
  EXPECT_TRUE(selectOne(ctx_));
}

TEST_F(PostgresPool, IdleConnectionsAreClosedAfterTheIdleTime) {
  open({5, 5, 0, 300});
  ASSERT_EQ(backends(), 1);
  ASSERT_TRUE(Eventually([&] { return conn_->GetPoolStats().maxIdleTimeClosed == 1; }));
  PoolStats s = conn_->GetPoolStats();
  EXPECT_EQ(s.openConnections, 0);
  EXPECT_TRUE(Eventually([&] { return backends() == 0; }));
  EXPECT_TRUE(selectOne(ctx_));
}

TEST_F(PostgresPool, OldConnectionsAreReplaced) {
  open({5, 5, 500, 0});
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(selectOne(ctx_));
  // The first connection was closed for its age (when handed out or by the
  // cleaner); under load the second may already have aged out as well.
  PoolStats s = conn_->GetPoolStats();
  EXPECT_GE(s.maxLifetimeClosed, 1);
  EXPECT_LE(s.openConnections, 1);
  EXPECT_EQ(s.maxIdleTimeClosed, 0);
}

TEST_F(PostgresPool, SurplusIdleConnectionsAreClosed) {
  open({4, 1, 0, 0});
  std::vector<std::unique_ptr<Tx>> txs;
  for (int i = 0; i < 3; ++i) {
    auto tx = conn_->BeginTx(ctx_, {});
    ASSERT_TRUE(tx);
    txs.push_back(std::move(tx).value());
  }
  EXPECT_EQ(backends(), 3);
  txs.clear();
  PoolStats s = conn_->GetPoolStats();
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.maxIdleClosed, 2);
  EXPECT_TRUE(Eventually([&] { return backends() == 1; }));
}

TEST_F(PostgresPool, TerminatedIdleConnectionIsReplacedTransparently) {
  open();
  ASSERT_TRUE(selectOne(ctx_));
  terminateAll();
  Status st = selectOne(ctx_);
  EXPECT_TRUE(st) << st.error().message();
  PoolStats s = conn_->GetPoolStats();
  EXPECT_EQ(s.openConnections, 1);
  EXPECT_EQ(backends(), 1);
}

TEST_F(PostgresPool, TerminatedConnectionInATransactionFailsAndIsDropped) {
  open();
  auto tx = conn_->BeginTx(ctx_, {});
  ASSERT_TRUE(tx);
  terminateAll();
  auto r = (*tx)->Execute(ctx_, "SELECT 1", {});
  ASSERT_FALSE(r);
  // Whether libpq reads the server's farewell or finds the socket closed
  // depends on timing.
  const std::string msg = r.error().message();
  EXPECT_TRUE(msg ==
                  "FATAL: terminating connection due to administrator command (SQLSTATE 57P01)" ||
              msg == "server closed the connection unexpectedly" ||
              msg == "no connection to the server")
      << msg;
  EXPECT_EQ(r.error().kind(), ErrorKind::kConnectionLost);
  EXPECT_FALSE((*tx)->Commit());
  tx->reset();
  EXPECT_EQ(conn_->GetPoolStats().openConnections, 0);
  EXPECT_TRUE(selectOne(ctx_));
}

TEST_F(PostgresPool, ConcurrentStatementsShareThePool) {
  open({4, 2, 0, 0});
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        auto r = conn_->Query(ctx_, "SELECT $1::int + $2::int AS s",
                              Args{bj::value(t), bj::value(i)});
        if (!r || r->rows[0].as_object().at("s") != t + i) failures++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);
  PoolStats s = conn_->GetPoolStats();
  EXPECT_LE(s.openConnections, 4);
  EXPECT_EQ(s.inUse, 0);
  EXPECT_LE(s.idle, 2);
}


// A session is a connection of its own, to the direct dsn when one is
// given: outside the pool's figures, keeping its settings and locks from
// one statement to the next, each statement committing on its own, and
// closed (its locks released) with the object.
TEST_F(PostgresPool, SessionIsAConnectionOfItsOwnThatEndsWithIt) {
  const std::string direct = app_ + "_direct";
  conn_ = NewPostgresConnector(testing::UrlWith("application_name=" + app_), {},
                               testing::UrlWith("application_name=" + direct));
  ASSERT_TRUE(conn_->Connect(ctx_));
  auto opened = conn_->OpenSession(ctx_);
  ASSERT_TRUE(opened) << opened.error().message();
  std::unique_ptr<Session> session = std::move(opened).value();
  EXPECT_FALSE(session->InTransaction());
  ASSERT_TRUE(session->Execute(ctx_, "SET lock_timeout = '7s'", {}));
  ASSERT_TRUE(session->Query(ctx_, "SELECT pg_advisory_lock(7340033)", {}));
  auto got = session->Query(ctx_,
                            "SELECT current_setting('lock_timeout') AS t, current_setting("
                            "'application_name') AS app, now() = statement_timestamp() AS own",
                            {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(bj::serialize(got->rows), R"([{"t":"7s","app":")" + direct + R"(","own":true}])");
  const PoolStats stats = conn_->GetPoolStats();
  EXPECT_EQ(stats.inUse, 0);
  EXPECT_EQ(stats.openConnections, 1);
  const std::string held =
      "SELECT count(*) AS n FROM pg_locks WHERE locktype = 'advisory' AND objid = 7340033";
  auto locks = admin_->QueryRow(ctx_, held, {});
  ASSERT_TRUE(locks);
  EXPECT_EQ(locks->rows[0].as_object().at("n").as_int64(), 1);
  session.reset();
  EXPECT_TRUE(Eventually([&] {
    auto r = admin_->QueryRow(ctx_, held, {});
    return r && r->rows[0].as_object().at("n").as_int64() == 0;
  }));
}

}  // namespace
}  // namespace kestrum::connector
