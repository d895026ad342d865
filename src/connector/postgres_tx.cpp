/*
 * Runs one transaction on a leased session and gives the lease back when it ends. A deferred BEGIN
 * goes out with the first statement or pipeline. SendAhead queues the pipeline's outcomes, and
 * Execute, Query and QueryText then take them in the same order through run instead of asking the
 * server. Commit reads the COMMIT outcome held from the pipeline, or sends COMMIT through finish.
 * Both finish and release set done_ and drop the lease, so session() must not be used after
 * either.
 */
#include "connector/postgres_tx.h"

#include <cstring>
#include <utility>

#include "connector/scan.h"

namespace kestrum::connector {

namespace {

// The error of a COMMIT sent whose answer never came.
Error commitOutcomeUnknown(const Error& cause) {
  return Error("the connection was lost while the transaction committed; whether it committed "
               "is unknown: " + cause.message(),
               ErrorKind::kCommitOutcomeUnknown, cause.sqlstate());
}

Status commitAnswer(const PgResult& res) {
  // PostgreSQL answers COMMIT in a failed transaction without an error, but with the command tag
  // ROLLBACK, so only the tag tells the two endings apart.
  if (std::strcmp(PQcmdStatus(res.get()), "ROLLBACK") == 0) {
    return Error("the transaction was rolled back because a statement in it failed",
                 ErrorKind::kDatabase, "25P02");
  }
  return Ok();
}

}  // namespace

PostgresTx::PostgresTx(Pool::Lease lease, const Context* beginCtx, std::string pendingBegin)
    : lease_(std::move(lease)), beginCtx_(beginCtx), pendingBegin_(std::move(pendingBegin)) {}

PostgresTx::~PostgresTx() {
  if (!done_) (void)finish("ROLLBACK");
}

void PostgresTx::release() {
  done_ = true;
  // session() reads through lease_, so the reset has to come before the lease is dropped.
  session().ResetClientState();
  lease_.reset();
}

std::optional<Result<PgResult>> PostgresTx::takeAhead(std::string_view sql, const Args& args) {
  if (ahead_.empty()) return std::nullopt;
  Ahead& a = ahead_.front();
  // Only the front entry is compared. With A and B held, asking for B first clears both and
  // answers kInternal.
  if (a.sql != sql || a.args != args) {
    ahead_.clear();
    return Result<PgResult>(
        Error("a statement other than the one sent ahead", ErrorKind::kInternal));
  }
  // Moved out before pop_front, which destroys the entry that `a` refers to.
  PgSession::PipelineOutcome o = std::move(a.outcome);
  ahead_.pop_front();
  if (o.error) return Result<PgResult>(std::move(*o.error));
  return Result<PgResult>(std::move(o.result));
}

Result<PgResult> PostgresTx::run(const Context& ctx, std::string_view sql, const Args& args,
                                 RunMode mode) {
  if (auto ahead = takeAhead(sql, args)) return std::move(*ahead);
  bool sent = false;
  if (!pendingBegin_.empty()) {
    KS_TRY(session().Run(&ctx, beginCtx_, pendingBegin_, {}, RunMode::kExec, &sent));
    // Cleared only after BEGIN succeeded. If it fails, the text stays: a later statement sends it
    // again, and finish sends no ROLLBACK.
    pendingBegin_.clear();
  }
  return session().Run(&ctx, beginCtx_, sql, args, mode, &sent);
}

Status PostgresTx::SendAhead(const Context& ctx, std::vector<PlannedStatement> stmts,
                             bool commit) {
  KS_TRY(usable());
  // One batch at a time: outcomes not yet taken, or a held COMMIT, refuse a second one.
  if (!ahead_.empty() || commitAhead_) {
    return Error("statements were sent ahead already", ErrorKind::kInternal);
  }
  std::vector<PgSession::PipelineStatement> p;
  p.reserve(stmts.size() + 2);
  const bool begin = !pendingBegin_.empty();
  if (begin) p.push_back({pendingBegin_, nullptr});
  for (const PlannedStatement& st : stmts) {
    // The server gets sendAs when it is set, while the queue below keeps sql, the text takeAhead
    // compares. The entry points at st.args, so stmts may be moved from only after RunPipeline has
    // returned.
    p.push_back({st.sendAs.empty() ? st.sql : st.sendAs, &st.args});
  }
  if (commit) p.push_back({"COMMIT", nullptr});
  if (p.empty()) return Ok();
  bool sent = false;
  auto outcomes = session().RunPipeline(&ctx, beginCtx_, p, &sent);
  if (!outcomes) {
    // Once data was sent, a lost connection may hide a COMMIT that succeeded, so the transaction
    // ends here. Other errors leave done_ false, and the caller still has to end it.
    if (commit && sent && outcomes.error().kind() == ErrorKind::kConnectionLost) {
      release();
      return commitOutcomeUnknown(outcomes.error());
    }
    return std::move(outcomes).error();
  }
  // Outcomes are read in the order sent: with BEGIN, two statements and COMMIT, index 0 is BEGIN,
  // 1 and 2 the statements, 3 the COMMIT. Without BEGIN the statements start at 0.
  std::size_t i = 0;
  if (begin) {
    if ((*outcomes)[0].error) return std::move(*(*outcomes)[0].error);
    pendingBegin_.clear();
    i = 1;
  }
  for (PlannedStatement& st : stmts) {
    // A failed statement is not reported here; its error surfaces when run is asked for that
    // statement.
    ahead_.push_back(Ahead{std::move(st.sql), std::move(st.args), std::move((*outcomes)[i++])});
  }
  if (commit) commitAhead_.emplace(std::move((*outcomes)[i]));
  return Ok();
}

Status PostgresTx::usable() {
  if (done_) return DoneError();
  // The call that notices the cancellation gets the cancelled error; finish sets done_, so later
  // calls get DoneError.
  if (beginCtx_ != nullptr && beginCtx_->cancelled()) {
    (void)finish("ROLLBACK");
    return Context::CancelledError();
  }
  return Ok();
}

Result<PgResult> PostgresTx::finish(std::string_view sql, bool* sentOut) {
  // Set before the statement runs, so the transaction counts as ended even if that statement
  // fails.
  done_ = true;
  ahead_.clear();
  bool sent = false;
  // Neither context applies: ending the transaction must not be cut short.
  // A BEGIN never sent leaves nothing to end.
  Result<PgResult> r = pendingBegin_.empty()
                           ? session().Run(nullptr, nullptr, sql, {}, RunMode::kExec, &sent)
                           : Result<PgResult>(PgResult());
  if (sentOut != nullptr) *sentOut = sent;
  session().ResetClientState();
  lease_.reset();  // closed instead of pooled unless the session is idle
  return r;
}

Result<ExecResult> PostgresTx::Execute(const Context& ctx, std::string_view sql,
                                       const Args& args) {
  KS_TRY(usable());
  KS_ASSIGN_OR_RETURN(PgResult res, run(ctx, sql, args, RunMode::kExec));
  return ExecResult{AffectedRows(res.get())};
}

Result<QueryResult> PostgresTx::Query(const Context& ctx, std::string_view sql,
                                      const Args& args) {
  KS_TRY(usable());
  KS_ASSIGN_OR_RETURN(PgResult res, run(ctx, sql, args, RunMode::kQuery));
  return ScanRows(res.get());
}

Status PostgresTx::QueryText(const Context& ctx, std::string_view sql, const Args& args,
                             const RowTextSpec& spec, RowPieces& out) {
  KS_TRY(usable());
  KS_ASSIGN_OR_RETURN(PgResult res, run(ctx, sql, args, RunMode::kQuery));
  return ScanText(res.get(), spec, out);
}

Result<ExecResult> PostgresTx::ExecuteRaw(const Context& ctx, std::string_view sql,
                                          const Args& args) {
  KS_TRY(usable());
  // Needs the usable() check first, since an ended transaction has no lease. Marking before the
  // run covers a statement that fails too.
  session().MarkClientState();
  return Execute(ctx, sql, args);
}

Result<QueryResult> PostgresTx::QueryRaw(const Context& ctx, std::string_view sql,
                                         const Args& args) {
  KS_TRY(usable());
  session().MarkClientState();
  return Query(ctx, sql, args);
}

Status PostgresTx::Commit() {
  KS_TRY(usable());
  if (commitAhead_) {
    PgSession::PipelineOutcome outcome = std::move(*commitAhead_);
    commitAhead_.reset();
    // Outcomes left unused (the owner's statements did not follow the
    // plan) are dropped; COMMIT ran all the same.
    ahead_.clear();
    if (!outcome.error) {
      release();
      return commitAnswer(outcome.result);
    }
    // COMMIT failed or did not run: the transaction is rolled back, or
    // still open in its failed state.
    (void)finish("ROLLBACK");
    return std::move(*outcome.error);
  }
  if (!pendingBegin_.empty()) {
    // Nothing ran: nothing to commit.
    release();
    return Ok();
  }
  bool sent = false;
  auto res = finish("COMMIT", &sent);
  if (!res) {
    // If COMMIT was never sent, the outcome is not in doubt and the plain error stands.
    if (sent && res.error().kind() == ErrorKind::kConnectionLost) {
      return commitOutcomeUnknown(res.error());
    }
    return std::move(res).error();
  }
  return commitAnswer(*res);
}

Status PostgresTx::Rollback() {
  // Checks done_ rather than usable(), which would answer a cancelled begin context with an error
  // although the rollback worked.
  if (done_) return DoneError();
  KS_TRY(finish("ROLLBACK"));
  return Ok();
}

}  // namespace kestrum::connector
