// The client's own SQL (ExecuteRaw, QueryRaw, Tx::ExecuteRaw) changes
// nothing that a later request sees: the connection it ran on is reset
// before it goes back to the pool. A pool of three connections; every one
// of them is looked at by holding all three at once in transactions.
#include <gtest/gtest.h>

#include <set>

#include "connector/postgres.h"
#include "test_db.h"

namespace kestrum::connector {
namespace {

using testing::UniqueName;

constexpr int kConns = 3;

class SessionReset : public ::testing::Test {
 protected:
  void SetUp() override {
    KS_REQUIRE_DB();
    PoolConfig cfg;
    cfg.maxOpenConns = kConns;
    cfg.maxIdleConns = kConns;
    conn_ = testing::Connected(testing::DatabaseUrl(), cfg, ctx_);
    ASSERT_TRUE(conn_);
    other_ = UniqueName("reset_other");
    marker_ = UniqueName("reset_marker");
    role_ = UniqueName("reset_role");
    exec("CREATE TABLE public." + marker_ + " (label text)");
    exec("INSERT INTO public." + marker_ + " VALUES ('public')");
    exec("CREATE SCHEMA " + other_);
    exec("CREATE TABLE " + other_ + "." + marker_ + " (label text)");
    exec("INSERT INTO " + other_ + "." + marker_ + " VALUES ('other')");
    exec("CREATE ROLE " + role_ + " NOLOGIN");
  }
  void TearDown() override {
    if (!conn_) return;
    (void)conn_->Execute(ctx_, "DROP SCHEMA IF EXISTS " + other_ + " CASCADE", {});
    (void)conn_->Execute(ctx_, "DROP TABLE IF EXISTS public." + marker_, {});
    (void)conn_->Disconnect(ctx_);
    // Dropped once no session of the pool can still be that role.
    auto admin = testing::Connected(testing::DatabaseUrl(), {}, ctx_);
    if (admin) (void)admin->Execute(ctx_, "DROP ROLE IF EXISTS " + role_, {});
  }

