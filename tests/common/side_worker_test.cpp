#include "common/side_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// A part taken back before the helper got to it never runs; one the
// helper has started runs to the end.
TEST(SideWorker, WithdrawnPartsNeverRun) {
  int withdrawn = 0;
  for (int i = 0; i < 500; ++i) {
    std::atomic<int> ran{0};
    auto t = SideWorker::Instance().TryRun([&] { ++ran; });
    ASSERT_TRUE(t);
    if (t->Withdraw()) {
      ++withdrawn;
      // The helper is free again, and the next part running proves it
      // has gone past the withdrawn one.
      auto u = SideWorker::Instance().TryRun([] {});
      ASSERT_TRUE(u);
      u->Wait();
      EXPECT_EQ(ran.load(), 0);
    } else {
      t->Wait();
      EXPECT_EQ(ran.load(), 1);
    }
  }
  EXPECT_GT(withdrawn, 0);
}

// Waits (bounded) until `flag` is set; the helper may be slow to start.
bool eventually(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

struct ShareLog {
  explicit ShareLog(std::size_t n) : runs(n), onHelper(n) {}
  std::vector<std::atomic<int>> runs;
  std::vector<std::atomic<bool>> onHelper;
  std::atomic<bool> helperRan{false};
  void record(std::size_t i, bool helper) {
    ++runs[i];
    onHelper[i] = helper;
    if (helper) helperRan = true;
  }
};

TEST(SideWorker, ShareRunsEveryPartOnceCallerFromTheFrontHelperFromTheBack) {
  constexpr std::size_t n = 64;
  ShareLog log(n);
  bool waited = true;
  auto split = SideWorker::Instance().Share(n, [&](std::size_t i, bool helper) {
    // The caller holds back until the helper has taken a part.
    if (!helper && i == 0) waited = eventually(log.helperRan);
    log.record(i, helper);
    return true;
  });
  ASSERT_TRUE(waited);
  EXPECT_EQ(split.callerEnd, split.helperBegin);
  EXPECT_LT(split.helperBegin, n);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(log.runs[i].load(), 1) << i;
    EXPECT_EQ(log.onHelper[i].load(), i >= split.helperBegin) << i;
  }
}

TEST(SideWorker, ShareStops) {
  constexpr std::size_t n = 16;
  {
    // The helper's failure ends its run; the caller goes on up to it.
    ShareLog log(n);
    std::atomic<bool> failed{false};
    bool waited = true;
    auto split = SideWorker::Instance().Share(n, [&](std::size_t i, bool helper) {
      if (!helper && i == 0) waited = eventually(failed);
      log.record(i, helper);
      if (helper) failed = true;
      return !helper;
    });
    ASSERT_TRUE(waited);
    EXPECT_EQ(split.callerEnd, n - 1);
    EXPECT_EQ(split.helperBegin, n - 1);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(log.runs[i].load(), 1) << i;
  }
  {
    // The caller's failure ends both runs; nothing runs after Share.
    // The helper's first part lasts until the caller has failed.
    ShareLog log(n);
    std::atomic<bool> callerFailed{false};
    std::atomic<bool> waited{true};
    auto split = SideWorker::Instance().Share(n, [&](std::size_t i, bool helper) {
      if (!helper && i == 0 && !eventually(log.helperRan)) waited = false;
      log.record(i, helper);
      if (helper) {
        if (!eventually(callerFailed)) waited = false;
        return true;
      }
      if (i < 2) return true;
      callerFailed = true;
      return false;
    });
    ASSERT_TRUE(waited.load());
    EXPECT_EQ(split.callerEnd, 3u);
    EXPECT_EQ(split.helperBegin, n - 1);
    int total = 0;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_LE(log.runs[i].load(), 1) << i;
      EXPECT_EQ(log.runs[i].load(), i < 3 || i >= split.helperBegin ? 1 : 0) << i;
      total += log.runs[i].load();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int after = 0;
    for (std::size_t i = 0; i < n; ++i) after += log.runs[i].load();
    EXPECT_EQ(after, total);
  }
}

TEST(SideWorker, ShareWithTheHelperTakenRunsEverythingOnTheCaller) {
  std::atomic<bool> release{false};
  auto busy = SideWorker::Instance().TryRun([&] {
    while (!release.load()) std::this_thread::yield();
  });
  ASSERT_TRUE(busy);
  ShareLog log(8);
  auto split = SideWorker::Instance().Share(8, [&](std::size_t i, bool helper) {
    log.record(i, helper);
    return true;
  });
  release = true;
  busy->Wait();
  EXPECT_EQ(split.callerEnd, 8u);
  EXPECT_EQ(split.helperBegin, 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(log.runs[i].load(), 1);
    EXPECT_FALSE(log.onHelper[i].load());
  }
  // One part, or none, never involves the helper.
  for (std::size_t parts : {0u, 1u}) {
    std::atomic<int> ran{0};
    auto s = SideWorker::Instance().Share(parts, [&](std::size_t, bool helper) {
      EXPECT_FALSE(helper);
      ++ran;
      return true;
    });
    EXPECT_EQ(ran.load(), static_cast<int>(parts));
    EXPECT_EQ(s.callerEnd, parts);
  }
}

TEST(SideWorker, ShareRethrowsWhatAPartThrew) {
  for (bool onHelper : {false, true}) {
    std::atomic<bool> callerStarted{false}, helperStarted{false};
    auto share = [&] {
      return SideWorker::Instance().Share(8, [&](std::size_t, bool helper) {
        (helper ? helperStarted : callerStarted) = true;
        // Each side holds back until the other has begun, so both take part.
        (void)eventually(helper ? callerStarted : helperStarted);
        if (helper == onHelper) throw std::runtime_error("part failed");
        return true;
      });
    };
    EXPECT_THROW(share(), std::runtime_error) << onHelper;
    // The helper is free again afterwards.
    auto t = SideWorker::Instance().TryRun([] {});
    ASSERT_TRUE(t);
    t->Wait();
  }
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
