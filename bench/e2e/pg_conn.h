// Bare libpq for the end-to-end driver: one owned connection, statements
// with text parameters, and COPY FROM STDIN for seeding.
//
// Everything here fails loudly (a message and `false`/an empty result):
// the driver stops on the first unexpected answer from the database.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrum::bench {

struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResultPtr = std::unique_ptr<PGresult, PgResultDeleter>;

class PgConn {
 public:
  PgConn() = default;
  explicit PgConn(PGconn* c) : conn_(c) {}

  // A connection to `conninfo`; not ok() when it failed (the message is in
  // error()).
  static PgConn Open(const std::string& conninfo);

  bool ok() const { return conn_ && PQstatus(conn_.get()) == CONNECTION_OK; }
  PGconn* get() const { return conn_.get(); }
  std::string error() const;

  // A statement without parameters; false (message to stderr) unless it
  // completed without error.
  bool Exec(std::string_view sql);

  // A statement with text parameters (`params[i]` null for SQL NULL). The
  // result, or null after printing the error. With UsePrepared(true), each
  // text is prepared on its first use on this connection and executed
  // from then on (a reference for what the server saves that way).
  PgResultPtr Query(const std::string& sql, const std::vector<const char*>& params);
  static void UsePrepared(bool on) { usePrepared_ = on; }
  static bool UsingPrepared() { return usePrepared_; }

  // COPY <table> (<columns>) FROM STDIN with rows already in text format.
  bool Copy(std::string_view copyStatement, std::string_view data);

 private:
  struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  std::unique_ptr<PGconn, ConnDeleter> conn_;
  std::unordered_map<std::string, std::string> prepared_;  // text -> name
  static inline bool usePrepared_ = false;
};

}  // namespace kestrum::bench
