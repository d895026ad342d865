#include "connector/postgres_tx.h"

#include <cstring>
#include <utility>

#include "connector/scan.h"

namespace kestrum::connector {

PostgresTx::PostgresTx(Pool::Lease lease, const Context* beginCtx)
    : lease_(std::move(lease)), beginCtx_(beginCtx) {}

PostgresTx::~PostgresTx() {
  if (!done_) (void)finish("ROLLBACK");
}

Status PostgresTx::usable() {
  if (done_) return DoneError();
  if (beginCtx_ != nullptr && beginCtx_->cancelled()) {
    (void)finish("ROLLBACK");
    return Context::CancelledError();
  }
  return Ok();
}

Result<PgResult> PostgresTx::finish(std::string_view sql) {
  done_ = true;
  bool sent = false;
  // Neither context applies: ending the transaction must not be cut short.
  auto r = session().Run(nullptr, nullptr, sql, {}, RunMode::kExec, &sent);
  session().ResetClientState();
  lease_.reset();  // closed instead of pooled unless the session is idle
  return r;
}

Result<ExecResult> PostgresTx::Execute(const Context& ctx, std::string_view sql,
                                       const Args& args) {
  KS_TRY(usable());
  bool sent = false;
  KS_ASSIGN_OR_RETURN(PgResult res, session().Run(&ctx, beginCtx_, sql, args, RunMode::kExec, &sent));
  return ExecResult{AffectedRows(res.get())};
}

Result<QueryResult> PostgresTx::Query(const Context& ctx, std::string_view sql,
                                      const Args& args) {
  KS_TRY(usable());
  bool sent = false;
  KS_ASSIGN_OR_RETURN(PgResult res, session().Run(&ctx, beginCtx_, sql, args, RunMode::kQuery, &sent));
  return ScanRows(res.get());
}

Status PostgresTx::QueryText(const Context& ctx, std::string_view sql, const Args& args,
                             const RowTextSpec& spec, RowPieces& out) {
  KS_TRY(usable());
  bool sent = false;
  KS_ASSIGN_OR_RETURN(PgResult res, session().Run(&ctx, beginCtx_, sql, args, RunMode::kQuery, &sent));
  return ScanText(res.get(), spec, out);
}

Result<ExecResult> PostgresTx::ExecuteRaw(const Context& ctx, std::string_view sql,
                                          const Args& args) {
  KS_TRY(usable());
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
  KS_ASSIGN_OR_RETURN(PgResult res, finish("COMMIT"));
  if (std::strcmp(PQcmdStatus(res.get()), "ROLLBACK") == 0) {
    return Error("the transaction was rolled back because a statement in it failed",
                 ErrorKind::kDatabase, "25P02");
  }
  return Ok();
}

Status PostgresTx::Rollback() {
  if (done_) return DoneError();
  KS_TRY(finish("ROLLBACK"));
  return Ok();
}

}  // namespace kestrum::connector
