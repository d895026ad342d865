// A query engine over the throwaway test database, in a PostgreSQL schema
// of its own per test (tests run in parallel against one server), with a
// connector wrapper that records every statement the engine sends.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "connector/postgres.h"
#include "query/engine/engine.h"
#include "query/engine/push_schema.h"
#include "schema/parser.h"
#include "schema/validator.h"
#include "support/migration_pairs.h"
#include "support/schema_text.h"
#include "support/scratch_schema.h"

namespace kestrum::engine::testing {

namespace bj = boost::json;

// Forwards to a real connector and records the SQL of every statement.
class RecordingConnector : public connector::Connector {
 public:
  explicit RecordingConnector(connector::Connector& inner) : inner_(inner) {}

  Result<std::unique_ptr<connector::Tx>> BeginTx(const Context& ctx,
                                                 const connector::TxOptions& o) override {
    return inner_.BeginTx(ctx, o);
  }
  Status Connect(const Context& ctx) override { return inner_.Connect(ctx); }
  Status Disconnect(const Context& ctx) override { return inner_.Disconnect(ctx); }
  Result<connector::ExecResult> Execute(const Context& ctx, std::string_view sql,
                                        const connector::Args& args) override {
    record(sql);
    return inner_.Execute(ctx, sql, args);
  }
  std::string_view GetDialect() const override { return inner_.GetDialect(); }
  connector::PoolStats GetPoolStats() const override { return inner_.GetPoolStats(); }
  Status Ping(const Context& ctx) override { return inner_.Ping(ctx); }
  Result<connector::QueryResult> Query(const Context& ctx, std::string_view sql,
                                       const connector::Args& args) override {
    record(sql);
    return inner_.Query(ctx, sql, args);
  }
  Status QueryText(const Context& ctx, std::string_view sql, const connector::Args& args,
                   const connector::RowTextSpec& spec, connector::RowPieces& out) override {
    record(sql);
    return inner_.QueryText(ctx, sql, args, spec, out);
  }
  Result<connector::QueryResult> QueryRow(const Context& ctx, std::string_view sql,
                                          const connector::Args& args) override {
    record(sql);
    return inner_.QueryRow(ctx, sql, args);
  }

  std::vector<std::string> statements() const {
    std::lock_guard<std::mutex> lk(mu_);
    return statements_;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    statements_.clear();
  }
  // Forgets every statement after the first `n`.
  void truncate(std::size_t n) {
    std::lock_guard<std::mutex> lk(mu_);
    if (statements_.size() > n) statements_.resize(n);
  }

 private:
  void record(std::string_view sql) {
    std::lock_guard<std::mutex> lk(mu_);
    statements_.emplace_back(sql);
  }

  connector::Connector& inner_;
  mutable std::mutex mu_;
  std::vector<std::string> statements_;
};

// The datasource block that a test schema of its own starts with.
inline constexpr std::string_view kHeader = ::kestrum::testing::kPostgresDatasource;

// Users, their optional profile, posts with an optional author, comments.
inline constexpr std::string_view kBlogSchema = R"(
datasource db {
  provider = "postgresql"
  url      = env("DATABASE_URL")
}

enum Role {
  USER
  ADMIN
}

model User {
  id        Int      @id @default(autoincrement())
  email     String   @unique
  name      String?
  role      Role     @default(USER)
  createdAt DateTime @default(now())
  posts     Post[]
  profile   Profile?
}

model Profile {
  id     Int    @id @default(autoincrement())
  bio    String
  userId Int
  user   User   @relation(fields: [userId], references: [id])
}

model Post {
  id        Int       @id @default(autoincrement())
  title     String
  views     Int       @default(0)
  authorId  Int?
  author    User?     @relation(fields: [authorId], references: [id])
  comments  Comment[]
}

model Comment {
  id     Int    @id @default(autoincrement())
  body   String
  postId Int
  post   Post   @relation(fields: [postId], references: [id])
}
)";

inline bj::object Obj(std::string_view json) {
  auto v = json::Parse(json);
  EXPECT_TRUE(v.has_value()) << json;
  if (!v || !v->is_object()) return {};
  return std::move(v->as_object());
}

inline bj::value Val(std::string_view json) {
  auto v = json::Parse(json);
  EXPECT_TRUE(v.has_value()) << json;
  return v ? std::move(*v) : bj::value();
}

