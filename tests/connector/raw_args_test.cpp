// The arguments of raw SQL: which strings may move to UTC, and the
// parameter types the server gives for a statement (PgSession::
// DescribeParams), on a session of its own.
#include "connector/raw_args.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/json.h"
#include "connector/conn_settings.h"
#include "connector/pg_session.h"
#include "connector/value_conversion.h"
#include "test_db.h"

namespace kestrum::connector {
namespace {

using namespace std::chrono_literals;

Args argsOf(std::string_view json) {
  auto v = json::Parse(json);
  EXPECT_TRUE(v && v->is_array()) << json;
  Args out;
  if (v && v->is_array()) {
    for (const auto& e : v->as_array()) out.push_back(e);
  }
  return out;
}

TEST(RawArgsTest, OnlyOffsetTimesInTimestampParametersMove) {
  EXPECT_FALSE(HasOffsetTime(argsOf(R"([1, "a", "2024-01-01T10:00:00Z", "2024-01-01 10:00", null, ["x"]])")));
  EXPECT_TRUE(HasOffsetTime(argsOf(R"(["2024-01-01T10:00:00+02:00"])")));
  EXPECT_TRUE(HasOffsetTime(argsOf(R"([1, ["a", "2024-01-01T10:00:00-01:00"]])")));

  const std::string x = R"("2024-01-01T10:00:00+02:00")";
  const Args in = argsOf("[" + x + "," + x + "," + x + ",[" + x + ",null]," + "[" + x + "]," + x + "," + x + "]");
  const std::vector<uint32_t> types = {pgoid::kTimestamp, 25, pgoid::kTimestampTz, pgoid::kTimestampArray,
                                       1009 /* text[] */, 0 /* unknown */};
  const Args out = UtcForTimestampParams(in, types);
  const Args want = argsOf(R"(["2024-01-01T08:00:00Z",)" + x + "," + x + R"(,["2024-01-01T08:00:00Z",null],[)" + x +
                           "]," + x + "," + x + "]");
  ASSERT_EQ(out.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(out[i], want[i]) << "argument " << i + 1;
}

class DescribeParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KS_REQUIRE_DB();
    auto settings = ParseConnSettings(testing::DatabaseUrl());
    ASSERT_TRUE(settings) << settings.error().message();
    settings_ = std::make_shared<const ConnSettings>(std::move(settings).value());
    auto s = PgSession::Open(ctx_, settings_);
    ASSERT_TRUE(s) << s.error().message();
    session_ = std::move(s).value();
  }
  // The first value of `sql` run on the session, or the error message.
  std::string first(std::string_view sql) {
    bool sent = false;
    auto r = session_->Run(&ctx_, nullptr, sql, {}, RunMode::kQuery, &sent);
    if (!r) return "error: " + r.error().message();
    return PQgetvalue(r->get(), 0, 0);
  }

  Context ctx_;
  std::shared_ptr<const ConnSettings> settings_;
  std::unique_ptr<PgSession> session_;
};

TEST_F(DescribeParamsTest, TypesErrorsAndTheSessionAfter) {
  bool sent = false;
  auto types = session_->DescribeParams(
      &ctx_, "SELECT $1::text, $2::timestamp, $3::timestamptz, $4::timestamp[], $5, $6::int + 1", &sent);
  ASSERT_TRUE(types) << types.error().message();
  EXPECT_TRUE(sent);
  const std::vector<uint32_t> want = {25, pgoid::kTimestamp, pgoid::kTimestampTz, pgoid::kTimestampArray, 25, 23};
  EXPECT_EQ(*types, want);
  EXPECT_EQ(first("SELECT 1"), "1");

  // The error running the statement would give; nothing is left behind.
  auto bad = session_->DescribeParams(&ctx_, "SELEC $1", &sent);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(ERROR: syntax error at or near "SELEC" (SQLSTATE 42601))");
  EXPECT_EQ(bad.error().sqlstate(), "42601");
  EXPECT_TRUE(session_->Reusable());
  EXPECT_EQ(first("SELECT 2"), "2");

  // No parameters: no types.
  auto none = session_->DescribeParams(&ctx_, "SELECT 1", &sent);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  // Inside a transaction block the batch's sync point does not end it.
  EXPECT_EQ(first("BEGIN; SELECT 3"), "3");
  ASSERT_TRUE(session_->DescribeParams(&ctx_, "SELECT $1::date", &sent));
  EXPECT_FALSE(session_->Reusable());  // still in the transaction block
  EXPECT_EQ(first("ROLLBACK; SELECT 4"), "4");
}

// A describe that waits (here on a lock the statement's table is held
// under) is cancelled like any statement, and the session stays usable.
TEST_F(DescribeParamsTest, CancelledWhileWaiting) {
  const std::string table = testing::UniqueName("describe_lock");
  ASSERT_EQ(first("CREATE TABLE " + table + " (id int); SELECT 1"), "1");
  auto other = PgSession::Open(ctx_, settings_);
  ASSERT_TRUE(other) << other.error().message();
  bool sent = false;
  ASSERT_TRUE((*other)->Run(&ctx_, nullptr, "BEGIN; LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE", {},
                            RunMode::kExec, &sent));
  Context cancel;
  {
    testing::CancelAfter after(cancel, 200ms);
    auto r = session_->DescribeParams(&cancel, "SELECT id FROM " + table + " WHERE id = $1", &sent);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "context canceled");
  }
  ASSERT_TRUE((*other)->Run(&ctx_, nullptr, "ROLLBACK", {}, RunMode::kExec, &sent));
  EXPECT_TRUE(session_->Reusable());
  EXPECT_EQ(first("SELECT 5"), "5");
  auto again = session_->DescribeParams(&ctx_, "SELECT id FROM " + table + " WHERE id = $1", &sent);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, std::vector<uint32_t>{23});
  EXPECT_EQ(first("DROP TABLE " + table + "; SELECT 6"), "6");
}

}  // namespace
}  // namespace kestrum::connector
