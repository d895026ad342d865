/*
 * Turns libpq failures into Error values whose kind tells callers whether the connection was lost.
 * A failed result that carries a SQLSTATE is rebuilt from its diagnostic fields, and the code
 * picks the kind. Without one, and for connection-level failures, libpq's own text passes through
 * the Redactor and the kind is kConnectionLost.
 */
#include "connector/pg_error.h"

#include <string>

namespace kestrum::connector {

namespace {

// A diagnostic field of `res`, empty when the server did not send it.
std::string diagField(const PGresult* res, int code) {
  const char* v = PQresultErrorField(res, code);
  // Building a std::string from a null pointer is undefined, hence the check.
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

bool IsConnectionSqlstate(std::string_view sqlstate) {
  // Searching back from position 0 makes this a prefix test: "08006" matches, "40801" does not.
  return sqlstate.rfind("08", 0) == 0 || sqlstate == "57P01" || sqlstate == "57P02" ||
         sqlstate == "57P03";
}

Error ResultError(const PGresult* res, const Redactor& r) {
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  if (state != nullptr && primary != nullptr) {
    const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    // Servers too old to send the untranslated severity still send the localized one.
    if (sev == nullptr) sev = PQresultErrorField(res, PG_DIAG_SEVERITY);
    if (sev == nullptr) sev = "ERROR";
    std::string m;
    m.append(sev).append(": ").append(primary).append(" (SQLSTATE ").append(state).append(")");
    Error e(std::move(m),
            IsConnectionSqlstate(state) ? ErrorKind::kConnectionLost : ErrorKind::kDatabase, state);
    // Names only: the server's DETAIL repeats row values and stays out.
    std::string table = diagField(res, PG_DIAG_TABLE_NAME);
    std::string column = diagField(res, PG_DIAG_COLUMN_NAME);
    std::string constraint = diagField(res, PG_DIAG_CONSTRAINT_NAME);
    if (!table.empty() || !column.empty() || !constraint.empty()) {
      ErrorDetails& d = e.mutableDetails();
      d.table = std::move(table);
      d.column = std::move(column);
      d.constraint = std::move(constraint);
    }
    return e;
  }
  std::string m = r.Clean(PQresultErrorMessage(res));
  // Tested after cleaning, so the Error always has some text.
  if (m.empty()) m = "unknown database error";
  // A result error without SQLSTATE is libpq's own: the connection failed.
  return Error(std::move(m), ErrorKind::kConnectionLost);
}

Error ClientError(const PGconn* conn, const Redactor& r) {
  std::string m = r.Clean(PQerrorMessage(conn));
  if (m.empty()) m = "connection error";
  return Error(std::move(m), ErrorKind::kConnectionLost);
}

}  // namespace kestrum::connector