// Compact text with sorted keys, for comparing whole results.
inline std::string Text(const bj::value& v) {
  auto s = json::Serialize(v);
  return s ? *s : "<unserialisable>";
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KS_REQUIRE_DB();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    ns_ = kestrum::testing::TestSchemaName("eng_" + std::string(info->test_suite_name()) + "_");
    Status made = scratch_.Create(ns_);
    ASSERT_TRUE(made) << made.error().message();
    real_ = connector::NewPostgresConnector(scratch_.url(), {});
    ASSERT_TRUE(real_->Connect(ctx_));
    conn_ = std::make_unique<RecordingConnector>(*real_);
  }

  void TearDown() override {
    eng_.reset();
    if (real_) (void)real_->Disconnect(ctx_);
    scratch_.Drop();
  }

  // Parses `text`, makes the engine over it and pushes it.
  void Load(std::string_view text = kBlogSchema, bool push = true) {
    auto s = schema::Parse(text);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    schema_ = std::make_unique<schema::Schema>(std::move(*s));
    schema::ResolveFieldTypes(*schema_);
    eng_ = NewQueryEngine(*conn_, *schema_);
    if (push) {
      Status st = PushSchema(ctx_, eng_->connector(), eng_->builder());
      ASSERT_TRUE(st) << st.error().message();
    }
    conn_->clear();
  }

  // An action's answer as JSON text (what the wire gets).
  Result<std::string> ExecJson(std::string_view model, std::string_view action,
                               std::string_view args = "{}") {
    std::string out;
    Status st = eng_->ExecuteJson(ctx_, model, action, Obj(args), out);
    if (!st) return std::move(st).error();
    return out;
  }
  // The answer parsed, for tests that look into it.
  Result<bj::value> Exec(std::string_view model, std::string_view action,
                         std::string_view args = "{}") {
    KS_ASSIGN_OR_RETURN(std::string text, ExecJson(model, action, args));
    return Val(text);
  }
  // Runs an action that must succeed and returns its answer's text.
  std::string Ok(std::string_view model, std::string_view action, std::string_view args = "{}") {
    auto r = ExecJson(model, action, args);
    EXPECT_TRUE(r.has_value()) << model << "." << action << " " << args << ": "
                               << (r ? "" : r.error().message());
    return r ? *r : "";
  }
  // Runs an action that must fail and returns its message.
  std::string Err(std::string_view model, std::string_view action, std::string_view args = "{}") {
    auto r = ExecJson(model, action, args);
    EXPECT_FALSE(r.has_value()) << model << "." << action << " " << args << " gave "
                                << (r ? *r : "");
    return r ? "" : r.error().message();
  }
  // Runs raw SQL on the test's schema.
  void Sql(std::string_view sql) {
    auto r = real_->Execute(ctx_, sql, {});
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }
  std::string Rows(std::string_view sql) {
    auto r = real_->Query(ctx_, sql, {});
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    return r ? Text(bj::value(std::move(r->rows))) : "";
  }

  // Three users; ann has two posts (the first with two comments), bob one,
  // cat none; one post without author; ann and bob have a profile.
  void SeedBlog() {
    Sql(R"(INSERT INTO "user" (email, name, role, created_at) VALUES
             ('ann@x.io', 'Ann', 'ADMIN', '2024-01-01 10:00:00'),
             ('bob@x.io', 'Bob', 'USER', '2024-01-02 10:00:00'),
             ('cat@x.io', NULL, 'USER', '2024-01-03 10:00:00'))");
    Sql(R"(INSERT INTO "profile" (bio, user_id) VALUES ('ann bio', 1), ('bob bio', 2))");
    Sql(R"(INSERT INTO "post" (title, views, author_id) VALUES
             ('a1', 10, 1), ('a2', 20, 1), ('b1', 30, 2), ('orphan', 40, NULL))");
    Sql(R"(INSERT INTO "comment" (body, post_id) VALUES ('c1', 1), ('c2', 1), ('c3', 3))");
  }

  size_t StatementCount() const { return conn_->statements().size(); }

  // The structure of the current schema, read from the catalog
  // (kCatalogStructureSQL).
  std::string Structure() { return Rows(std::string(kestrum::testing::kCatalogStructureSQL)); }

  // Drops every table and enum type of the test's schema.
  void Wipe() {
    Sql(R"(DO $$ DECLARE r record; BEGIN
  FOR r IN SELECT tablename FROM pg_tables WHERE schemaname = current_schema() LOOP
    EXECUTE 'DROP TABLE IF EXISTS ' || quote_ident(r.tablename) || ' CASCADE';
  END LOOP;
  FOR r IN SELECT typname FROM pg_type WHERE typnamespace = current_schema()::regnamespace AND typtype = 'e' LOOP
    EXECUTE 'DROP TYPE ' || quote_ident(r.typname);
  END LOOP;
END $$)");
  }


  Context ctx_;
  std::string ns_;
  kestrum::testing::ScratchSchema scratch_;
  std::unique_ptr<connector::Connector> real_;
  std::unique_ptr<RecordingConnector> conn_;
  std::unique_ptr<schema::Schema> schema_;
  std::unique_ptr<QueryEngine> eng_;
};

// An engine over kBlogSchema, pushed and seeded (SeedBlog), with no
// statement recorded yet.
class SeededBlogTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Load();
    SeedBlog();
    conn_->clear();
  }
};

}  // namespace kestrum::engine::testing
