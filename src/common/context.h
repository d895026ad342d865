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
#include <string_view>

#include "common/result.h"

namespace kestrum {

// What one request carries down to the statements it runs. Owned by
// whoever serves the request; lives as long as the request.
struct RequestValues {
  int64_t id = 0;                // the request's JSON-RPC id
  std::string_view traceparent;  // a valid W3C traceparent, or empty
};

class Context {
 public:
  Context() = default;
  // A root context of its own (cancelled only by its own Cancel) that
  // carries `values` (may be null).
  explicit Context(const RequestValues* values) : values_(values) {}
  // A view of `parent` for one request: cancelled exactly when `parent`
  // is (its OnCancel and WaitFor are the parent's), carrying `values`.
  // Costs nothing to make; must not be cancelled itself. Code that keeps
  // a context beyond the request it serves keeps root() instead.
  Context(const Context& parent, const RequestValues* values)
      : parent_(&parent.root()), values_(values) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool cancelled() const {
    if (parent_ != nullptr) return parent_->cancelled();
    return cancelled_.load(std::memory_order_acquire);
  }

  // The context whose cancellation this one follows: itself, or the
  // parent of a view.
  const Context& root() const { return parent_ != nullptr ? *parent_ : *this; }
  // The request's values, or null.
  const RequestValues* values() const { return values_; }
  // The request's traceparent, or empty.
  std::string_view traceparent() const {
    return values_ != nullptr ? values_->traceparent : std::string_view();
  }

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
    if (parent_ != nullptr) return parent_->OnCancel(std::move(cb));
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
    if (parent_ != nullptr) return parent_->WaitFor(d);
    auto* self = const_cast<Context*>(this);
    std::unique_lock<std::mutex> lk(self->mu_);
    return self->cv_.wait_for(lk, d, [this] { return cancelled(); });
  }

 private:
  void remove(uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    callbacks_.erase(id);
  }

  const Context* parent_ = nullptr;
  const RequestValues* values_ = nullptr;
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t nextId_ = 0;
  std::map<uint64_t, std::function<void()>> callbacks_;
};

}  // namespace kestrum
