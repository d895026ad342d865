// Request steps free of I/O: a coroutine asks a port for statements and is
// resumed with their outcomes. A recording port stands in for the
// database, so the tests decide when and in which order statements end.
#include "connector/loop_statement.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrum::connector {
namespace {

using event_loop::Spawn;
using event_loop::Task;

// Keeps what is submitted; the test completes it. With `immediate` set,
// every statement is completed within Submit, as a port does for a
// statement it refuses at once.
class RecordingPort final : public StatementPort {
 public:
  struct Entry {
    LoopStatement st;
    LoopCompletion done;
  };
  std::vector<Entry> submitted;
  bool immediate = false;

  void Submit(LoopStatement st, LoopCompletion done) override {
    if (immediate) {
      done(Error("refused: " + st.sql));
      return;
    }
    submitted.push_back({std::move(st), std::move(done)});
  }
  // Completes submission `i` with a result of `rows` affected rows.
  void Affected(std::size_t i, int64_t rows) {
    LoopOutcome o;
    o.exec.rowsAffected = rows;
    std::exchange(submitted.at(i).done, nullptr)(std::move(o));
  }
  void Fail(std::size_t i, const std::string& msg) {
    std::exchange(submitted.at(i).done, nullptr)(Error(msg));
  }
};

LoopStatement exec(std::string sql) {
  LoopStatement st;
  st.sql = std::move(sql);
  st.read = LoopRead::kExec;
  return st;
}

std::string describe(const Result<LoopOutcome>& r) {
  return r ? std::to_string(r->exec.rowsAffected) : "error: " + r.error().message();
}

// A request of two levels: one statement, then two siblings at once.
Task<std::string> twoLevels(StatementPort& port) {
  Result<LoopOutcome> first = co_await RunStatement(port, exec("first"));
  if (!first) co_return describe(first);
  std::vector<LoopStatement> level;
  level.push_back(exec("sibling a"));
  level.push_back(exec("sibling b"));
  std::vector<Result<LoopOutcome>> rs = co_await RunStatements(port, std::move(level));
  co_return describe(first) + "," + describe(rs[0]) + "," + describe(rs[1]);
}

struct Outcome {
  std::optional<std::string> value;
  void operator()(std::optional<std::string> v, std::exception_ptr e) {
    EXPECT_FALSE(e);
    value = std::move(v);
  }
};

TEST(LoopSteps, EachLevelWaitsForThePreviousAndSiblingsTravelTogether) {
  RecordingPort port;
  Outcome out;
  Spawn(twoLevels(port), std::ref(out));
  ASSERT_EQ(port.submitted.size(), 1u);
  EXPECT_EQ(port.submitted[0].st.sql, "first");

  port.Affected(0, 1);
  // Both siblings are out before either is answered.
  ASSERT_EQ(port.submitted.size(), 3u);
  EXPECT_EQ(port.submitted[1].st.sql, "sibling a");
  EXPECT_EQ(port.submitted[2].st.sql, "sibling b");
  // Answered in the other order: the outcomes keep the order asked for.
  port.Affected(2, 20);
  EXPECT_FALSE(out.value);
  port.Affected(1, 10);
  ASSERT_TRUE(out.value);
  EXPECT_EQ(*out.value, "1,10,20");
}

TEST(LoopSteps, AFailedSiblingIsItsOwnOutcome) {
  RecordingPort port;
  Outcome out;
  Spawn(twoLevels(port), std::ref(out));
  port.Affected(0, 1);
  port.Fail(1, "ERROR: division by zero (SQLSTATE 22012)");
  port.Affected(2, 2);
  ASSERT_TRUE(out.value);
  EXPECT_EQ(*out.value, "1,error: ERROR: division by zero (SQLSTATE 22012),2");
}

TEST(LoopSteps, AFailureEndsTheRequestBeforeItsNextLevel) {
  RecordingPort port;
  Outcome out;
  Spawn(twoLevels(port), std::ref(out));
  port.Fail(0, "lost");
  ASSERT_TRUE(out.value);
  EXPECT_EQ(*out.value, "error: lost");
  EXPECT_EQ(port.submitted.size(), 1u);
}

TEST(LoopSteps, StatementsCompletedWithinSubmitDoNotSuspend) {
  RecordingPort port;
  port.immediate = true;
  Outcome out;
  Spawn(twoLevels(port), std::ref(out));
  ASSERT_TRUE(out.value) << "finished without anyone resuming it";
  EXPECT_EQ(*out.value, "error: refused: first");
}

Task<std::string> siblingsOnly(StatementPort& port, std::vector<std::string> sqls) {
  std::vector<LoopStatement> sts;
  for (auto& s : sqls) sts.push_back(exec(s));
  std::vector<Result<LoopOutcome>> rs = co_await RunStatements(port, std::move(sts));
  std::string out;
  for (auto& r : rs) out += describe(r) + ";";
  co_return out;
}

TEST(LoopSteps, SiblingsAllCompletedWithinSubmitAndNoSiblingsAtAll) {
  RecordingPort port;
  port.immediate = true;
  Outcome all;
  Spawn(siblingsOnly(port, {"a", "b"}), std::ref(all));
  ASSERT_TRUE(all.value);
  EXPECT_EQ(*all.value, "error: refused: a;error: refused: b;");

  Outcome none;
  Spawn(siblingsOnly(port, {}), std::ref(none));
  ASSERT_TRUE(none.value);
  EXPECT_EQ(*none.value, "");
}

}  // namespace
}  // namespace kestrum::connector
