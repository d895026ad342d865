// "schema.validate" over the real binary, on a server with a database: the
// validator's table of rules, answer by answer; and a schema that keeps
// the rules on literal defaults pushed into PostgreSQL, whose defaults
// then fill a row.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "e2e/harness.h"
#include "e2e/rpc.h"
#include "support/validation_cases.h"

namespace kestrum::e2e {
namespace {

namespace bj = boost::json;

std::string jsonString(std::string_view s) { return bj::serialize(bj::value(bj::string(s))); }

const kestrum::testing::ValidationCase& ruleCase(std::string_view name) {
  for (const auto& c : kestrum::testing::SchemaRuleCases()) {
    if (c.name == name) return c;
  }
  ADD_FAILURE() << "no case " << name;
  return kestrum::testing::SchemaRuleCases().front();
}

class SchemaValidateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string url = TestDatabaseUrl();
    if (url.empty()) GTEST_SKIP() << "KESTRUM_TEST_DATABASE_URL is not set";
    schema_ = TestSchemaName("kval_e2e_" + std::to_string(::getpid()) + "_");
    engine_ = std::make_unique<EngineProcess>(ProcessOptions{
        .env = {{"DATABASE_URL", WithSearchPath(url, schema_)}}, .cwd = dir_.path()});
    ASSERT_EQ(engine_->ReadLine(), kReadyLine);
    rpc_ = std::make_unique<Rpc>(*engine_);
    Exec("DROP SCHEMA IF EXISTS \"" + schema_ + "\" CASCADE");
    Exec("CREATE SCHEMA \"" + schema_ + "\"");
  }

  void TearDown() override {
    if (rpc_) Exec("DROP SCHEMA IF EXISTS \"" + schema_ + "\" CASCADE");
  }

  void Exec(const std::string& sql) {
    rpc_->Expect("db.executeRaw", R"({"query":)" + jsonString(sql) + "}", "");
  }

  TempDir dir_;
  std::string schema_;
  std::unique_ptr<EngineProcess> engine_;
  std::unique_ptr<Rpc> rpc_;
};

// An invalid schema answers its messages, in the validator's order, and no
// schema; a valid one the same answer as "schema.parse".
TEST_F(SchemaValidateE2E, AnswersEverySchemaRule) {
  for (const kestrum::testing::ValidationCase& c : kestrum::testing::SchemaRuleCases()) {
    const std::string params = R"({"schema":)" + jsonString(c.text) + "}";
    if (c.errors.empty()) {
      EXPECT_EQ(rpc_->Call("schema.validate", params), rpc_->Call("schema.parse", params))
          << c.name;
      continue;
    }
    bj::array errors;
    for (const std::string& e : c.errors) errors.emplace_back(e);
    EXPECT_EQ(rpc_->Call("schema.validate", params),
              R"({"valid":false,"errors":)" + bj::serialize(errors) + "}")
        << c.name;
  }
}

// What the validator accepts as literal defaults the database takes: the
// push succeeds and a row of defaults alone holds what the schema says.
TEST_F(SchemaValidateE2E, DefaultsThatFitArePushedAndFillARow) {
  dir_.WriteFile("schema.kestrum", ruleCase("DefaultsThatFit").text);
  rpc_->Expect("db.push", R"({"schemaPath":"schema.kestrum"})",
               R"({"message":"Successfully pushed 1 models and 1 enums","success":true})");
  Exec("INSERT INTO fits DEFAULT VALUES");
  const std::string row =
      "SELECT concat_ws(' | ', id, a, b, c, d, e, f, g, h, i, j, k IS NOT NULL, l, m, n, o, p, q, "
      "r, s, length(t), u IS NULL) AS row FROM fits";
  EXPECT_EQ(rpc_->Call("db.queryRaw", R"({"query":)" + jsonString(row) + "}"),
            R"([{"row":"1 | -2147483648 | 3000000000 | 2 | 1.5 | 12.500000000000000000000000000000 | )"
            R"(3.000000000000000000000000000000 | f | x | bare | 2024-01-01 00:00:00 | t | {\"a\": [1]} | )"
            R"([1, 2] | \\x00ff | ADMIN | {} | {a,b} | {5} | {USER,ADMIN} | 36 | t"}])");
}

}  // namespace
}  // namespace kestrum::e2e
