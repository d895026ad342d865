// Cancellation token passed down to every operation that may block.
//
// One root Context lives for the whole process; SIGINT/SIGTERM cancel it.
// Code that blocks (a statement on the server, a wait for a pooled
// connection) registers a callback with OnCancel for the duration of the
// wait; Cancel() runs every registered callback once, on the cancelling
// thread, under the context's lock. Callbacks must be short and must not
// call back into the Context.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "common/result.h"

namespace kestrum {

class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // The error returned by operations interrupted by cancellation.
  static Error CancelledError() { return Error("context canceled", ErrorKind::kCancelled); }

  // Cancels the context: sets the flag and runs the registered callbacks.
  // Idempotent.
  void Cancel() {
    {
      // Callbacks run under mu_, so a Registration being destroyed on
      // another thread waits until its callback has finished.
      std::lock_guard<std::mutex> lk(mu_);
      if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
      for (auto& [id, cb] : callbacks_) cb();
      callbacks_.clear();
    }
    cv_.notify_all();
  }

  // Registration of a cancel callback; deregisters on destruction. If the
  // context is already cancelled, the callback runs at once, on the calling
  // thread.
  class Registration {
   public:
    Registration() = default;
    Registration(Context* ctx, uint64_t id) : ctx_(ctx), id_(id) {}
    Registration(Registration&& o) noexcept : ctx_(o.ctx_), id_(o.id_) { o.ctx_ = nullptr; }
    Registration& operator=(Registration&& o) noexcept {
      if (this != &o) {
        reset();
        ctx_ = o.ctx_;
        id_ = o.id_;
        o.ctx_ = nullptr;
      }
      return *this;
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }
    void reset() {
      if (ctx_) ctx_->remove(id_);
      ctx_ = nullptr;
    }

   private:
    Context* ctx_ = nullptr;
    uint64_t id_ = 0;
  };

  [[nodiscard]] Registration OnCancel(std::function<void()> cb) const {
    auto* self = const_cast<Context*>(this);
    {
      std::lock_guard<std::mutex> lk(self->mu_);
      if (!cancelled_.load(std::memory_order_acquire)) {
        uint64_t id = ++self->nextId_;
        self->callbacks_.emplace(id, std::move(cb));
        return Registration(self, id);
      }
    }
    cb();
    return Registration();
  }

  // Blocks until the context is cancelled or the timeout passes; returns
  // true when cancelled.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    auto* self = const_cast<Context*>(this);
    std::unique_lock<std::mutex> lk(self->mu_);
    return self->cv_.wait_for(lk, d, [this] { return cancelled(); });
  }

 private:
  void remove(uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    callbacks_.erase(id);
  }

  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t nextId_ = 0;
  std::map<uint64_t, std::function<void()>> callbacks_;
};

}  // namespace kestrum
