// The per-connection cache of prepared statements behind QueryText, on a
// pool of one connection so that every statement meets the same session (and pg_prepared_statements shows that session's).
#include <gtest/gtest.h>

#include <cstdlib>

#include "connector/pg_session.h"
#include "connector/postgres.h"
#include "connector/statement_name.h"
#include "test_db.h"

namespace kestrum::connector {
namespace {

using namespace std::chrono_literals;
using testing::UniqueName;

class StatementCache : public ::testing::Test {
 protected:
  void SetUp() override {
    KS_REQUIRE_DB();
    conn_ = connect(testing::DatabaseUrl());
    ASSERT_TRUE(conn_);
    table_ = UniqueName("conn_cache");
    exec("CREATE TABLE " + table_ + " (id int PRIMARY KEY, v int)");
    exec("INSERT INTO " + table_ + " SELECT g, g * 10 FROM generate_series(1, 5) g");
  }
  void TearDown() override {
    if (!conn_) return;
    (void)conn_->Execute(ctx_, "DROP TABLE IF EXISTS " + table_, {});
    (void)conn_->Disconnect(ctx_);
  }

  // A pool of one connection.
  std::unique_ptr<Connector> connect(const std::string& url) {
    PoolConfig cfg;
    cfg.maxOpenConns = 1;
    cfg.maxIdleConns = 1;
    return testing::Connected(url, cfg, ctx_);
  }

  void exec(const std::string& sql) {
    auto r = conn_->Execute(ctx_, sql, {});
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // The JSON text QueryJson gives for the first row, or the error message.
  std::string first(const std::string& sql, Args args, const Context* ctx = nullptr) {
    std::string out;
    auto r = conn_->QueryJson(ctx ? *ctx : ctx_, sql, args, RowShape::kFirst, out);
    return r ? out : "error: " + r.error().message();
  }
  // How many statements the session has prepared (with `text`, if given).
  int64_t prepared(const std::string& text = "", Connector* conn = nullptr) {
    if (conn == nullptr) conn = conn_.get();
    auto r = text.empty()
                 ? conn->Query(ctx_, "SELECT count(*) AS n FROM pg_prepared_statements", {})
                 : conn->Query(ctx_,
                               "SELECT count(*) AS n FROM pg_prepared_statements "
                               "WHERE statement = $1",
                               {bj::value(bj::string(text))});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->rows[0].as_object().at("n").as_int64() : -1;
  }
  std::string byId() { return "SELECT v FROM " + table_ + " WHERE id = $1"; }

  Context ctx_;
  std::unique_ptr<Connector> conn_;
  std::string table_;
};

TEST_F(StatementCache, PreparedOnTheSecondRunAndReusedAfter) {
  const std::string sql = byId();
  EXPECT_EQ(first(sql, {bj::value(1)}), R"({"v":10})");
  EXPECT_EQ(prepared(sql), 0);
  EXPECT_EQ(first(sql, {bj::value(2)}), R"({"v":20})");
  EXPECT_EQ(prepared(sql), 1);
  for (int id = 3; id <= 5; ++id) {
    EXPECT_EQ(first(sql, {bj::value(id)}), R"({"v":)" + std::to_string(id * 10) + "}");
  }
  EXPECT_EQ(first(sql, {bj::value(99)}), "null");
  EXPECT_EQ(prepared(), 1);

  // A text without parameters, run after ones with: nothing of the last
  // arguments is bound to it.
  const std::string all = "SELECT count(*) AS n FROM " + table_;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(first(all, {}), R"({"n":5})");
  EXPECT_EQ(first(sql, {bj::value(5)}), R"({"v":50})");
  EXPECT_EQ(prepared(), 2);

  // Row pieces share the cache with the JSON text.
  RowPieces p;
  Status st = conn_->QueryText(ctx_, sql, {bj::value(4)}, {RowShape::kMembers, {}, {"v"}, {}}, p);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(p.rows, 1);
  EXPECT_EQ(p.values.at(0), bj::value(40));
  EXPECT_EQ(prepared(), 2);
}

TEST_F(StatementCache, TextsSeenOnceAndOtherCallsPrepareNothing) {
  for (int n = 1; n <= 20; ++n) {
    EXPECT_EQ(first("SELECT v FROM " + table_ + " WHERE id IN (" + std::to_string(n % 5 + 1) +
                        ", $1) ORDER BY id LIMIT " + std::to_string(n),
                    {bj::value(0)}),
              R"({"v":)" + std::to_string((n % 5 + 1) * 10) + "}");
  }
  // Query and Execute (raw SQL among them) never prepare.
  for (int i = 0; i < 3; ++i) {
    auto r = conn_->Query(ctx_, byId(), {bj::value(1)});
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(prepared(), 0);
}

TEST_F(StatementCache, StaysWithinItsBound) {
  constexpr auto kMaxPrepared = ConnSettings::kDefaultStatementCacheSize;
  const int texts = static_cast<int>(kMaxPrepared) + 20;
  for (int round = 0; round < 2; ++round) {
    for (int n = 0; n < texts; ++n) {
      // The same rows through texts that differ.
      const std::string sql = "SELECT v, " + std::to_string(n) + " AS n FROM " + table_ +
                              " WHERE id = $1";
      ASSERT_EQ(first(sql, {bj::value(n % 5 + 1)}),
                R"({"n":)" + std::to_string(n) + R"(,"v":)" + std::to_string((n % 5 + 1) * 10) +
                    "}");
    }
  }
  EXPECT_LE(prepared(), static_cast<int64_t>(kMaxPrepared));
  EXPECT_GE(prepared(), static_cast<int64_t>(kMaxPrepared) - 1);
}

TEST_F(StatementCache, LongTextsAreBoundByTheirSize) {
  const std::size_t textBytes = PgSession::kMaxCachedStatementBytes - 1000;
  const std::size_t fit = PgSession::kMaxPreparedBytes / textBytes;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t n = 0; n < fit + 10; ++n) {
      std::string sql = "SELECT v FROM " + table_ + " WHERE id = $1 /* " + std::to_string(n) + " ";
      sql.append(textBytes - sql.size() - 3, 'x').append(" */");
      ASSERT_EQ(sql.size(), textBytes);
      ASSERT_EQ(first(sql, {bj::value(2)}), R"({"v":20})");
    }
  }
  EXPECT_LE(prepared(), static_cast<int64_t>(fit));
  EXPECT_GE(prepared(), static_cast<int64_t>(fit) - 1);

