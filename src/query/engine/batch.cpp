// Batches: a list of operations in one transaction, their statements sent
// ahead together wherever no operation needs the answer of another.
//
// Each operation's statement is known before anything runs: the action's
// executor runs once against a recorder, which keeps the statement it is
// asked to run and stops it there. The batch then sends the recorded
// statements of a run of such operations in one round trip
// (Tx::SendAhead), and runs the executors again on the transaction, which
// answers each statement from what came back; so every answer is written
// by the action's own code, exactly as its own method writes it.
// Operations of several statements (nested writes, relations to load, raw
// SQL without arguments, which may hold a statement list) run in turn
// between such runs.
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "common/json.h"
#include "connector/params.h"
#include "query/engine/engine.h"
#include "query/engine/nested_writes.h"
#include "query/engine/relation_loader.h"
#include "query/engine/retry.h"

namespace kestrum::engine {

struct QueryEngine::BatchPlan {
  // The statement sent ahead for the operation; none when it runs in turn
  // or needs no statement (a createMany of no rows).
  std::vector<connector::PlannedStatement> stmts;
  // Its statements may be sent ahead with the others of its run.
  bool ahead = false;
  // The statement's success is the operation's: COMMIT may follow it
  // unseen.
  bool final = false;
  // Sent with the guard that fails it on the server when it finds no row
  // (guardNoRow), so that a COMMIT after it does not run.
  bool guarded = false;
};

namespace {

constexpr std::string_view kSavepoint = "kestrum_batch";

// The actions of one statement, when they load no relations and write no
// nested records.
bool oneStatementAction(std::string_view a) {
  static constexpr std::array<std::string_view, 15> kOne = {
      "findMany", "findUnique", "findFirst", "findUniqueOrThrow", "findFirstOrThrow",
      "create",   "createMany", "update",    "delete",            "upsert",
      "updateMany", "deleteMany", "count",   "aggregate",         "groupBy"};
  return std::find(kOne.begin(), kOne.end(), a) != kOne.end();
}

// The actions whose answer fails on a statement that succeeded (no row
// for the record they need).
bool needsItsRow(std::string_view a) {
  return a == "update" || a == "delete" || a == "findUniqueOrThrow" || a == "findFirstOrThrow";
}

// The operations that need their row are sent with a guard that fails
// the statement on the server when it answers no row: the transaction is
// then aborted, and a COMMIT sent after it in the same pipeline does not
// run. The statement's own rows come through unchanged (the limit is
// null). Its failure is a cast of the marker text, which the batch turns
// into the operation's own answer for no row.
constexpr std::string_view kNoRowMarker = "kestrum batch guard: no row";

std::string guardNoRow(std::string_view sql) {
  std::string g;
  g.reserve(sql.size() + 200);
  g.append("WITH \"kestrum_rows\" AS (").append(sql).append(
      ") SELECT \"kestrum_rows\".* FROM \"kestrum_rows\" LIMIT (SELECT CASE WHEN count(*) = 0 "
      "THEN '");
  g.append(kNoRowMarker).append("' END FROM \"kestrum_rows\")::bigint");
  return g;
}

bool isNoRowGuard(const Error& e) {
  return e.kind() == ErrorKind::kDatabase && e.sqlstate() == "22P02" &&
         e.message().find(kNoRowMarker) != std::string::npos;
}

// A statement already holding a WITH clause may hold a data-modifying
// one, which cannot be nested in another WITH: not guarded.
bool startsWithWith(std::string_view sql) {
  while (!sql.empty() && (sql.front() == ' ' || sql.front() == '\n')) sql.remove_prefix(1);
  if (sql.size() < 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if ((sql[i] | 0x20) != "with"[i]) return false;
  }
  return sql.size() == 4 || sql[4] == ' ' || sql[4] == '\n' || sql[4] == '(';
}

// Answers every statement with nothing (no rows, none affected): the
// action's own answer for a statement that found no row.
class NoRows final : public connector::Statements {
 public:
  Result<connector::ExecResult> Execute(const Context&, std::string_view,
                                        const connector::Args&) override {
    return connector::ExecResult{};
  }
  Result<connector::QueryResult> Query(const Context&, std::string_view,
                                       const connector::Args&) override {
    return connector::QueryResult{};
  }
  Status QueryText(const Context&, std::string_view, const connector::Args&,
                   const connector::RowTextSpec&, connector::RowPieces&) override {
    return Ok();
  }
  bool InTransaction() const override { return true; }
};

// Keeps the statements it is asked to run, and runs none: each call fails
// with kRecorded, which stops the executor right there.
class Recorder final : public connector::Statements {
 public:
  std::vector<connector::PlannedStatement> stmts;

