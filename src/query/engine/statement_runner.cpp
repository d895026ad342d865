#include "query/engine/statement_runner.h"

#include <utility>

namespace kestrum::engine {

Result<connector::QueryResult> TxRunner::QueryRow(const Context& ctx, std::string_view sql,
                                                  const connector::Args& args) {
  KS_ASSIGN_OR_RETURN(connector::QueryResult r, tx_.Query(ctx, sql, args));
  if (r.rows.empty()) return Error("no rows in result set", ErrorKind::kNoRows);
  r.rows.resize(1);
  r.count = 1;
  return r;
}

Error StatementError(const StatementRunner& runner, Error cause, std::string_view prefix,
                     std::string_view scanPrefix) {
  if (!scanPrefix.empty() && !runner.inTransaction() && cause.kind() == ErrorKind::kScan) {
    return std::move(cause).wrap(scanPrefix);
  }
  return std::move(cause).wrap(prefix);
}

}  // namespace kestrum::engine
