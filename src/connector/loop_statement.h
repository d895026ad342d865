// Statements as the steps of a request on the event loop see them.
//
// A step does no I/O: it hands a LoopStatement to a StatementPort and is
// resumed with its outcome (co_await RunStatement(port, st)), or hands
// several at once (co_await RunStatements(port, sts)) so that they travel
// together and share round trips. The port decides where and when they
// run: the pipelined connections of a LoopPool, or a test that records
// the statements and completes them by hand. Nothing here names libpq.
//
// Contract of a port: every statement submitted is completed exactly once,
// on the loop's thread, possibly before Submit returns (a statement
// refused at once). Completions of different statements may come in any
// order.
#pragma once

#include <coroutine>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "connector/connector.h"
#include "event_loop/task.h"

namespace kestrum::connector {

// What a statement gives back.
enum class LoopRead {
  kExec,  // the affected-row count (LoopOutcome::exec)
  kRows,  // the rows converted into values (LoopOutcome::rows)
  kText,  // the rows written as text in the shape of `spec` (LoopOutcome::text)
};

// One statement of the engine's own: a single statement (the extended
// protocol takes no statement lists), its values always parameters; or,
// with `list`, the client's statement list (raw SQL, a migration script)
// without arguments.
struct LoopStatement {
  std::string sql;
  Args args;
  LoopRead read = LoopRead::kRows;
  RowTextSpec spec;  // kText only
  // Through the connection's cache of prepared statements (prepared the
  // second time a text comes, as PgSession::RunCached does).
  bool cached = true;
  // Several statements separated by semicolons, sent as one simple-query
  // message outside pipeline mode (libpq refuses them within it): the
  // connection lets its pipeline drain first and holds later statements
  // until the list has run. The outcome is that of the list's last
  // statement (for kRows and kText: of the last that returns rows); the
  // first failure ends the list and is its outcome. Takes no arguments
  // and is never prepared. Being the client's own SQL, it belongs on a
  // lease marked with LoopLease::MarkClientState, so that what it changes
  // in the session reaches no one else.
  bool list = false;
};

// The outcome of a statement that succeeded; only the member its read
// names is filled.
struct LoopOutcome {
  ExecResult exec;
  QueryResult rows;
  RowPieces text;
};

using LoopCompletion = std::function<void(Result<LoopOutcome>)>;

class StatementPort {
 public:
  virtual ~StatementPort() = default;
  // Takes the statement; `done` is called exactly once with its outcome
  // (see the contract above).
  virtual void Submit(LoopStatement st, LoopCompletion done) = 0;
};

// co_await RunStatement(port, st): submits `st` and resumes the awaiting
// coroutine with its outcome.
class StatementAwaiter {
 public:
  StatementAwaiter(StatementPort& port, LoopStatement st) : port_(port), st_(std::move(st)) {}

  bool await_ready() const noexcept { return false; }
  // Does not suspend when the port completes the statement within Submit.
  bool await_suspend(std::coroutine_handle<> h) {
    inSubmit_ = true;
    port_.Submit(std::move(st_), [this, h](Result<LoopOutcome> r) {
      out_.emplace(std::move(r));
      if (!inSubmit_) h.resume();
    });
    inSubmit_ = false;
    return !out_.has_value();
  }
  Result<LoopOutcome> await_resume() { return std::move(*out_); }

 private:
  StatementPort& port_;
  LoopStatement st_;
  bool inSubmit_ = false;
  std::optional<Result<LoopOutcome>> out_;
};

inline StatementAwaiter RunStatement(StatementPort& port, LoopStatement st) {
  return StatementAwaiter(port, std::move(st));
}

// co_await RunStatements(port, sts): submits every statement before the
// first completes (so they share round trips) and resumes the awaiting
// coroutine once all are done, with their outcomes in the order of `sts`.
class StatementsAwaiter {
 public:
  StatementsAwaiter(StatementPort& port, std::vector<LoopStatement> sts)
      : port_(port), sts_(std::move(sts)) {}

  bool await_ready() const noexcept { return sts_.empty(); }
  bool await_suspend(std::coroutine_handle<> h) {
    out_.resize(sts_.size());
    left_ = sts_.size();
    inSubmit_ = true;
    for (std::size_t i = 0; i < sts_.size(); ++i) {
      port_.Submit(std::move(sts_[i]), [this, h, i](Result<LoopOutcome> r) {
        out_[i].emplace(std::move(r));
        if (--left_ == 0 && !inSubmit_) h.resume();
      });
    }
    inSubmit_ = false;
    return left_ != 0;
  }
  std::vector<Result<LoopOutcome>> await_resume() {
    std::vector<Result<LoopOutcome>> res;
    res.reserve(out_.size());
    for (auto& o : out_) res.push_back(std::move(*o));
    return res;
  }

 private:
  StatementPort& port_;
  std::vector<LoopStatement> sts_;
  std::vector<std::optional<Result<LoopOutcome>>> out_;
  std::size_t left_ = 0;
  bool inSubmit_ = false;
};

inline StatementsAwaiter RunStatements(StatementPort& port, std::vector<LoopStatement> sts) {
  return StatementsAwaiter(port, std::move(sts));
}

}  // namespace kestrum::connector
