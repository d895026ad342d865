// Owning handles over libpq objects. Internal to the connector.
#pragma once

#include <libpq-fe.h>

#include <memory>

namespace kestrum::connector {

struct PgConnCloser {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
struct PgResultCloser {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
struct PgCancelCloser {
  void operator()(PGcancel* c) const noexcept { PQfreeCancel(c); }
};

// A connection; destroying it closes the connection.
using PgConnHandle = std::unique_ptr<PGconn, PgConnCloser>;
// A result; independent of its connection once received.
using PgResult = std::unique_ptr<PGresult, PgResultCloser>;
// The key for cancelling a connection's running statement.
using PgCancelHandle = std::unique_ptr<PGcancel, PgCancelCloser>;

}  // namespace kestrum::connector
