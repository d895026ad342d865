// The interactive-transaction methods of the full set.
#include "protocol/methods.h"

namespace kestrum::protocol {

// Passes each interactive-transaction call to the query engine in `db_->queries`, holding no
// transaction state here: begin returns the id, and the later calls hand it back as `txId`.
Result<TxBegun> Methods::transactionBegin(const Context& ctx, const TxBeginParams& p) {
  KS_ASSIGN_OR_RETURN(std::string id,
                      db_->queries->BeginTransaction(ctx, p.isolationLevel, p.timeout));
  return TxBegun{std::move(id)};
}

Result<Success> Methods::transactionCommit(const Context&, const TxIdParams& p) {
  KS_TRY(db_->queries->CommitTransaction(p.txId));
  return Success{};
}

Result<Success> Methods::transactionRollback(const Context&, const TxIdParams& p) {
  KS_TRY(db_->queries->RollbackTransaction(p.txId));
  return Success{};
}

Result<JsonText> Methods::transactionQuery(const Context& ctx, const TxQueryParams& p) {
  // The object is opened here and the engine writes its result behind it, so the call must append
  // to `out.text`. An error returns before the closing brace, dropping the half-written text.
  JsonText out{"{\"data\":"};
  KS_TRY(db_->queries->ExecuteInTransactionJson(ctx, p.txId, p.query.model, p.query.action,
                                                p.query.args, out.text));
  out.text.push_back('}');
  return out;
}

Result<JsonText> Methods::transactionBatch(const Context& ctx, const TxBatchParams& p) {
  // No wrapper is added here: `RunBatch` supplies the whole answer text.
  JsonText out;
  engine::QueryEngine::BatchOptions o;
  o.isolationLevel = p.isolationLevel;
  o.timeoutMs = p.timeout;
  o.txID = p.txId;
  KS_TRY(db_->queries->RunBatch(ctx, p.operations, o, out.text));
  return out;
}

}  // namespace kestrum::protocol
