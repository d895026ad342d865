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
