#include "common/side_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kestrum {
namespace {

TEST(SideWorker, RunsTheHandedPartAndIsFreeAfterTheWait) {
  for (int i = 0; i < 100; ++i) {
    int value = 0;
    auto t = SideWorker::Instance().TryRun([&] { value = i + 1; });
    ASSERT_TRUE(t);
    t->Wait();
    EXPECT_EQ(value, i + 1);
  }
}

TEST(SideWorker, BusyWhileAPartIsOutstanding) {
  std::atomic<bool> release{false};
  auto t = SideWorker::Instance().TryRun([&] {
    while (!release.load()) std::this_thread::yield();
  });
  ASSERT_TRUE(t);
  EXPECT_FALSE(SideWorker::Instance().TryRun([] {}));
  release = true;
  t->Wait();
  // Finished but not yet collected counts as busy as well.
  auto u = SideWorker::Instance().TryRun([] {});
  ASSERT_TRUE(u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(SideWorker::Instance().TryRun([] {}));
  u.reset();  // the destructor collects it
  EXPECT_TRUE(SideWorker::Instance().TryRun([] {}));
}

TEST(SideWorker, FailureOfThePartReachesTheWaiter) {
  auto t = SideWorker::Instance().TryRun([] { throw std::runtime_error("part failed"); });
  ASSERT_TRUE(t);
  EXPECT_THROW(t->Wait(), std::runtime_error);
  // Dropped when nobody waits for it, and the worker goes on.
  { auto u = SideWorker::Instance().TryRun([] { throw std::runtime_error("dropped"); }); }
  int ran = 0;
  auto v = SideWorker::Instance().TryRun([&] { ran = 1; });
  ASSERT_TRUE(v);
  v->Wait();
  EXPECT_EQ(ran, 1);
}

// Many callers at once: each either hands half its work over or does all
// of it; every unit of work is done exactly once.
TEST(SideWorker, CallersThatFindItBusyDoTheWorkThemselves) {
  constexpr int kThreads = 6, kRounds = 300, kUnits = 64;
  std::atomic<long> done{0};
  std::atomic<int> handed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        std::vector<int> units(kUnits, 0);
        auto half = [&](int from, int to) {
          for (int i = from; i < to; ++i) ++units[static_cast<std::size_t>(i)];
        };
        auto side = SideWorker::Instance().TryRun([&] { half(kUnits / 2, kUnits); });
        if (side) {
          ++handed;
          half(0, kUnits / 2);
          side->Wait();
        } else {
          half(0, kUnits);
        }
        for (int u : units) {
          ASSERT_EQ(u, 1);
          ++done;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), static_cast<long>(kThreads) * kRounds * kUnits);
  EXPECT_GT(handed.load(), 0);
}

}  // namespace
}  // namespace kestrum
