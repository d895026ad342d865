// One long-lived helper thread for work that splits.
//
// A caller with a large job hands one part to the helper with TryRun and
// does the other part itself; when the helper is taken (by another
// request) TryRun says so at once and the caller does everything itself,
// so nobody waits for the helper to become free. Share splits a job of
// many parts between the caller and the helper as they get to them, so a
// helper that is slow to be scheduled costs the caller nothing. The thread
// starts with the first use and lives as long as the process.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

namespace kestrum {

class SideWorker {
 public:
  // Waits for the handed-over part; the destructor waits too, so the
  // part's references stay valid for as long as it runs.
  class Ticket {
   public:
    explicit Ticket(SideWorker* w) : w_(w) {}
    Ticket(Ticket&& o) noexcept : w_(o.w_) { o.w_ = nullptr; }
    Ticket& operator=(Ticket&& o) noexcept {
      if (this != &o) {
        settle();
        w_ = o.w_;
        o.w_ = nullptr;
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    ~Ticket() { settle(); }
    // Blocks until the part has run; rethrows what it threw.
    void Wait();
    // Takes the part back if the helper has not started it: true when it
    // will never run. False when it has started (or run); Wait for it then.
    bool Withdraw();

   private:
    void settle() noexcept {
      if (w_ == nullptr) return;
      try {
        Wait();
      } catch (...) {
        // Nobody asked for the part's outcome; its failure is dropped.
      }
    }
    SideWorker* w_;
  };

  static SideWorker& Instance();

  // Runs `job` on the helper if it is idle; nullopt when it is busy.
  std::optional<Ticket> TryRun(std::function<void()> job);

  // Who ran which parts in Share: the caller [0, callerEnd), the helper
  // [helperBegin, n). Equal when every part ran.
  struct Split {
    std::size_t callerEnd = 0;
    std::size_t helperBegin = 0;
  };
  // Runs part(i, onHelper) for the parts i of [0, n): the caller from the
  // front, and the helper, when it is idle, from the back, each taking
  // the next part as it finishes one, until they meet. A part returning
  // false ends that side's run: on the caller the parts it has not reached
  // stay undone (the helper stops as well), on the helper the caller goes
  // on up to the helper's last part. Returns once the helper is done with
  // its parts or has never started; rethrows what a part threw.
  Split Share(std::size_t n, const std::function<bool(std::size_t, bool)>& part);

 private:
  SideWorker();
  void loop();
  void finish();

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool busy_ = false;     // a part was handed over and not yet collected
  bool pending_ = false;  // job_ is waiting for the thread
  bool done_ = false;     // the part has run
  std::exception_ptr failure_;
};

}  // namespace kestrum