  void exec(const std::string& sql) {
    auto r = conn_->Execute(ctx_, sql, {});
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  struct Seen {
    std::string value;
    int64_t pid = 0;
  };
  // `expr` as text, on every connection of the pool: all of them are held
  // at once in transactions, so each one is a different connection.
  std::vector<Seen> onEveryConnection(const std::string& expr) {
    std::vector<std::unique_ptr<Tx>> txs;
    std::vector<Seen> seen;
    for (int i = 0; i < kConns; ++i) {
      auto tx = conn_->BeginTx(ctx_, {});
      EXPECT_TRUE(tx) << tx.error().message();
      if (!tx) return seen;
      txs.push_back(std::move(tx).value());
    }
    for (auto& tx : txs) {
      auto r = tx->Query(ctx_, "SELECT coalesce((" + expr + ")::text, '<null>') AS v, "
                               "pg_backend_pid()::int8 AS pid", {});
      EXPECT_TRUE(r) << expr << ": " << r.error().message();
      if (!r) continue;
      const auto& row = r->rows[0].as_object();
      seen.push_back({std::string(row.at("v").as_string()), row.at("pid").as_int64()});
      EXPECT_TRUE(tx->Rollback());
    }
    return seen;
  }

  Context ctx_;
  std::unique_ptr<Connector> conn_;
  std::string other_, marker_, role_;
};

TEST_F(SessionReset, SessionStateOfRawSqlReachesNoLaterRequest) {
  struct Case {
    std::string name;
    std::string sql;    // the client's statement
    std::string probe;  // an expression that shows its effect
  };
  const std::string tenant = "coalesce(current_setting('app.tenant_id', true), '')";
  const Case cases[] = {
      {"search_path", "SET search_path TO " + other_, "(SELECT label FROM " + marker_ + ")"},
      {"set_config search_path", "SELECT set_config('search_path', '" + other_ + "', false)",
       "current_setting('search_path')"},
      {"role", "SET ROLE " + role_, "current_user"},
      {"session authorization", "SET SESSION AUTHORIZATION " + role_, "session_user"},
      {"statement_timeout", "SET statement_timeout TO 12345", "current_setting('statement_timeout')"},
      {"time zone", "SET TIME ZONE 'Pacific/Chatham'", "current_setting('TimeZone')"},
      {"read only", "SET default_transaction_read_only TO on",
       "current_setting('default_transaction_read_only')"},
      {"isolation", "SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL SERIALIZABLE",
       "current_setting('default_transaction_isolation')"},
      {"custom setting", "SET app.tenant_id TO '7'", tenant},
      {"set_config custom", "SELECT set_config('app.tenant_id', '8', false)", tenant},
      {"DateStyle", "SET DateStyle TO 'SQL, DMY'", "current_setting('DateStyle')"},
      {"work_mem", "SET work_mem TO '77MB'", "current_setting('work_mem')"},
      {"temp table", "CREATE TEMP TABLE reset_tmp (x int)",
       "coalesce(to_regclass('pg_temp.reset_tmp')::text, '')"},
      {"prepare", "PREPARE reset_stmt AS SELECT 1",
       "(SELECT count(*) FROM pg_prepared_statements WHERE name = 'reset_stmt')"},
      {"listen", "LISTEN reset_channel; COMMIT", "(SELECT count(*) FROM pg_listening_channels())"},
      {"advisory lock", "SELECT pg_advisory_lock(4242)",
       "(SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid())"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Seen> before = onEveryConnection(c.probe);
    ASSERT_EQ(before.size(), static_cast<std::size_t>(kConns));
    const std::string clean = before[0].value;
    for (const Seen& s : before) ASSERT_EQ(s.value, clean);

    // The statement takes effect for the rest of its own request.
    auto raw = conn_->QueryRaw(ctx_,
                               c.sql + "; SELECT coalesce((" + c.probe +
                                   ")::text, '<null>') AS v, pg_backend_pid()::int8 AS pid",
                               {});
    ASSERT_TRUE(raw) << raw.error().message();
    const auto& row = raw->rows[0].as_object();
    EXPECT_NE(row.at("v").as_string(), clean);
    const int64_t rawPid = row.at("pid").as_int64();

    // No connection shows it afterwards, the one it ran on included, and
    // that connection was reset rather than replaced.
    std::set<int64_t> pids;
    for (const Seen& s : onEveryConnection(c.probe)) {
      EXPECT_EQ(s.value, clean);
      pids.insert(s.pid);
    }
    EXPECT_EQ(pids.size(), static_cast<std::size_t>(kConns));
    EXPECT_EQ(pids.count(rawPid), 1u);
  }
  EXPECT_LE(conn_->GetPoolStats().openConnections, kConns);
}

// A raw batch that fails after its setting was committed, and one that
// leaves a transaction open, leave nothing behind either.
TEST_F(SessionReset, FailedOrUnfinishedRawSqlLeavesNothing) {
  const std::string probe = "current_setting('search_path')";
  const std::string clean = onEveryConnection(probe).at(0).value;
  struct Case {
    const char* name;
    std::string sql;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {"error after commit", "SET search_path TO " + other_ + "; COMMIT; SELECT 1/0",
       "ERROR: division by zero (SQLSTATE 22012)"},
      {"open transaction", "BEGIN; SET search_path TO " + other_, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = conn_->ExecuteRaw(ctx_, c.sql, {});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    for (const Seen& s : onEveryConnection(probe)) EXPECT_EQ(s.value, clean);
  }
  EXPECT_LE(conn_->GetPoolStats().openConnections, kConns);
}

// Within a transaction, the client's settings hold for the transaction's
// own statements; after it ends, for nobody.
TEST_F(SessionReset, RawSettingsInsideATransactionEndWithIt) {
  const std::string probe = "(SELECT label FROM " + marker_ + ")";
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    auto tx = conn_->BeginTx(ctx_, {});
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE((*tx)->ExecuteRaw(ctx_, "SET search_path TO " + other_, {}));
    for (int i = 0; i < 2; ++i) {
      auto r = (*tx)->Query(ctx_, "SELECT " + probe + " AS v", {});
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->rows[0].as_object().at("v").as_string(), "other");
    }
    ASSERT_TRUE(commit ? (*tx)->Commit() : (*tx)->Rollback());
    tx->reset();
    for (const Seen& s : onEveryConnection(probe)) EXPECT_EQ(s.value, "public");
  }
}

// The reset drops the connection's prepared statements, and its cache
// forgets them: the next run prepares again at once instead of missing.
TEST_F(SessionReset, StatementCacheStartsAfreshAfterAReset) {
  PoolConfig cfg;
  cfg.maxOpenConns = 1;
  auto one = testing::Connected(testing::DatabaseUrl(), cfg, ctx_);
  ASSERT_TRUE(one);
  const std::string sql = "SELECT label FROM public." + marker_ + " WHERE length(label) > $1";
  const std::string count =
      "SELECT count(*) AS n FROM pg_prepared_statements WHERE statement = $1";
  auto preparedNow = [&] {
    auto r = one->Query(ctx_, count, {bj::value(bj::string(sql))});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->rows[0].as_object().at("n").as_int64() : -1;
  };
  auto read = [&] {
    std::string out;
    auto r = one->QueryJson(ctx_, sql, {bj::value(1)}, RowShape::kFirst, out);
    return r ? out : "error: " + r.error().message();
  };
  ASSERT_EQ(read(), R"({"label":"public"})");
  ASSERT_EQ(read(), R"({"label":"public"})");
  ASSERT_EQ(preparedNow(), 1);
  ASSERT_TRUE(one->ExecuteRaw(ctx_, "SET work_mem TO '64MB'", {}));
  EXPECT_EQ(preparedNow(), 0);
  EXPECT_EQ(read(), R"({"label":"public"})");
  EXPECT_EQ(preparedNow(), 1);
  (void)one->Disconnect(ctx_);
}

}  // namespace
}  // namespace kestrum::connector
