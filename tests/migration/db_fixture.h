// A PostgreSQL schema of its own for each test, so tests running in
// parallel against one server never share a "_kestrum_migrations" table.
// The engine's connector reaches it through search_path in the dsn.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "connector/postgres.h"
#include "migration/engine.h"
#include "schema/model.h"
#include "support/temp_dir.h"

namespace kestrum::migration::testing {

using kestrum::testing::ReadFile;
using kestrum::testing::TempDir;
using kestrum::testing::WriteFile;

class MigrationDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("KESTRUM_TEST_DATABASE_URL");
    if (url == nullptr || *url == '\0') GTEST_SKIP() << "KESTRUM_TEST_DATABASE_URL is not set";
    baseURL_ = url;
    schemaName_ = uniqueSchemaName();
    admin_ = connector::NewPostgresConnector(baseURL_, {});
    ASSERT_TRUE(admin_->Connect(ctx_));
    adminExec("DROP SCHEMA IF EXISTS \"" + schemaName_ + "\" CASCADE");
    adminExec("CREATE SCHEMA \"" + schemaName_ + "\"");
    conn_ = NewConnector();
    engine_ = NewMigrationEngine(*conn_);
  }

  void TearDown() override {
    engine_.reset();
    for (auto& c : extra_) (void)c->Disconnect(ctx_);
    if (conn_) (void)conn_->Disconnect(ctx_);
    if (admin_) {
      extraSchemas_.push_back(schemaName_);
      for (const auto& name : extraSchemas_) {
        auto r = admin_->Execute(ctx_, "DROP SCHEMA IF EXISTS \"" + name + "\" CASCADE", {});
        (void)r;
      }
      (void)admin_->Disconnect(ctx_);
    }
  }

  // A further connector whose sessions work in this test's schema, or in
  // `schemaName` (see ExtraSchema).
  std::unique_ptr<connector::Connector> NewConnector(const std::string& schemaName = "") {
    std::string url = baseURL_;
    url += url.find('?') == std::string::npos ? "?" : "&";
    url += "options=-csearch_path%3D" + (schemaName.empty() ? schemaName_ : schemaName);
    auto c = connector::NewPostgresConnector(url, {});
    Status st = c->Connect(ctx_);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return c;
  }

  // Creates one more schema for this test, dropped at its end.
  std::string ExtraSchema(const std::string& suffix) {
    std::string name = schemaName_ + "_" + suffix;
    adminExec("CREATE SCHEMA \"" + name + "\"");
    extraSchemas_.push_back(name);
    return name;
  }

  // Runs a statement in this test's schema.
  void Exec(const std::string& sql) {
    auto r = conn_->Execute(ctx_, sql, {});
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  // The rows of a query, each as its compact JSON text.
  std::vector<std::string> Rows(const std::string& sql) {
    auto r = conn_->Query(ctx_, sql, {});
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    std::vector<std::string> out;
    if (!r) return out;
    for (const auto& row : r->rows) out.push_back(boost::json::serialize(row));
    return out;
  }

  // The ids recorded in the history table, in id order.
  std::vector<std::string> HistoryIDs() {
    auto r = conn_->Query(ctx_, "SELECT \"id\" FROM \"_kestrum_migrations\" ORDER BY \"id\"", {});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    std::vector<std::string> out;
    if (!r) return out;
    for (const auto& row : r->rows) out.emplace_back(row.as_object().at("id").as_string());
    return out;
  }

  // The columns of a table of this test's schema: "name type nullable".
  std::vector<std::string> Columns(const std::string& table) {
    auto r = conn_->Query(ctx_,
                          "SELECT column_name || ' ' || data_type || ' ' || is_nullable AS c "
                          "FROM information_schema.columns WHERE table_schema = current_schema() "
                          "AND table_name = '" + table + "' ORDER BY ordinal_position",
                          {});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    std::vector<std::string> out;
    if (!r) return out;
    for (const auto& row : r->rows) out.emplace_back(row.as_object().at("c").as_string());
    return out;
  }

  bool TableExists(const std::string& table) {
    auto r = conn_->Query(ctx_,
                          "SELECT 1 AS x FROM information_schema.tables WHERE table_schema = "
                          "current_schema() AND table_name = '" + table + "'",
                          {});
    return r && !r->rows.empty();
  }

  Context ctx_;
  TempDir tmp_;
  std::string baseURL_;
  std::string schemaName_;
  std::unique_ptr<connector::Connector> admin_;
  std::unique_ptr<connector::Connector> conn_;
  std::vector<std::unique_ptr<connector::Connector>> extra_;
  std::unique_ptr<MigrationEngine> engine_;
  std::vector<std::string> extraSchemas_;

 private:
  void adminExec(const std::string& sql) {
    auto r = admin_->Execute(ctx_, sql, {});
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  static std::string uniqueSchemaName() {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "kmig_";
    for (char ch : std::string(info->name())) {
      name.push_back(std::isalnum(static_cast<unsigned char>(ch))
                         ? static_cast<char>(std::tolower(static_cast<unsigned char>(ch)))
                         : '_');
    }
    name.resize(std::min<std::size_t>(name.size(), 40));
    name += "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    return name;
  }
};

}  // namespace kestrum::migration::testing
