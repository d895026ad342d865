// The use gate of one open interactive transaction.
//
// A transaction's connection runs one statement at a time, but clients may
// send several requests on one transaction at once, and commit, rollback,
// expiry and root-context cancellation may arrive while a request is
// running. The gate orders all of them:
//
//   - requests enter one after the other (Enter/Leave); while one is
//     inside, the others wait;
//   - the first ender (after taking the entry out of the store, which
//     makes it the only one) closes the gate with End: requests waiting
//     to enter, and any that try later, are turned away;
//   - End(kWait), for commit and rollback, waits for the request inside
//     to leave, so the caller then ends the transaction alone;
//   - End(kDefer), for expiry and cancellation, never waits: it cancels the
//     statement of the request inside, and hands that request the
//     rollback, which its Leave reports.
//
// So exactly one thread ends the transaction, and no thread uses it after.
// The gate's lock is never held while a statement runs.
#pragma once

#include <condition_variable>
#include <mutex>

#include "common/context.h"

namespace kestrum::engine {

class TxGate {
 public:
  enum class EndMode { kWait, kDefer };

  TxGate() = default;
  TxGate(const TxGate&) = delete;
  TxGate& operator=(const TxGate&) = delete;

  // Waits until no other request is inside, then enters. `stmtCtx` is the
  // context of the request's statements: End(kDefer) cancels it. False
  // when the gate is closed (the transaction is ending or has ended).
  bool Enter(Context& stmtCtx);

  // Leaves the gate. True when an expiry or cancellation closed the gate
  // meanwhile and handed over the rollback: the caller must roll back.
  [[nodiscard]] bool Leave();

  // Closes the gate; called once, by the one thread that took the entry
  // out of the store. True when the caller must end the transaction
  // itself (always for kWait); false when a request inside will roll it
  // back on leaving (kDefer only).
  bool End(EndMode mode);

  // Keeps `reg` (the cancel callback of the context the transaction was
  // begun under) for as long as the gate lives.
  void HoldRegistration(Context::Registration reg);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool inside_ = false;
  bool closed_ = false;
  bool rollbackOnLeave_ = false;
  Context* stmtCtx_ = nullptr;  // the context of the request inside
  // Declared last: deregistered first when the gate is destroyed.
  Context::Registration beginReg_;
};

// Enters a gate for one scope and leaves it on every way out.
class TxGateUse {
 public:
  TxGateUse(TxGate& gate, Context& stmtCtx) : gate_(gate), entered_(gate.Enter(stmtCtx)) {}
  ~TxGateUse() {
    if (entered_) (void)gate_.Leave();
  }
  TxGateUse(const TxGateUse&) = delete;
  TxGateUse& operator=(const TxGateUse&) = delete;

  bool entered() const { return entered_; }

  // Leaves now; true when the caller must roll the transaction back.
  [[nodiscard]] bool Leave() {
    if (!entered_) return false;
    entered_ = false;
    return gate_.Leave();
  }

 private:
  TxGate& gate_;
  bool entered_;
};

}  // namespace kestrum::engine
