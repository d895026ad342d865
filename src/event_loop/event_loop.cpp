/*
 * Drives epoll in turns: each turn waits, calls the callbacks of ready descriptors, then runs due
 * timers, posted work and deferred work, in that order. A descriptor maps to a key and the key to
 * its watch; epoll hands back the key, so an event is matched to a watch rather than to a
 * descriptor number. Other threads reach the loop through a mutex-guarded queue and an eventfd
 * that is itself registered with epoll. The rest of the state has no lock and relies on being
 * touched from the loop's thread.
 */
#include "event_loop/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace kestrum::event_loop {

namespace {

// The epoll key of the wakeup eventfd; watch keys start at 1.
constexpr uint64_t kWakeKey = 0;
// Bounds one turn, not the number of watches: epoll is level-triggered here, so descriptors beyond
// 64 stay ready and are reported by a later wait.
constexpr int kMaxEvents = 64;

Error systemError(const char* what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

uint32_t epollBits(uint32_t interest) {
  uint32_t ev = 0;
  if (interest & EventLoop::kReadable) ev |= EPOLLIN | EPOLLRDHUP;
  if (interest & EventLoop::kWritable) ev |= EPOLLOUT;
  return ev;
}

// One kernel event can set several bits: EPOLLERR alone gives kReadable | kError (9), EPOLLHUP
// alone kReadable | kHangup (5).
uint32_t readyBits(uint32_t ev) {
  uint32_t r = 0;
  if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) r |= EventLoop::kReadable;
  if (ev & EPOLLOUT) r |= EventLoop::kWritable;
  if (ev & (EPOLLHUP | EPOLLRDHUP)) r |= EventLoop::kHangup;
  if (ev & EPOLLERR) r |= EventLoop::kError;
  return r;
}

}  // namespace

Result<std::unique_ptr<EventLoop>> EventLoop::Create() {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return systemError("could not create the event loop");
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // Built before close, which may overwrite errno.
    Error e = systemError("could not create the event loop");
    ::close(ep);
    return e;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
    Error e = systemError("could not create the event loop");
    ::close(wake);
    ::close(ep);
    return e;
  }
  return std::unique_ptr<EventLoop>(new EventLoop(ep, wake));
}

EventLoop::EventLoop(int epfd, int wakefd)
    : epfd_(epfd), wakefd_(wakefd), owner_(std::this_thread::get_id()) {}

EventLoop::~EventLoop() {
  ::close(wakefd_);
  ::close(epfd_);
}

Status EventLoop::Watch(int fd, uint32_t interest, FdCallback cb) {
  if (keyByFd_.count(fd) != 0) return Error("descriptor " + std::to_string(fd) + " is watched already");
  auto w = std::make_shared<FdWatch>();
  w->fd = fd;
  // A new key for each watch: if descriptor 7 is unwatched under key 3 and watched again under key
  // 4, an event still queued with key 3 finds nothing in watches_.
  w->key = nextKey_++;
  w->interest = interest;
  w->cb = std::move(cb);
  epoll_event ev{};
  ev.events = epollBits(interest);
  ev.data.u64 = w->key;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return systemError("could not watch a descriptor");
  keyByFd_.emplace(fd, w->key);
  watches_.emplace(w->key, std::move(w));
  return Ok();
}

Status EventLoop::SetInterest(int fd, uint32_t interest) {
  auto k = keyByFd_.find(fd);
  if (k == keyByFd_.end()) return Ok();
  FdWatch& w = *watches_.at(k->second);
  if (w.interest == interest) return Ok();
  epoll_event ev{};
  ev.events = epollBits(interest);
  ev.data.u64 = w.key;
  if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) != 0) return systemError("could not watch a descriptor");
  // Recorded only once the kernel has accepted it; otherwise a retry after a failure would look
  // like no change and return early.
  w.interest = interest;
  return Ok();
}

void EventLoop::Unwatch(int fd) {
  auto k = keyByFd_.find(fd);
  if (k == keyByFd_.end()) return;
  // Fails only when the descriptor is closed already, which removed it.
  (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  watches_.erase(k->second);
  keyByFd_.erase(k);
}

EventLoop::TimerId EventLoop::AddTimer(Clock::time_point at, std::function<void()> fn) {
  const TimerId id = nextTimer_++;
  timerFns_.emplace(id, std::move(fn));
  due_.push(Due{at, id});
  return id;
}

// Erases only the function. The entry in due_ stays, because a priority queue cannot remove from
// its middle, and runTimers skips it when it comes up.
bool EventLoop::CancelTimer(TimerId id) { return timerFns_.erase(id) != 0; }

void EventLoop::Post(std::function<void()> fn) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lk(postMu_);
    posted_.push_back(std::move(fn));
    // Only the first post since the last drain writes to the eventfd; later ones find the flag set
    // and rely on that wakeup.
    if (!wakePending_) wakePending_ = wake = true;
  }
  if (wake) {
    const uint64_t one = 1;
    // The counter cannot overflow: it is written once per drain.
    (void)!::write(wakefd_, &one, sizeof one);
  }
}

