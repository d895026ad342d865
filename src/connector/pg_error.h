// Error values of the PostgreSQL connector.
//
// Server errors read "<severity>: <message> (SQLSTATE <code>)", e.g.
//   ERROR: relation "x" does not exist (SQLSTATE 42P01)
// with kind kDatabase and the SQLSTATE kept on the Error. Errors that libpq
// produces itself (connection refused, connection lost) carry libpq's
// reason, cleaned by the connection's Redactor, also as kDatabase.
#pragma once

#include <libpq-fe.h>

#include "common/result.h"
#include "connector/redactor.h"

namespace kestrum::connector {

// The error of a failed result: a server error with SQLSTATE, or libpq's
// own message cleaned by `r`.
Error ResultError(const PGresult* res, const Redactor& r);

// libpq's connection-level error text (PQerrorMessage), cleaned.
Error ClientError(const PGconn* conn, const Redactor& r);

}  // namespace kestrum::connector
