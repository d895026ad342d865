#include "query/engine/tx_gate.h"

#include <utility>

namespace kestrum::engine {

bool TxGate::Enter(Context& stmtCtx) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return closed_ || !inside_; });
  if (closed_) return false;
  inside_ = true;
  stmtCtx_ = &stmtCtx;
  return true;
}

bool TxGate::Leave() {
  bool rollback = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    inside_ = false;
    stmtCtx_ = nullptr;
    rollback = std::exchange(rollbackOnLeave_, false);
  }
  // Wakes one waiting request, or an End(kWait) waiting for the gate to
  // empty; all of them, since waiters of both kinds share the variable.
  cv_.notify_all();
  return rollback;
}

bool TxGate::End(EndMode mode) {
  std::unique_lock<std::mutex> lk(mu_);
  closed_ = true;
  cv_.notify_all();  // requests waiting to enter give up
  if (mode == EndMode::kWait) {
    cv_.wait(lk, [this] { return !inside_; });
    return true;
  }
  if (!inside_) return true;
  rollbackOnLeave_ = true;
  // Runs the statement's cancel callbacks (they only wake the statement's
  // thread); the request then leaves soon and rolls back.
  stmtCtx_->Cancel();
  return false;
}

void TxGate::HoldRegistration(Context::Registration reg) {
  std::lock_guard<std::mutex> lk(mu_);
  beginReg_ = std::move(reg);
}

}  // namespace kestrum::engine