  Result<connector::ExecResult> Execute(const Context&, std::string_view sql,
                                        const connector::Args& args) override {
    return record(sql, args);
  }
  Result<connector::QueryResult> Query(const Context&, std::string_view sql,
                                       const connector::Args& args) override {
    return record(sql, args);
  }
  Status QueryText(const Context&, std::string_view sql, const connector::Args& args,
                   const connector::RowTextSpec&, connector::RowPieces&) override {
    return record(sql, args);
  }
  // Within a transaction, as the batch's statements will run.
  bool InTransaction() const override { return true; }

 private:
  Error record(std::string_view sql, const connector::Args& args) {
    stmts.push_back(connector::PlannedStatement{std::string(sql), args, {}});
    return Error("statement recorded", ErrorKind::kInternal);
  }
};

Error atIndex(Error e, std::size_t i) {
  ErrorDetails& d = e.mutableDetails();
  if (!d.index) d.index = static_cast<int64_t>(i);
  return e;
}

// A context cancelled by `parent` and, past `timeoutMs` (> 0), by a timer.
struct TimedContext {
  std::shared_ptr<Context> ctx = std::make_shared<Context>();
  Context::Registration forward;
  std::unique_ptr<TxTimer> timer;
};

}  // namespace

Result<connector::PlannedStatement> QueryEngine::recordAction(const BatchOperation& op,
                                                              bool& single) {
  Recorder rec;
  Context none;
  std::string scratch;
  Status st = dispatch(none, rec, op.model, op.action, op.args, scratch);
  single = rec.stmts.size() <= 1;
  if (rec.stmts.empty()) {
    if (!st) return std::move(st).error();  // refused before any statement
    return connector::PlannedStatement{};   // nothing to run
  }
  return std::move(rec.stmts.front());
}

Result<std::vector<QueryEngine::BatchPlan>> QueryEngine::planBatch(
    const std::vector<BatchOperation>& ops) {
  std::vector<BatchPlan> plans(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const BatchOperation& op = ops[i];
    BatchPlan& p = plans[i];
    if (op.kind != BatchOperation::Kind::kAction) {
      // Without arguments the text may be a statement list, which only
      // the simple protocol runs: in turn.
      if (op.rawArgs.empty()) continue;
      // Arguments the connection cannot send are refused here, before
      // anything runs, so that the refusal names the operation; in the
      // pipeline it would fail the whole group.
      connector::TextParams probe;
      if (Status st = probe.Encode(op.rawArgs); !st) return atIndex(std::move(st).error(), i);
      p.ahead = true;
      p.final = true;
      p.stmts.push_back(connector::PlannedStatement{op.sql, op.rawArgs, {}});
      continue;
    }
    bool single = false;
    auto recorded = recordAction(op, single);
    if (!recorded) return atIndex(std::move(recorded).error(), i);
    const bool nested = (op.action == "create" || op.action == "update") &&
                        HasNestedWrites(schema_, op.model, op.args);
    if (!oneStatementAction(op.action) || nested || RequestsRelations(schema_, op.model, op.args) ||
        !single) {
      continue;
    }
    p.ahead = true;
    p.final = !needsItsRow(op.action);
    if (!p.final && !recorded->sql.empty() && !startsWithWith(recorded->sql)) {
      recorded->sendAs = guardNoRow(recorded->sql);
      p.final = true;
      p.guarded = true;
    }
    if (!recorded->sql.empty()) p.stmts.push_back(std::move(*recorded));
  }
  return plans;
}

Status QueryEngine::runBatchOp(const Context& ctx, connector::Tx& tx, const BatchOperation& op,
                               std::string& out) {
  switch (op.kind) {
    case BatchOperation::Kind::kAction: {
      out.append("{\"data\":");
      KS_TRY(dispatch(ctx, tx, op.model, op.action, op.args, out));
      out.push_back('}');
      return Ok();
    }
    case BatchOperation::Kind::kQueryRaw: {
      KS_ASSIGN_OR_RETURN(connector::QueryResult r, tx.QueryRaw(ctx, op.sql, op.rawArgs));
      json::JsonWriter w(out);
      w.Value(bj::value(std::move(r.rows)));
      return Ok();
    }
    case BatchOperation::Kind::kExecuteRaw: {
      KS_ASSIGN_OR_RETURN(connector::ExecResult r, tx.ExecuteRaw(ctx, op.sql, op.rawArgs));
      out.append("{\"count\":").append(std::to_string(r.rowsAffected)).push_back('}');
      return Ok();
    }
  }
  return Error("unknown batch operation", ErrorKind::kInternal);
}

Status QueryEngine::runBatchOps(const Context& ctx, connector::Tx& tx,
                                const std::vector<BatchOperation>& ops,
                                const std::vector<BatchPlan>& plans, std::string_view prelude,
                                bool commitAhead, std::string& out) {
  out.push_back('[');
  std::string_view before = prelude;
  std::size_t i = 0;
  while (i < ops.size()) {
    std::size_t end = i;
    while (end < ops.size() && plans[end].ahead) ++end;
    if (end == i) {
      // An operation of several statements, in turn.
      if (!before.empty()) {
        KS_TRY(tx.Execute(ctx, before, {}));
        before = {};
      }
      if (i > 0) out.push_back(',');
      Status st = runBatchOp(ctx, tx, ops[i], out);
      if (!st) return atIndex(std::move(st).error(), i);
      ++i;
      continue;
    }
    std::vector<connector::PlannedStatement> stmts;
    if (!before.empty()) stmts.push_back(connector::PlannedStatement{std::string(before), {}, {}});
    bool final = true;
    for (std::size_t k = i; k < end; ++k) {
      stmts.insert(stmts.end(), plans[k].stmts.begin(), plans[k].stmts.end());
      final = final && plans[k].final;
    }
    KS_TRY(tx.SendAhead(ctx, std::move(stmts), commitAhead && end == ops.size() && final));
    if (!before.empty()) {
      auto st = tx.Execute(ctx, before, {});
      if (!st) {
        tx.DropAhead();
        return std::move(st).error();
      }
      before = {};
    }
    for (; i < end; ++i) {
      if (i > 0) out.push_back(',');
      Status st = runBatchOp(ctx, tx, ops[i], out);
      if (!st) {
        tx.DropAhead();
        Error e = std::move(st).error();
        if (plans[i].guarded && isNoRowGuard(e)) {
          // The guard found no row: the action's own answer for that.
          NoRows none;
          std::string scratch;
          Status alone = dispatch(ctx, none, ops[i].model, ops[i].action, ops[i].args, scratch);
          if (!alone) e = std::move(alone).error();
        }
        return atIndex(std::move(e), i);
      }
    }
  }
  if (!before.empty()) KS_TRY(tx.Execute(ctx, before, {}));
  out.push_back(']');
  return Ok();
}

Status QueryEngine::RunBatch(const Context& ctx, const std::vector<BatchOperation>& ops,
                             const BatchOptions& opts, std::string& out) {
  KS_ASSIGN_OR_RETURN(std::vector<BatchPlan> plans, planBatch(ops));

  TimedContext timed;
  timed.forward = ctx.OnCancel([c = timed.ctx] { c->Cancel(); });
  auto deadline = std::chrono::steady_clock::time_point::max();
  if (opts.timeoutMs > 0) {
    KS_TRY(timers_.Start());
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.timeoutMs);
    timed.timer = timers_.Schedule(std::chrono::milliseconds(opts.timeoutMs),
                                   [c = timed.ctx] { c->Cancel(); });
  }
  // Past the time limit the answer says so, whatever statement it cut.
  auto answer = [&](Status st) -> Status {
    if (st || !timed.ctx->cancelled() || ctx.cancelled()) return st;
    Error e("batch timed out after " + std::to_string(opts.timeoutMs) + " ms",
            ErrorKind::kTimeout);
    if (const ErrorDetails* d = st.error().details(); d != nullptr && d->attempts) {
      e.mutableDetails().attempts = d->attempts;
    }
    return e;
  };
  const std::size_t mark = out.size();