  // Longer texts are never prepared.
  std::string longer = "SELECT v FROM " + table_ + " WHERE id = $1 /* ";
  longer.append(PgSession::kMaxCachedStatementBytes, 'y').append(" */");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(first(longer, {bj::value(3)}), R"({"v":30})");
  EXPECT_EQ(prepared(longer), 0);
}

// What raw SQL or a schema change does behind the cache's back: the next
// run answers as if nothing had been prepared.
TEST_F(StatementCache, RecoversWhenTheServerSideChanges) {
  const std::string sql = byId();
  ASSERT_EQ(first(sql, {bj::value(1)}), R"({"v":10})");
  ASSERT_EQ(first(sql, {bj::value(1)}), R"({"v":10})");
  ASSERT_EQ(prepared(sql), 1);

  exec("DEALLOCATE ALL");
  EXPECT_EQ(first(sql, {bj::value(2)}), R"({"v":20})");
  EXPECT_EQ(first(sql, {bj::value(3)}), R"({"v":30})");
  EXPECT_EQ(prepared(sql), 1);

  exec("DISCARD ALL");
  EXPECT_EQ(first(sql, {bj::value(2)}), R"({"v":20})");

  // The result type changes: the prepared statement cannot be executed.
  ASSERT_EQ(first(sql, {bj::value(2)}), R"({"v":20})");
  exec("ALTER TABLE " + table_ + " ALTER COLUMN v TYPE text");
  EXPECT_EQ(first(sql, {bj::value(2)}), R"({"v":"20"})");
  EXPECT_EQ(first(sql, {bj::value(2)}), R"({"v":"20"})");
  EXPECT_EQ(first(sql, {bj::value(3)}), R"({"v":"30"})");
}

TEST_F(StatementCache, ErrorsAndCancellationOfAPreparedStatement) {
  const std::string div = "SELECT 10 / $1::int AS x";
  ASSERT_EQ(first(div, {bj::value(2)}), R"({"x":5})");
  ASSERT_EQ(first(div, {bj::value(5)}), R"({"x":2})");
  ASSERT_EQ(prepared(div), 1);
  EXPECT_EQ(first(div, {bj::value(0)}), "error: ERROR: division by zero (SQLSTATE 22012)");
  EXPECT_EQ(first(div, {bj::value(1)}), R"({"x":10})");

  const std::string sleep = "SELECT pg_sleep($1::float8)::text AS s";
  ASSERT_EQ(first(sleep, {bj::value(0)}), R"({"s":""})");
  ASSERT_EQ(first(sleep, {bj::value(0)}), R"({"s":""})");
  ASSERT_EQ(prepared(sleep), 1);
  Context stmt;
  const auto start = std::chrono::steady_clock::now();
  {
    testing::CancelAfter cancel(stmt, 200ms);
    EXPECT_EQ(first(sleep, {bj::value(30)}, &stmt), "error: context canceled");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(first(sleep, {bj::value(0)}), R"({"s":""})");
  EXPECT_EQ(first(div, {bj::value(10)}), R"({"x":1})");
}

TEST(PreparedStatementName, OneNamePerTextEverywhere) {
  // The name depends on nothing but the text: the same in every process
  // and every build.
  EXPECT_EQ(PreparedStatementName("SELECT 1"), "ks_4c171cf27d659b06b1c2cfa629c0ca42");
  EXPECT_EQ(PreparedStatementName(""), "ks_6c62272e07bb014262b821756295c58d");
  EXPECT_EQ(PreparedStatementName("SELECT 1"), PreparedStatementName(std::string("SELECT ") + "1"));
  EXPECT_NE(PreparedStatementName("SELECT 1"), PreparedStatementName("SELECT 2"));
  EXPECT_NE(PreparedStatementName("SELECT $1"), PreparedStatementName("SELECT $1 "));
  EXPECT_EQ(PreparedStatementName(std::string(100000, 'x')).size(), 35u);
}

// Statements are named after their text, on every connection alike; a
// name already taken on the server holds the same statement and is used.
TEST_F(StatementCache, NamedAfterTheirTextAndATakenNameIsUsed) {
  const std::string sql = byId();
  auto nameOf = [this](const std::string& text, Connector& c) {
    auto r = c.Query(ctx_, "SELECT name FROM pg_prepared_statements WHERE statement = $1",
                     {bj::value(bj::string(text))});
    EXPECT_TRUE(r) << r.error().message();
    return r && r->count == 1 ? std::string(r->rows[0].as_object().at("name").as_string())
                              : std::string("<none>");
  };
  auto other = connect(testing::DatabaseUrl());
  ASSERT_TRUE(other);
  for (Connector* c : {conn_.get(), other.get()}) {
    std::string out;
    for (int id = 1; id <= 2; ++id) {
      ASSERT_TRUE(c->QueryJson(ctx_, sql, {bj::value(id)}, RowShape::kFirst, out));
    }
    EXPECT_EQ(nameOf(sql, *c), PreparedStatementName(sql));
  }
  (void)other->Disconnect(ctx_);

  // Someone else prepared the text under its name first: the cache's
  // prepare finds it there (42P05) and executes it.
  const std::string count = "SELECT count(*) AS n FROM " + table_ + " WHERE id <= $1";
  exec("PREPARE " + PreparedStatementName(count) + " AS " + count);
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(first(count, {bj::value(n)}), R"({"n":)" + std::to_string(n) + "}");
  EXPECT_EQ(prepared(), 2);
}

// The cache drops only statements it prepared, one name at a time; a
// statement of someone else's survives eviction and every recovery.
TEST_F(StatementCache, DropsOnlyItsOwnStatements) {
  auto small = connect(testing::UrlWith("statement_cache_size=2"));
  ASSERT_TRUE(small);
  auto run = [&](const std::string& sql, int id) {
    std::string out;
    auto r = small->QueryJson(ctx_, sql, {bj::value(id)}, RowShape::kFirst, out);
    return r ? out : "error: " + r.error().message();
  };
  ASSERT_TRUE(small->Execute(ctx_, "PREPARE someone_else AS SELECT 42", {}));
  auto theirs = [&] { return prepared("PREPARE someone_else AS SELECT 42", small.get()); };
  for (int n = 0; n < 5; ++n) {
    const std::string sql = "SELECT v, " + std::to_string(n) + " AS n FROM " + table_ + " WHERE id = $1";
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(run(sql, 1), R"({"n":)" + std::to_string(n) + R"(,"v":10})");
    }
  }
  EXPECT_EQ(prepared("", small.get()), 3);  // two of ours, one of theirs
  EXPECT_EQ(theirs(), 1);

  // Lost behind the cache's back, then a result type that changed.
  const std::string sql = "SELECT v, 4 AS n FROM " + table_ + " WHERE id = $1";
  ASSERT_TRUE(small->Execute(ctx_, "DEALLOCATE " + PreparedStatementName(sql), {}));
  EXPECT_EQ(run(sql, 2), R"({"n":4,"v":20})");
  EXPECT_EQ(run(sql, 2), R"({"n":4,"v":20})");
  ASSERT_TRUE(small->Execute(ctx_, "ALTER TABLE " + table_ + " ALTER COLUMN v TYPE text", {}));
  EXPECT_EQ(run(sql, 2), R"({"n":4,"v":"20"})");
  EXPECT_EQ(run(sql, 3), R"({"n":4,"v":"30"})");
  EXPECT_EQ(theirs(), 1);
  (void)small->Disconnect(ctx_);
}

// statement_cache_size in the URL, else KESTRUM_STATEMENT_CACHE_SIZE, else
// the default; 0 runs every statement unnamed.
TEST_F(StatementCache, SizeFromTheUrlOrTheEnvironment) {
  struct Case {
    const char* param;  // added to the URL when not empty
    const char* env;    // KESTRUM_STATEMENT_CACHE_SIZE when not null
    int64_t want;       // statements prepared after 5 texts ran 3 times each
  };
  const Case cases[] = {
      {"statement_cache_size=0", nullptr, 0},
      {"", "0", 0},
      {"", "", 5},  // empty: unset
      {"", "2", 2},
      {"statement_cache_size=3", "0", 3},  // the URL wins
      {"statement_cache_size=0", "4", 0},
      {"statement_cache_size=100", nullptr, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.param) + " / " + (c.env ? c.env : "unset"));
    if (c.env != nullptr) ::setenv("KESTRUM_STATEMENT_CACHE_SIZE", c.env, 1);
    auto conn = connect(*c.param ? testing::UrlWith(c.param) : std::string(testing::DatabaseUrl()));
    ::unsetenv("KESTRUM_STATEMENT_CACHE_SIZE");
    ASSERT_TRUE(conn);
    for (int round = 0; round < 3; ++round) {
      for (int n = 0; n < 5; ++n) {
        std::string out;
        const std::string sql = "SELECT v, " + std::to_string(n) + " AS n FROM " + table_ + " WHERE id = $1";
        auto r = conn->QueryJson(ctx_, sql, {bj::value(n + 1)}, RowShape::kFirst, out);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(out, R"({"n":)" + std::to_string(n) + R"(,"v":)" + std::to_string((n + 1) * 10) + "}");
      }
    }
    EXPECT_EQ(prepared("", conn.get()), c.want);
    (void)conn->Disconnect(ctx_);
  }
}

}  // namespace
}  // namespace kestrum::connector
