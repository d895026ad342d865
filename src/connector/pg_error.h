// Error values of the PostgreSQL connector.
//
// Server errors read "<severity>: <message> (SQLSTATE <code>)", e.g.
//   ERROR: relation "x" does not exist (SQLSTATE 42P01)
// with kind kDatabase and the SQLSTATE kept on the Error. Errors that libpq
// produces itself (connection refused, connection lost) carry libpq's
// reason without the server address: libpq's "connection to server at
// ... failed: " prefixes are removed, host names are dropped from its
// messages, and every quoted span or raw occurrence of a secret of the
// connection string (password, hosts, ports) is replaced by "***". The
// connection string itself never appears.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kestrum::connector {

class Redactor {
 public:
  Redactor() = default;
  // `anywhere`: texts replaced wherever they occur (passwords, the
  // connection string). `quoted`: texts replaced where they form a quoted
  // span of a message (host names, addresses, ports). Empty ones are
  // ignored.
  Redactor(std::vector<std::string> anywhere, std::vector<std::string> quoted);

  // libpq's message made safe to show: one line per distinct reason,
  // joined by "; ", hint lines dropped, addresses and secrets removed.
  std::string Clean(std::string_view libpqMessage) const;

 private:
  std::vector<std::string> anywhere_;
  std::vector<std::string> quoted_;
};

// Parsed connection settings: what the dialler needs and what must never
// be shown.
struct ConnSettings {
  std::string dsn;
  Redactor redactor;
  int connectTimeoutSec = 0;  // 0: no limit of our own
};

// Checks the connection string (URL or key=value form). The error message
// is "invalid connection string: <reason>" with every quoted part of
// libpq's reason replaced by "***".
Result<ConnSettings> ParseConnSettings(std::string dsn);

// The error of a failed result: a server error with SQLSTATE, or libpq's
// own message cleaned by `r`.
Error ResultError(const PGresult* res, const Redactor& r);

// libpq's connection-level error text (PQerrorMessage), cleaned.
Error ClientError(const PGconn* conn, const Redactor& r);

}  // namespace kestrum::connector
