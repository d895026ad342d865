// An open transaction on one pooled PostgreSQL connection.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/connector.h"
#include "connector/pg_session.h"
#include "connector/pool.h"

namespace kestrum::connector {

// Holds its connection from BEGIN until Commit, Rollback or destruction
// (which rolls back). `beginCtx`, the Context given to BeginTx, must outlive
// the transaction: when it is cancelled, a running statement of the
// transaction is cancelled on the server, and Execute, Query and Commit
// roll the transaction back and answer "context canceled".
class PostgresTx final : public Tx {
 public:
  // `pendingBegin`: the BEGIN statement not sent yet (TxOptions::deferBegin),
  // sent with the first statements; empty when it ran.
  PostgresTx(Pool::Lease lease, const Context* beginCtx, std::string pendingBegin = {});
  ~PostgresTx() override;

  Result<ExecResult> Execute(const Context& ctx, std::string_view sql, const Args& args) override;
  Result<QueryResult> Query(const Context& ctx, std::string_view sql, const Args& args) override;
  Status QueryText(const Context& ctx, std::string_view sql, const Args& args,
                   const RowTextSpec& spec, RowPieces& out) override;
  Result<ExecResult> ExecuteRaw(const Context& ctx, std::string_view sql,
                                const Args& args) override;
  Result<QueryResult> QueryRaw(const Context& ctx, std::string_view sql,
                               const Args& args) override;
  Status SendAhead(const Context& ctx, std::vector<PlannedStatement> stmts, bool commit) override;
  void DropAhead() override { ahead_.clear(); }
  // A transaction in which a statement failed cannot commit: COMMIT then
  // rolls it back, and Commit reports "the transaction was rolled back
  // because a statement in it failed" (SQLSTATE 25P02) instead of success.
  Status Commit() override;
  Status Rollback() override;

  static Error DoneError() {
    return Error("transaction has already been committed or rolled back",
                 ErrorKind::kTransactionNotFound);
  }

 private:
  PgSession& session() const { return static_cast<PgSession&>(lease_.conn()); }
  // Checks that the transaction can take a statement; rolls it back when
  // the begin context was cancelled.
  Status usable();
  // Runs COMMIT or ROLLBACK and gives the connection back, reset first
  // when the client's own SQL ran in the transaction.
  // `*sent` (may be null) tells whether it reached the connection.
  Result<PgResult> finish(std::string_view sql, bool* sent = nullptr);
  // Gives the connection back after a COMMIT sent ahead.
  void release();
  // The outcome of `sql` sent ahead, when outcomes are held: it, or
  // kInternal for a statement out of order; nullopt when none are held.
  std::optional<Result<PgResult>> takeAhead(std::string_view sql, const Args& args);
  // The outcome of `sql` with `args`: sent ahead, or run now (after the
  // deferred BEGIN, should it still be pending).
  Result<PgResult> run(const Context& ctx, std::string_view sql, const Args& args, RunMode mode);

  struct Ahead {
    std::string sql;
    Args args;
    PgSession::PipelineOutcome outcome;
  };

  Pool::Lease lease_;
  const Context* beginCtx_;
  std::string pendingBegin_;
  std::deque<Ahead> ahead_;
  std::optional<PgSession::PipelineOutcome> commitAhead_;
  bool done_ = false;
};

}  // namespace kestrum::connector
