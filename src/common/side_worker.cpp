/*
 * Hands one job at a time to a single background thread and collects its outcome, all under one
 * mutex and one condition variable. TryRun claims the slot by setting busy_ and pending_, the loop
 * clears pending_ as it takes the job and sets done_ after running it, and busy_ falls again only
 * in Wait or Withdraw. A finished job therefore keeps the slot until its ticket is settled. Share
 * builds on this to split numbered parts between two threads.
 */
#include "common/side_worker.h"

#include <thread>

namespace kestrum {

SideWorker& SideWorker::Instance() {
  // Never destroyed: a request may still be using it while the process
  // exits.
  static SideWorker* w = new SideWorker();
  return *w;
}

SideWorker::SideWorker() { std::thread([this] { loop(); }).detach(); }

void SideWorker::loop() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return pending_; });
    pending_ = false;
    std::function<void()> job = std::move(job_);
    lk.unlock();
    std::exception_ptr failure;
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
    // Destroys the job's captures before done_ is set, since Wait may return right after that and
    // the objects they refer to may go away.
    job = nullptr;
    lk.lock();
    failure_ = failure;
    done_ = true;
    cv_.notify_all();
  }
}

std::optional<SideWorker::Ticket> SideWorker::TryRun(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (busy_) return std::nullopt;
    busy_ = true;
    pending_ = true;
    done_ = false;
    failure_ = nullptr;
    job_ = std::move(job);
  }
  cv_.notify_all();
  return Ticket(this);
}

bool SideWorker::Ticket::Withdraw() {
  SideWorker* w = w_;
  if (w == nullptr) return false;
  std::function<void()> job;  // destroyed outside the lock
  {
    std::lock_guard<std::mutex> lk(w->mu_);
    if (!w->pending_) return false;
    w->pending_ = false;
    job = std::move(w->job_);
    w->job_ = nullptr;
    w->busy_ = false;
  }
  w_ = nullptr;
  return true;
}

SideWorker::Split SideWorker::Share(std::size_t n,
                                    const std::function<bool(std::size_t, bool)>& part) {
  struct State {
    std::mutex mu;
    std::size_t front = 0;  // parts [0, front) are the caller's
    std::size_t back = 0;   // parts [back, n) are the helper's
    bool stop = false;
  } st;
  st.back = n;
  std::optional<Ticket> helper;
  if (n > 1) {
    helper = TryRun([&st, &part] {
      for (;;) {
        std::size_t i;
        {
          std::lock_guard<std::mutex> lk(st.mu);
          if (st.stop || st.front >= st.back) return;
          // Both sides claim parts under st.mu, so no part runs twice. With n = 4 the caller may
          // take 0 and 1 and the helper 3 and 2; both counters then stand at 2.
          i = --st.back;
        }
        if (!part(i, true)) return;
      }
    });
  }
  auto stopHelper = [&] {
    std::lock_guard<std::mutex> lk(st.mu);
    st.stop = true;
  };
  try {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard<std::mutex> lk(st.mu);
        if (st.front >= st.back) break;
        i = st.front++;
      }
      if (!part(i, false)) {
        stopHelper();
        break;
      }
    }
  } catch (...) {
    stopHelper();
    // The helper uses st and part by reference, so the stack must not unwind until its job has
    // finished or been withdrawn.
    if (helper && !helper->Withdraw()) helper.reset();  // the destructor waits
    throw;
  }
  if (helper && !helper->Withdraw()) helper->Wait();
  std::lock_guard<std::mutex> lk(st.mu);
  return Split{st.front, st.back};
}

void SideWorker::Ticket::Wait() {
  SideWorker* w = w_;
  if (w == nullptr) return;
  w_ = nullptr;
  std::exception_ptr failure;
  {
    std::unique_lock<std::mutex> lk(w->mu_);
    w->cv_.wait(lk, [w] { return w->done_; });
    failure = std::move(w->failure_);
    w->failure_ = nullptr;
    w->busy_ = false;
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kestrum
