// An open transaction on one pooled PostgreSQL connection.
#pragma once

#include <string_view>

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
  PostgresTx(Pool::Lease lease, const Context* beginCtx);
  ~PostgresTx() override;

  Result<ExecResult> Execute(const Context& ctx, std::string_view sql, const Args& args) override;
  Result<QueryResult> Query(const Context& ctx, std::string_view sql, const Args& args) override;
  Status QueryText(const Context& ctx, std::string_view sql, const Args& args,
                   const RowTextSpec& spec, RowPieces& out) override;
  Result<ExecResult> ExecuteRaw(const Context& ctx, std::string_view sql,
                                const Args& args) override;
  Result<QueryResult> QueryRaw(const Context& ctx, std::string_view sql,
                               const Args& args) override;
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
  Result<PgResult> finish(std::string_view sql);

  Pool::Lease lease_;
  const Context* beginCtx_;
  bool done_ = false;
};

}  // namespace kestrum::connector
