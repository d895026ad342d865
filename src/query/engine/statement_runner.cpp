/*
 * Wraps a failed statement's error in one of two caller-given prefixes.
 */
#include "query/engine/statement_runner.h"

#include <utility>

namespace kestrum::engine {

Error StatementError(const connector::Statements& runner, Error cause, std::string_view prefix,
                     std::string_view scanPrefix) {
  // Inside a transaction, or with an empty `scanPrefix`, conversion faults get `prefix` too.
  if (!scanPrefix.empty() && !runner.InTransaction() && cause.kind() == ErrorKind::kScan) {
    return std::move(cause).wrap(scanPrefix);
  }
  return std::move(cause).wrap(prefix);
}

}  // namespace kestrum::engine