  if (!opts.txID.empty()) {
    return answer(withTransaction(ctx, opts.txID, [&](const Context& c, connector::Tx& tx) -> Status {
      Context::Registration cut = c.OnCancel([t = timed.ctx] { t->Cancel(); });
      const std::string savepoint = "SAVEPOINT " + std::string(kSavepoint);
      Status st = runBatchOps(*timed.ctx, tx, ops, plans, savepoint, false, out);
      if (!st) {
        out.resize(mark);
        (void)tx.Execute(c, "ROLLBACK TO SAVEPOINT " + std::string(kSavepoint), {});
        (void)tx.Execute(c, "RELEASE SAVEPOINT " + std::string(kSavepoint), {});
        return st;
      }
      auto released = tx.Execute(*timed.ctx, "RELEASE SAVEPOINT " + std::string(kSavepoint), {});
      if (!released) {
        out.resize(mark);
        (void)tx.Execute(c, "ROLLBACK TO SAVEPOINT " + std::string(kSavepoint), {});
        return std::move(released).error();
      }
      return Ok();
    }));
  }

  connector::TxOptions txo;
  txo.isolation = mapIsolationLevel(opts.isolationLevel);
  txo.deferBegin = true;
  return answer(RunWithRetries(*timed.ctx, retryAttempts_, deadline, [&]() -> Status {
    out.resize(mark);
    auto begun = conn_.BeginTx(*timed.ctx, txo);
    if (!begun) return std::move(begun).error().wrap("failed to begin transaction");
    std::unique_ptr<connector::Tx> tx = std::move(*begun);
    Status st = runBatchOps(*timed.ctx, *tx, ops, plans, {}, true, out);
    if (!st) return st;
    return tx->Commit();
  }));
}

}  // namespace kestrum::engine
