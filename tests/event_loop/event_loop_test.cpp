// The epoll loop: readiness callbacks, timers, posted and deferred work.
#include "event_loop/event_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kestrum::event_loop {
namespace {

using namespace std::chrono_literals;

// A pipe whose ends close with it.
struct Pipe {
  // The value -1 marks an end as closed. It lets a test close an end early without the destructor
  // closing that number again, when it may by then belong to another descriptor.
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  // The whole string must go out in one write, so a short write fails the test here.
  void put(std::string_view s) const { ASSERT_EQ(::write(w, s.data(), s.size()), ssize_t(s.size())); }
  // Makes one read of at most 256 bytes. The pipe is in blocking mode, so on an empty pipe with an
  // open writer this would wait; the tests call it only from a readable callback. An empty result
  // means the end of the stream or a failed read.
  std::string take() const {
    char buf[256];
    ssize_t n = ::read(r, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
};

class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = EventLoop::Create();
    ASSERT_TRUE(l) << l.error().message();
    loop_ = std::move(*l);
  }
  // Outlives the locals of a test body, which the callbacks capture by reference, so the loop must
  // not be run once the body has returned.
  std::unique_ptr<EventLoop> loop_;
};

TEST_F(EventLoopTest, ReadableCallbackSeesDataAndTheEndOfTheStream) {
  Pipe p;
  std::vector<std::string> got;
  bool ended = false;
  ASSERT_TRUE(loop_->Watch(p.r, EventLoop::kReadable, [&](uint32_t ready) {
    EXPECT_TRUE(ready & EventLoop::kReadable);
    std::string s = p.take();
    // The end of the stream also counts as readable: the read gives nothing, and the hangup bit
    // tells that the writer is gone.
    if (s.empty()) {
      ended = true;
      EXPECT_TRUE(ready & EventLoop::kHangup);
      loop_->Unwatch(p.r);  // its own watch, from within its callback
      return;
    }
    got.push_back(s);
  }));
  // A zero timeout polls once without waiting, so a callback run by mistake would show up here.
  loop_->RunOnce(0ms);
  EXPECT_TRUE(got.empty()) << "nothing to read yet";
  p.put("abc");
  ASSERT_TRUE(loop_->RunUntil([&] { return !got.empty(); }, 2s));
  EXPECT_EQ(got, std::vector<std::string>{"abc"});
  p.closeWrite();
  ASSERT_TRUE(loop_->RunUntil([&] { return ended; }, 2s));
  EXPECT_EQ(loop_->WatchCount(), 0u);
}

TEST_F(EventLoopTest, WritableOnlyWhileAskedFor) {
  Pipe p;
  int writable = 0;
  ASSERT_TRUE(loop_->Watch(p.w, EventLoop::kWritable, [&](uint32_t ready) {
    if (ready & EventLoop::kWritable) ++writable;
  }));
  // An empty pipe has room, so its write end is ready in each turn that asks: one call now, none
  // while the interest is 0, a second call once it is back.
  loop_->RunOnce(0ms);
  EXPECT_EQ(writable, 1);
  // An interest of 0 silences the watch but keeps it registered, which is why the next SetInterest
  // works without a new Watch.
  ASSERT_TRUE(loop_->SetInterest(p.w, 0));
  loop_->RunOnce(0ms);
  EXPECT_EQ(writable, 1);
  ASSERT_TRUE(loop_->SetInterest(p.w, EventLoop::kWritable));
  loop_->RunOnce(0ms);
  EXPECT_EQ(writable, 2);
  // One watch per descriptor.
  EXPECT_FALSE(loop_->Watch(p.w, EventLoop::kReadable, [](uint32_t) {}));
  loop_->Unwatch(p.w);
  loop_->Unwatch(p.w);  // twice: nothing
}

TEST_F(EventLoopTest, EventOfADescriptorUnwatchedInTheSameTurnIsDropped) {
  // Both pipes are ready in the same turn; whichever callback runs first
  // unwatches the other, closes it and watches a new pipe, which may get
  // the same descriptor number. The old callback must not run, and the new
  // one only for its own data.
  auto a = std::make_unique<Pipe>();
  auto b = std::make_unique<Pipe>();
  std::unique_ptr<Pipe> c;
  int aCalls = 0, bCalls = 0, cCalls = 0;
  bool swapped = false;
  auto swapOut = [&](std::unique_ptr<Pipe>& other) {
    swapped = true;
    // The watch goes before the descriptor is closed, while the number still means this pipe.
    loop_->Unwatch(other->r);
    other.reset();
    c = std::make_unique<Pipe>();
    ASSERT_TRUE(loop_->Watch(c->r, EventLoop::kReadable, [&](uint32_t) {
      ++cCalls;
      (void)c->take();
    }));
  };
  ASSERT_TRUE(loop_->Watch(a->r, EventLoop::kReadable, [&](uint32_t) {
    ++aCalls;
    (void)a->take();
    if (!swapped) swapOut(b);
  }));
  ASSERT_TRUE(loop_->Watch(b->r, EventLoop::kReadable, [&](uint32_t) {
    ++bCalls;
    (void)b->take();
    if (!swapped) swapOut(a);
  }));
  a->put("x");
  b->put("y");
  // Both bytes are already written, so a single wait can collect both events before either
  // callback runs.
  loop_->RunOnce(1s);
  EXPECT_EQ(aCalls + bCalls, 1);
  EXPECT_EQ(cCalls, 0);
  c->put("z");
  // The surviving pipe was drained in its own callback, so only the byte in c is left to report.
  loop_->RunOnce(1s);
  EXPECT_EQ(cCalls, 1);
}

TEST_F(EventLoopTest, TimersRunInDeadlineOrderAndCanBeCancelled) {
  std::vector<int> order;
  const auto t0 = EventLoop::Clock::now();
  loop_->AddTimer(t0 + 30ms, [&] { order.push_back(3); });
  loop_->AddTimer(t0 + 10ms, [&] { order.push_back(1); });
  loop_->AddTimer(t0 + 10ms, [&] { order.push_back(2); });  // same moment: added later, runs later
  // Were it not cancelled, this timer would run before the one at 30 ms, and the order would reach
  // size 3 as 1, 2, 99.
  auto dropped = loop_->AddTimer(t0 + 20ms, [&] { order.push_back(99); });
  EXPECT_TRUE(loop_->CancelTimer(dropped));
  EXPECT_FALSE(loop_->CancelTimer(dropped));
  ASSERT_TRUE(loop_->RunUntil([&] { return order.size() == 3; }, 2s));
  EXPECT_GE(EventLoop::Clock::now() - t0, 30ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(loop_->TimerCount(), 0u);
}

TEST_F(EventLoopTest, TimerWakesAnIdleWait) {
  bool ran = false;
  loop_->AddTimer(20ms, [&] { ran = true; });
  const auto t0 = EventLoop::Clock::now();
  loop_->RunOnce(5s);  // returns when the timer is due, not after 5 s
  EXPECT_TRUE(ran);
  EXPECT_LT(EventLoop::Clock::now() - t0, 1s);
}

TEST_F(EventLoopTest, WorkPostedFromManyThreadsRunsOnTheLoopInOrderPerThread) {
  constexpr int kThreads = 8, kEach = 2000;
  // The posted work alone touches these variables while the loop runs, all on the loop's thread,
  // so they need no lock; the test reads them after joining that thread. Starting at -1 makes the
  // first post of a thread, i = 0, pass the check against i - 1.
  std::vector<int> last(kThreads, -1);
  int total = 0;
  bool ordered = true;
  bool onLoop = true;
  std::thread runner([&] { loop_->Run(); });
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        loop_->Post([&, t, i] {
          if (last[t] != i - 1) ordered = false;
          if (!loop_->InLoopThread()) onLoop = false;
          last[t] = i;
          // The last of the 8 * 2000 = 16000 posts ends the run. A lost post would leave the count
          // short and the join of the runner waiting.
          if (++total == kThreads * kEach) loop_->Stop();
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  runner.join();
  EXPECT_EQ(total, kThreads * kEach);
  EXPECT_TRUE(ordered);
  EXPECT_TRUE(onLoop);
}

TEST_F(EventLoopTest, StopFromAnotherThreadEndsAnIdleRun) {
  std::thread stopper([&] {
    // Gives Run time to settle into a wait with no watch or timer to end it, so that Stop has to
    // wake it.
    std::this_thread::sleep_for(20ms);
    loop_->Stop();
  });
  const auto t0 = EventLoop::Clock::now();
  loop_->Run();
  stopper.join();
  EXPECT_LT(EventLoop::Clock::now() - t0, 2s);
  // The loop still serves posts afterwards.
  bool ran = false;
  loop_->Post([&] { ran = true; });
  loop_->RunOnce(1s);
  EXPECT_TRUE(ran);
}

TEST_F(EventLoopTest, DeferredWorkRunsAtTheEndOfTheTurnThatAskedForIt) {
  Pipe p;
  std::vector<std::string> steps;
  ASSERT_TRUE(loop_->Watch(p.r, EventLoop::kReadable, [&](uint32_t) {
    (void)p.take();
    steps.push_back("callback");
    loop_->Defer([&] {
      steps.push_back("deferred");
      loop_->Defer([&] { steps.push_back("deferred again"); });
    });
  }));
  p.put("x");
  // One turn must yield all three steps: work deferred by deferred work still belongs to the same
  // turn.
  loop_->RunOnce(1s);
  EXPECT_EQ(steps, (std::vector<std::string>{"callback", "deferred", "deferred again"}));
}

}  // namespace
}  // namespace kestrum::event_loop
