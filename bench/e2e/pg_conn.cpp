/*
 * Wraps libpq calls so that each result is owned and a failed statement is reported on stderr with
 * its text. Exec() and Query() take one result per call, while Copy() walks the connection through
 * the stages of COPY: start, data, end, final results. The choice to prepare statements is shared
 * by the whole process, but the names of prepared statements belong to one connection.
 */
#include "pg_conn.h"

#include <cstdio>

namespace kestrum::bench {

PgConn PgConn::Open(const std::string& conninfo) { return PgConn(PQconnectdb(conninfo.c_str())); }

// A default-constructed object has no connection to ask, hence the separate message.
std::string PgConn::error() const {
  if (!conn_) return "no connection";
  return PQerrorMessage(conn_.get());
}

// Text may hold several statements separated by semicolons; PQexec stops at the first that fails
// and returns the last result. The copy supplies the terminating zero that a string_view lacks.
bool PgConn::Exec(std::string_view sql) {
  std::string text(sql);
  PgResultPtr r(PQexec(conn_.get(), text.c_str()));
  ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return true;
  std::fprintf(stderr, "statement failed: %s\n  %s\n", text.c_str(), error().c_str());
  return false;
}

PgResultPtr PgConn::Query(const std::string& sql, const std::vector<const char*>& params) {
  PgResultPtr r;
  if (usePrepared_) {
    auto it = prepared_.find(sql);
    if (it == prepared_.end()) {
      // Entries are not removed, so the size gives a fresh name: b0, then b1. A failed prepare is
      // not stored, and the next call with that text tries again. The key is the exact text, so a
      // different space means another statement.
      std::string name = "b" + std::to_string(prepared_.size());
      PgResultPtr p(PQprepare(conn_.get(), name.c_str(), sql.c_str(), 0, nullptr));
      if (!p || PQresultStatus(p.get()) != PGRES_COMMAND_OK) {
        std::fprintf(stderr, "prepare failed: %s\n  %s\n", sql.c_str(), error().c_str());
        return nullptr;
      }
      it = prepared_.emplace(sql, std::move(name)).first;
    }
    // Null lengths and formats mean zero-terminated text parameters, and the final 0 asks for text
    // results.
    r.reset(PQexecPrepared(conn_.get(), it->second.c_str(), static_cast<int>(params.size()),
                           params.data(), nullptr, nullptr, 0));
  } else {
    r.reset(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(params.size()), nullptr,
                         params.data(), nullptr, nullptr, 0));
  }
  // A result with zero rows still passes; a statement that returns no row set at all reports
  // PGRES_COMMAND_OK and gives null here.
  if (r && PQresultStatus(r.get()) == PGRES_TUPLES_OK) return r;
  std::fprintf(stderr, "query failed: %s\n  %s\n", sql.c_str(), error().c_str());
  return nullptr;
}

bool PgConn::Copy(std::string_view copyStatement, std::string_view data) {
  std::string stmt(copyStatement);
  PgResultPtr r(PQexec(conn_.get(), stmt.c_str()));
  if (!r || PQresultStatus(r.get()) != PGRES_COPY_IN) {
    std::fprintf(stderr, "COPY failed to start: %s\n  %s\n", stmt.c_str(), error().c_str());
    return false;
  }
  // Chunks well below libpq's own buffer limits.
  constexpr std::size_t kChunk = 1 << 20;
  // 2.5 MiB goes out in three calls. A cut may fall inside a row, since the server joins the
  // pieces, and the chunk size keeps the cast to int in range.
  for (std::size_t off = 0; off < data.size(); off += kChunk) {
    std::string_view part = data.substr(off, kChunk);
    if (PQputCopyData(conn_.get(), part.data(), static_cast<int>(part.size())) != 1) {
      std::fprintf(stderr, "COPY data failed: %s\n", error().c_str());
      return false;
    }
  }
  // A null message ends the copy normally; a text here would make the server abort it.
  if (PQputCopyEnd(conn_.get(), nullptr) != 1) {
    std::fprintf(stderr, "COPY end failed: %s\n", error().c_str());
    return false;
  }
  bool ok = true;
  // The server's verdict on the rows, such as a malformed value or a broken constraint, arrives
  // only now. Reading until null is also what makes the connection ready for the next command.
  while (PGresult* res = PQgetResult(conn_.get())) {
    if (PQresultStatus(res) != PGRES_COMMAND_OK) {
      std::fprintf(stderr, "COPY failed: %s\n", PQresultErrorMessage(res));
      ok = false;
    }
    PQclear(res);
  }
  return ok;
}

}  // namespace kestrum::bench
