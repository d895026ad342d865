// Interactive transactions: the store of open transactions, their ends
// (commit, rollback, expiry, cancellation of the begin context) and the
// action table within a transaction.
//
// Who may touch what:
//   - txMu_ guards txStore_ and the timer field of its entries. It is held
//     only to insert, look up or take out an entry, never while a
//     statement runs or a connection is waited for.
//   - An entry's gate (tx_gate.h) orders the requests on its Tx, which is
//     not safe for concurrent use, and makes sure that the one thread that
//     took the entry out of the store is the only one to end the Tx.
//   - Timer actions and cancellation rollbacks run on timers_' worker.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "query/engine/engine.h"
#include "query/engine/tx_id.h"

namespace kestrum::engine {

namespace {

// Timeouts beyond a century are a century: the due time must stay within
// the clock's range.
constexpr int64_t kMaxTimeoutMs = int64_t{100} * 365 * 24 * 3600 * 1000;

// `expired`: its timeout ended it (the message is the same).
Error notFound(std::string_view txID, bool expired) {
  std::string m;
  m.reserve(txID.size() + 27);
  m.append("transaction '").append(txID).append("' not found");
  return Error(std::move(m), expired ? ErrorKind::kTransactionExpired
                                     : ErrorKind::kTransactionNotFound);
}

}  // namespace

// Level names are compared exactly, with case; anything else, the empty
// name included, is the database's default level.
connector::IsolationLevel QueryEngine::mapIsolationLevel(std::string_view name) {
  if (name == "Serializable") return connector::IsolationLevel::kSerializable;
  if (name == "RepeatableRead") return connector::IsolationLevel::kRepeatableRead;
  if (name == "ReadCommitted") return connector::IsolationLevel::kReadCommitted;
  if (name == "ReadUncommitted") return connector::IsolationLevel::kReadUncommitted;
  return connector::IsolationLevel::kDefault;
}

Error QueryEngine::transactionGone(std::string_view txID) const {
  bool expired = false;
  {
    std::shared_lock<std::shared_mutex> lk(txMu_);
    expired = expired_.count(std::string(txID)) != 0;
  }
  return notFound(txID, expired);
}

Result<std::string> QueryEngine::BeginTransaction(const Context& ctx, std::string_view isolationLevel,
                                                  int64_t timeoutMs) {
  // The worker serves expiry and the rollback on cancellation of `ctx`;
  // started before the database is asked, so a failure leaves nothing
  // to undo.
  KS_TRY_WRAP(timers_.Start(), "failed to begin transaction");
  connector::TxOptions opts;
  opts.isolation = QueryEngine::mapIsolationLevel(isolationLevel);
  opts.readOnly = false;
  auto begun = conn_.BeginTx(ctx, opts);
  if (!begun) return std::move(begun).error().wrap("failed to begin transaction");

  // From here on a failure destroys the Tx, which rolls it back.
  transactionEntry entry;
  entry.tx = std::shared_ptr<connector::Tx>(std::move(*begun));
  entry.gate = std::make_shared<TxGate>();
  Result<std::string> newID = NewTransactionID();
  if (!newID) return std::move(newID).error().wrap("failed to begin transaction");
  std::string id = std::move(*newID);
  std::shared_ptr<TxGate> gate = entry.gate;

  bool inserted = false;
  {
    std::unique_lock<std::shared_mutex> lk(txMu_);
    auto [it, fresh] = txStore_.try_emplace(id, std::move(entry));
    inserted = fresh;
    // The timer is armed under the same lock as the insert, so its action
    // always finds the entry unless an end took it out first.
    if (inserted && timeoutMs > 0) {
      it->second.timer = timers_.Schedule(
          std::chrono::milliseconds(std::min(timeoutMs, kMaxTimeoutMs)),
          [this, id] { expireTransaction(id); });
    }
  }
  // 122 random bits do not collide; should they, this transaction is
  // rolled back (with `entry`, outside the lock) rather than mixed up.
  if (!inserted) {
    return Error("failed to begin transaction: duplicate transaction id", ErrorKind::kInternal);
  }

  // When `ctx` is cancelled (SIGINT, SIGTERM), the transaction is rolled
  // back at once rather than at its next use. The callback runs under the
  // context's lock (or at once, on this thread, when `ctx` is cancelled
  // already), so it only hands the rollback to the worker.
  gate->HoldRegistration(
      ctx.OnCancel([this, id] { timers_.Post([this, id] { expireTransaction(id); }); }));
  return id;
}

QueryEngine::transactionEntry QueryEngine::takeTransaction(std::string_view txID, bool& found) {
  transactionEntry e;
  {
    std::unique_lock<std::shared_mutex> lk(txMu_);
    auto it = txStore_.find(std::string(txID));
    found = it != txStore_.end();
    if (found) {
      e = std::move(it->second);
      txStore_.erase(it);
    }
  }
  // Stopping a timer whose action has already started is harmless: that
  // action finds nothing to take.
  if (e.timer) e.timer->Stop();
  return e;
}

Status QueryEngine::CommitTransaction(std::string_view txID) {
  bool found = false;
  transactionEntry e = takeTransaction(txID, found);
  if (!found) return transactionGone(txID);
  // A request still running on the transaction finishes first.
  e.gate->End(TxGate::EndMode::kWait);
  return e.tx->Commit();
}

Status QueryEngine::RollbackTransaction(std::string_view txID) {
  bool found = false;
  transactionEntry e = takeTransaction(txID, found);
  if (!found) return transactionGone(txID);
  e.gate->End(TxGate::EndMode::kWait);
  return e.tx->Rollback();
}

void QueryEngine::expireTransaction(const std::string& txID) {
  bool found = false;
  transactionEntry e = takeTransaction(txID, found);
  if (!found) return;
  {
    std::unique_lock<std::shared_mutex> lk(txMu_);
    if (expired_.insert(txID).second) expiredOrder_.push_back(txID);
    if (expiredOrder_.size() > kExpiredKept) {
      expired_.erase(expiredOrder_.front());
      expiredOrder_.pop_front();
    }
  }
  // Never waits on the worker: a statement still running is cancelled and
  // its request rolls back when it leaves.
  if (e.gate->End(TxGate::EndMode::kDefer)) (void)e.tx->Rollback();
}

Status QueryEngine::withTransaction(
    const Context& ctx, std::string_view txID,
    const std::function<Status(const Context&, connector::Tx&)>& body) {
  std::shared_ptr<connector::Tx> tx;
  std::shared_ptr<TxGate> gate;
  {
    std::shared_lock<std::shared_mutex> lk(txMu_);
    auto it = txStore_.find(std::string(txID));
    if (it == txStore_.end()) return notFound(txID, expired_.count(std::string(txID)) != 0);
    tx = it->second.tx;
    gate = it->second.gate;
  }
  // The statements run under a context of their own, cancelled by the
  // request's context and by an expiry of the transaction while they run.
  Context stmtCtx;
  Context::Registration forward = ctx.OnCancel([&stmtCtx] { stmtCtx.Cancel(); });
  TxGateUse use(*gate, stmtCtx);
  // Ended while this request waited for the one before it.
  if (!use.entered()) return transactionGone(txID);
  Status st = body(stmtCtx, *tx);
  if (use.Leave()) (void)tx->Rollback();
  // A statement cut short because the timeout ended the transaction under
  // it: the message stays the statement's, the kind says why.
  if (!st && st.error().kind() == ErrorKind::kCancelled && !ctx.cancelled() &&
      transactionGone(txID).kind() == ErrorKind::kTransactionExpired) {
    Error e = std::move(st).error();
    e.setKind(ErrorKind::kTransactionExpired);
    return e;
  }
  return st;
}

Status QueryEngine::ExecuteInTransactionJson(const Context& ctx, std::string_view txID,
                                             std::string_view model, std::string_view action,
                                             const bj::object& args, std::string& out) {
  return withTransaction(ctx, txID, [&](const Context& c, connector::Tx& tx) {
    return dispatch(c, tx, model, action, args, out);
  });
}

}  // namespace kestrum::engine
