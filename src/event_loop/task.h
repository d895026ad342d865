// Task<T>: a lazily started C++20 coroutine returning T, the shape of a
// request's steps on the loop.
//
// A Task does nothing until it is awaited (co_await task, from another
// coroutine) or handed to Spawn. Awaiting it runs it until it finishes,
// then resumes the awaiting coroutine with its value, by symmetric
// transfer (no stack growth over long chains). Spawn starts one as a root
// of its own and calls `done` with its value when it finishes; the
// coroutine frames are freed then.
//
// Tasks carry no executor and no thread: a coroutine is resumed by
// whoever completes what it waits for (a statement's completion on the
// loop, a test that hands it a result). An exception thrown in a task
// travels to its awaiter; Spawn turns one that reaches it into a call of
// `done` with the exception, so that a surprise becomes an answer, never
// a dead process.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace kestrum::event_loop {

template <class T>
class Task;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr exception;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      std::coroutine_handle<> next = h.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { exception = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (exception) std::rethrow_exception(exception);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (exception) std::rethrow_exception(exception);
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) noexcept : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // Destroys a task that never ran or has finished. A task must not be
  // destroyed while it is suspended in the middle (its awaiter owns it).
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return !h_ || h_.done(); }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    h_.promise().continuation = awaiting;
    return h_;
  }
  T await_resume() { return h_.promise().take(); }

 private:
  Handle h_;
};

namespace detail {

template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// A root coroutine that starts at once and frees itself when it ends.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // The body below catches everything.
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

template <class T, class Done>
Detached runDetached(Task<T> task, Done done) {
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await std::move(task);
    } catch (...) {
      failure = std::current_exception();
    }
    done(failure);
  } else {
    std::optional<T> value;
    try {
      value.emplace(co_await std::move(task));
    } catch (...) {
      failure = std::current_exception();
    }
    done(std::move(value), failure);
  }
}

}  // namespace detail

// Starts `task` now; it runs until its first suspension before Spawn
// returns. When it finishes, `done(std::optional<T> value,
// std::exception_ptr failure)` is called (for Task<void>:
// `done(std::exception_ptr failure)`), with exactly one of the two set.
template <class T, class Done>
void Spawn(Task<T> task, Done done) {
  detail::runDetached(std::move(task), std::move(done));
}

}  // namespace kestrum::event_loop
