// One long-lived helper thread for work that splits in two.
//
// A caller with a large job hands one part to the helper with TryRun and
// does the other part itself; when the helper is taken (by another
// request) TryRun says so at once and the caller does everything itself,
// so nobody waits for the helper to become free. The thread starts with
// the first use and lives as long as the process.
#pragma once

#include <condition_variable>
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