void EventLoop::Defer(std::function<void()> fn) { deferred_.push_back(std::move(fn)); }

void EventLoop::Stop() {
  {
    std::lock_guard<std::mutex> lk(postMu_);
    stop_ = true;
    if (wakePending_) return;
    wakePending_ = true;
  }
  const uint64_t one = 1;
  (void)!::write(wakefd_, &one, sizeof one);
}

void EventLoop::Run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(postMu_);
      if (stop_) {
        // Consumed here, so that the loop can be run again later.
        stop_ = false;
        return;
      }
    }
    RunOnce(Clock::duration::max());
  }
}

bool EventLoop::RunUntil(const std::function<bool()>& done, Clock::duration limit) {
  const Clock::time_point end = Clock::now() + limit;
  while (!done()) {
    const Clock::time_point now = Clock::now();
    if (now >= end) return done();
    // Waits at most 50 ms per turn, so done() is checked again even when its result changes
    // without waking the loop.
    RunOnce(std::min<Clock::duration>(end - now, std::chrono::milliseconds(50)));
  }
  return true;
}

int EventLoop::waitMs(Clock::duration maxWait) const {
  // Work deferred outside a turn must not sit through a wait.
  if (!deferred_.empty()) return 0;
  Clock::duration wait = maxWait;
  // Cancelled timers stay in due_ until they come up; they only shorten
  // a wait.
  if (!due_.empty()) wait = std::min(wait, due_.top().at - Clock::now());
  if (wait <= Clock::duration::zero()) return 0;
  if (wait == Clock::duration::max()) return -1;
  // Rounded up: 0.4 ms becomes 1, where truncation to 0 would spin until the timer is due.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

void EventLoop::RunOnce(Clock::duration maxWait) {
  owner_ = std::this_thread::get_id();
  epoll_event events[kMaxEvents];
  int n = ::epoll_wait(epfd_, events, kMaxEvents, waitMs(maxWait));
  if (n < 0) n = 0;  // EINTR: a turn without events
  for (int i = 0; i < n; ++i) {
    const uint64_t key = events[i].data.u64;
    if (key == kWakeKey) {
      // One read resets the counter; left unread, the eventfd would stay ready and end every later
      // wait at once.
      uint64_t v = 0;
      (void)!::read(wakefd_, &v, sizeof v);
      continue;
    }
    auto it = watches_.find(key);
    if (it == watches_.end()) continue;  // unwatched by an earlier callback
    // Held, so that a callback that unwatches its own descriptor does not
    // destroy itself while it runs.
    std::shared_ptr<FdWatch> w = it->second;
    w->cb(readyBits(events[i].events));
  }
  runTimers();
  runPosted();
  runDeferred();
}

void EventLoop::runTimers() {
  // Read once, so a timer that adds itself again with a positive delay falls after this moment and
  // waits for a later turn.
  const Clock::time_point now = Clock::now();
  while (!due_.empty() && due_.top().at <= now) {
    const TimerId id = due_.top().id;
    due_.pop();
    auto it = timerFns_.find(id);
    if (it == timerFns_.end()) continue;  // cancelled
    // Moved out and erased before the call, so the function may add or cancel timers freely;
    // cancelling its own id returns false.
    std::function<void()> fn = std::move(it->second);
    timerFns_.erase(it);
    fn();
  }
}

void EventLoop::runPosted() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard<std::mutex> lk(postMu_);
    // Taken as a batch and run without the lock, so the functions may call Post themselves; what
    // they post runs next turn. Clearing the flag under the same lock makes that Post write a new
    // wakeup.
    work.swap(posted_);
    wakePending_ = false;
  }
  for (auto& fn : work) fn();
}

void EventLoop::runDeferred() {
  // Deferred work may defer more; it runs in this turn too.
  while (!deferred_.empty()) {
    std::vector<std::function<void()>> work;
    // Swapped out because a running function may append to deferred_, which would invalidate an
    // iteration over it.
    work.swap(deferred_);
    for (auto& fn : work) fn();
  }
}

}  // namespace kestrum::event_loop
