/*
 * Builds the connector's errors from what libpq holds on a failed result or connection. A result
 * with both an SQLSTATE and a primary message is formatted from its fields; otherwise libpq's
 * whole text is used after cleaning, with a fixed text if that is empty.
 */
#include "connector/pg_error.h"

#include <string>

namespace kestrum::connector {

Error ResultError(const PGresult* res, const Redactor& r) {
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  if (state != nullptr && primary != nullptr) {
    const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    // The untranslated severity is preferred; the fallback may be in the server's language.
    if (sev == nullptr) sev = PQresultErrorField(res, PG_DIAG_SEVERITY);
    if (sev == nullptr) sev = "ERROR";
    std::string m;
    m.append(sev).append(": ").append(primary).append(" (SQLSTATE ").append(state).append(")");
    return Error(std::move(m), ErrorKind::kDatabase, state);
  }
  std::string m = r.Clean(PQresultErrorMessage(res));
  if (m.empty()) m = "unknown database error";
  return Error(std::move(m), ErrorKind::kDatabase);
}

Error ClientError(const PGconn* conn, const Redactor& r) {
  std::string m = r.Clean(PQerrorMessage(conn));
  if (m.empty()) m = "connection error";
  return Error(std::move(m), ErrorKind::kDatabase);
}

}  // namespace kestrum::connector
