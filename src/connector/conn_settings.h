// Connection settings parsed once from the connection string.
#pragma once

#include <cstddef>
#include <string>

#include "common/result.h"
#include "connector/redactor.h"

namespace kestrum::connector {

// What the dialler needs and what must never be shown.
struct ConnSettings {
  std::string dsn;
  Redactor redactor;
  // Limit for one connection attempt, from connect_timeout (or the
  // PGCONNECT_TIMEOUT environment variable); 0: none. libpq leaves it to
  // asynchronous callers to enforce; values below 2 count as 2, as in libpq.
  int connectTimeoutSec = 0;
  // How many of the engine's statements each connection keeps prepared,
  // from the URL's statement_cache_size parameter or else the
  // KESTRUM_STATEMENT_CACHE_SIZE environment variable (the URL is the more
  // specific of the two, so it wins). 0 turns named statements off: every
  // statement goes unnamed, as a transaction-mode pooler in front of the
  // server needs when it cannot keep them.
  std::size_t statementCacheSize = kDefaultStatementCacheSize;

  static constexpr std::size_t kDefaultStatementCacheSize = 256;
};

// Checks the connection string (URL or key=value form). The error message
// is "invalid connection string: <reason>" with every quoted part of
// libpq's reason replaced by "***" (it may be a piece of the string, the
// password included); one-character symbols such as "=" are kept.
Result<ConnSettings> ParseConnSettings(std::string dsn);

}  // namespace kestrum::connector
