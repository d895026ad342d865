// One I/O loop over epoll: readiness callbacks per file descriptor, one-shot
// timers, work posted from other threads, and work deferred to the end of
// the current turn.
//
// Threading: everything but Post and Stop belongs to the loop's thread (the
// thread that runs Run or RunOnce); callbacks run there, one at a time, so
// what they touch needs no lock. Post and Stop may be called from any
// thread and wake the loop through an eventfd.
//
// A callback may watch, unwatch or change any descriptor (its own
// included), add or cancel timers and post work; an event already taken
// from the kernel for a descriptor unwatched meanwhile is dropped, never
// delivered to a later watch of the same descriptor number.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/result.h"

namespace kestrum::event_loop {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = uint64_t;

  // Interest and readiness bits. kHangup and kError are always reported
  // (the kernel does not let them be masked) and come with kReadable, so
  // that a reader finds the end of its stream by reading.
  static constexpr uint32_t kReadable = 1;
  static constexpr uint32_t kWritable = 2;
  static constexpr uint32_t kHangup = 4;
  static constexpr uint32_t kError = 8;

  using FdCallback = std::function<void(uint32_t ready)>;

  // Errors: "could not create the event loop: <reason>".
  static Result<std::unique_ptr<EventLoop>> Create();
  // Closes the loop's own descriptors; watched descriptors are the
  // watchers' to close. Work still posted is dropped without running.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Calls `cb` on the loop whenever `fd` is ready for what `interest`
  // names (level-triggered). One watch per descriptor: a second Watch of
  // the same descriptor fails. Errors carry the system's reason.
  Status Watch(int fd, uint32_t interest, FdCallback cb);
  // Changes what a watched descriptor is watched for; nothing for a
  // descriptor not watched.
  Status SetInterest(int fd, uint32_t interest);
  // Stops watching `fd`; nothing when not watched. Call before closing it.
  void Unwatch(int fd);

  // Runs `fn` once on the loop at `at` (at the earliest), or after
  // `delay`. Timers due at the same moment run in the order they were
  // added. Ids are never reused.
  TimerId AddTimer(Clock::time_point at, std::function<void()> fn);
  TimerId AddTimer(Clock::duration delay, std::function<void()> fn) {
    return AddTimer(Clock::now() + delay, std::move(fn));
  }
  // False when the timer has already run or was cancelled.
  bool CancelTimer(TimerId id);

  // Runs `fn` on the loop at its next turn, in posting order. Any thread.
  void Post(std::function<void()> fn);
  // Runs `fn` on the loop once the callbacks of the current turn are done
  // (before the loop waits again): for work that gathers what several
  // callbacks of one turn asked for, such as one write of many statements.
  // Loop thread only.
  void Defer(std::function<void()> fn);

  // Runs turns until Stop. The calling thread becomes the loop's thread.
  void Run();
  // Ends Run after its current turn. Any thread; a Stop before Run makes
  // the next Run return after one turn.
  void Stop();
  // One turn: waits at most `maxWait` for something to happen (no wait
  // with zero), then runs the callbacks, timers, posted and deferred work
  // that are due. For tests and for callers that drive the loop
  // themselves.
  void RunOnce(Clock::duration maxWait);
  // Turns until `done()` holds or `limit` has passed; true when it holds.
  bool RunUntil(const std::function<bool()>& done, Clock::duration limit);

  // Whether the caller runs on the loop's thread (the last thread that ran
  // a turn; before any turn, the thread that created the loop).
  bool InLoopThread() const { return std::this_thread::get_id() == owner_; }

  // Descriptors watched and timers pending; for tests.
  std::size_t WatchCount() const { return watches_.size(); }
  std::size_t TimerCount() const { return timerFns_.size(); }

 private:
  struct FdWatch {
    int fd = -1;
    uint64_t key = 0;  // what epoll hands back; unique per watch
    uint32_t interest = 0;
    FdCallback cb;
  };
  struct Due {
    Clock::time_point at;
    TimerId id;
    bool operator>(const Due& o) const { return at != o.at ? at > o.at : id > o.id; }
  };

  EventLoop(int epfd, int wakefd);
  void runTimers();
  void runPosted();
  void runDeferred();
  int waitMs(Clock::duration maxWait) const;

  const int epfd_;
  const int wakefd_;
  std::thread::id owner_;

  uint64_t nextKey_ = 1;
  std::unordered_map<int, uint64_t> keyByFd_;
  std::unordered_map<uint64_t, std::shared_ptr<FdWatch>> watches_;

  TimerId nextTimer_ = 1;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
  std::unordered_map<TimerId, std::function<void()>> timerFns_;

  std::vector<std::function<void()>> deferred_;

  // Guards posted_ and wakePending_.
  std::mutex postMu_;
  std::vector<std::function<void()>> posted_;
  bool wakePending_ = false;  // the eventfd has been written since the last drain
  bool stop_ = false;         // guarded by postMu_
};

}  // namespace kestrum::event_loop
