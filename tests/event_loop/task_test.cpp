// Task<T>: lazy start, values and exceptions through co_await, Spawn's
// completion, resumption by whoever completes a wait.
#include "event_loop/task.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrum::event_loop {
namespace {

// A wait completed by the test: the coroutine that awaits it is resumed
// by Open(value), from the test's own stack.
class Gate {
 public:
  bool await_ready() const noexcept { return value_.has_value(); }
  void await_suspend(std::coroutine_handle<> h) { waiter_ = h; }
  int await_resume() { return *value_; }

  bool waiting() const { return static_cast<bool>(waiter_); }
  void Open(int v) {
    value_ = v;
    auto h = std::exchange(waiter_, {});
    if (h) h.resume();
  }

 private:
  std::optional<int> value_;
  std::coroutine_handle<> waiter_;
};

Task<int> constant(int v) { co_return v; }

Task<int> addGate(Gate& g, int base) { co_return base + co_await g; }

Task<int> twoSteps(Gate& a, Gate& b, std::vector<std::string>& log) {
  log.push_back("start");
  int x = co_await addGate(a, 1);
  log.push_back("after a");
  int y = co_await addGate(b, 10);
  log.push_back("after b");
  co_return x + y;
}

Task<int> throws() {
  throw std::runtime_error("boom");
  co_return 0;
}

Task<std::string> catches() {
  try {
    co_await throws();
  } catch (const std::exception& e) {
    co_return std::string("caught ") + e.what();
  }
  co_return "not caught";
}

Task<void> countTo(int n, int& count) {
  for (int i = 0; i < n; ++i) count += co_await constant(1);
}

TEST(Task, StartsOnlyWhenSpawnedAndResumesWhenItsWaitsComplete) {
  Gate a, b;
  std::vector<std::string> log;
  Task<int> t = twoSteps(a, b, log);
  EXPECT_TRUE(log.empty()) << "lazy: nothing runs before it is started";

  std::optional<int> result;
  Spawn(std::move(t), [&](std::optional<int> v, std::exception_ptr e) {
    EXPECT_FALSE(e);
    result = v;
  });
  EXPECT_EQ(log, std::vector<std::string>{"start"});
  EXPECT_TRUE(a.waiting());
  EXPECT_FALSE(result);

  a.Open(5);
  EXPECT_EQ(log, (std::vector<std::string>{"start", "after a"}));
  EXPECT_TRUE(b.waiting());
  b.Open(7);
  EXPECT_EQ(log, (std::vector<std::string>{"start", "after a", "after b"}));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (1 + 5) + (10 + 7));
}

TEST(Task, AnExceptionTravelsToTheAwaiter) {
  std::optional<std::string> result;
  Spawn(catches(), [&](std::optional<std::string> v, std::exception_ptr) { result = v; });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "caught boom");
}

TEST(Task, AnExceptionThatReachesSpawnIsHandedToDone) {
  bool failed = false;
  Spawn(throws(), [&](std::optional<int> v, std::exception_ptr e) {
    EXPECT_FALSE(v);
    failed = static_cast<bool>(e);
  });
  EXPECT_TRUE(failed);
}

// Sanitizer instrumentation keeps the compiler from making the transfer
// between coroutines a tail call, so there every step costs stack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kChain = 1000;
#else
constexpr int kChain = 1000000;
#endif

TEST(Task, LongChainsOfImmediateStepsDoNotGrowTheStack) {
  // Each co_await of a finished-at-once task returns by symmetric
  // transfer; a million of them would overflow the stack otherwise.
  int count = 0;
  bool done = false;
  Spawn(countTo(kChain, count), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    done = true;
  });
  EXPECT_TRUE(done);
  EXPECT_EQ(count, kChain);
}

TEST(Task, AnUnstartedTaskIsFreedWithoutRunning) {
  std::vector<std::string> log;
  Gate a, b;
  { Task<int> t = twoSteps(a, b, log); }
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace kestrum::event_loop
