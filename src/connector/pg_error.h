// Error values of the PostgreSQL connector.
//
// Server errors read "<severity>: <message> (SQLSTATE <code>)", e.g.
//   ERROR: relation "x" does not exist (SQLSTATE 42P01)
// with kind kDatabase and the SQLSTATE kept on the Error, and the server's
// diagnostic names of the table, column and constraint concerned in its
// details (never its DETAIL, which holds row values). Errors that libpq
// produces itself (connection refused, connection lost) carry libpq's
// reason, cleaned by the connection's Redactor, with kind kConnectionLost;
// so do the server's connection exceptions (class 08) and its shutdown
// and start-up errors (57P01 to 57P03).
#pragma once

#include <libpq-fe.h>

#include <string_view>

#include "common/result.h"
#include "connector/redactor.h"

namespace kestrum::connector {

// The error of a failed result: a server error with SQLSTATE, or libpq's
// own message cleaned by `r`.
Error ResultError(const PGresult* res, const Redactor& r);

// libpq's connection-level error text (PQerrorMessage), cleaned.
Error ClientError(const PGconn* conn, const Redactor& r);

// Whether a SQLSTATE says that the connection is gone or unusable: class
// 08 (connection exception), 57P01-57P03 (shutdown, crash, start-up).
bool IsConnectionSqlstate(std::string_view sqlstate);

}  // namespace kestrum::connector
