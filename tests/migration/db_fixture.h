// A PostgreSQL schema of its own for each test, so tests running in
// parallel against one server never share a "_kestrum_migrations" table.
// The engine's connector reaches it through search_path in the dsn.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "connector/postgres.h"
#include "migration/engine.h"
#include "schema/model.h"
#include "support/scratch_schema.h"
#include "support/temp_dir.h"

namespace kestrum::migration::testing {

using kestrum::testing::ReadFile;
using kestrum::testing::TempDir;
using kestrum::testing::WriteFile;

// Replaces `from` by `to` in `s`, once; `from` must occur.
inline std::string ReplaceOnce(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

class MigrationDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KS_REQUIRE_DB();
    schemaName_ = uniqueSchemaName();
    Status made = scratch_.Create(schemaName_);
    ASSERT_TRUE(made) << made.error().message();
    conn_ = NewConnector();
    engine_ = NewMigrationEngine(*conn_);
  }

  void TearDown() override {
    engine_.reset();
    for (auto& c : extra_) (void)c->Disconnect(ctx_);
    if (conn_) (void)conn_->Disconnect(ctx_);
    scratch_.Drop();
  }

  // A further connector whose sessions work in this test's schema, or in
  // `schemaName` (see ExtraSchema).
  std::unique_ptr<connector::Connector> NewConnector(const std::string& schemaName = "") {
    auto c = connector::NewPostgresConnector(
        kestrum::testing::WithSearchPath(kestrum::testing::DatabaseUrl(),
                                         schemaName.empty() ? schemaName_ : schemaName),
        {});
    Status st = c->Connect(ctx_);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return c;
  }

  // Creates one more schema for this test, dropped at its end.
  std::string ExtraSchema(const std::string& suffix) {
    std::string name = schemaName_ + "_" + suffix;
    Status made = scratch_.CreateExtra(name);
    EXPECT_TRUE(made) << made.error().message();
    return name;
  }

  // The test's project in tmp_, below project_ (a fixture may set it, with
  // a trailing "/"): its migrations directory and schema file.
  std::string dir() const { return tmp_ / (project_ + "migrations"); }
  std::string schemaPath() const { return tmp_ / (project_ + "schema.kestrum"); }

  // Writes the script of migration `id` into the migrations directory.
  void AddMigration(const std::string& id, const std::string& sql) {
    WriteFile(dir() + "/" + id + "/migration.sql", sql);
  }

  // Writes `schemaText` to the schema file and makes a development
  // migration named `name` from it.
  Result<DevMigrationResult> Dev(const std::string& schemaText, const std::string& name,
                                 bool createOnly = false) {
    WriteFile(schemaPath(), schemaText);
    return engine_->CreateDevMigration(ctx_, dir(), name, schemaPath(), createOnly);
  }

  // The names in the migrations directory, sorted; none when it is absent.
  std::vector<std::string> MigrationDirNames() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir())) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir())) {
      out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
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
  std::string project_;
  std::string schemaName_;
  kestrum::testing::ScratchSchema scratch_;
  std::unique_ptr<connector::Connector> conn_;
  std::vector<std::unique_ptr<connector::Connector>> extra_;
  std::unique_ptr<MigrationEngine> engine_;

 private:
  // kmig_<the test's name, cut>_<pid>_<n>: test names repeat across suites.
  static std::string uniqueSchemaName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return kestrum::testing::UniqueName(
        kestrum::testing::LowerIdent("kmig_" + std::string(info->name())).substr(0, 40));
  }
};

}  // namespace kestrum::migration::testing
