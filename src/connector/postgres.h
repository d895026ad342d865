// The PostgreSQL implementation of Connector, over libpq and our own pool.
#pragma once

#include <memory>
#include <string>

#include "connector/connector.h"

namespace kestrum::connector {

// A connector for `dsn` (URL form "postgres://..." / "postgresql://..." or
// key=value form) with the given pool settings; no connection is made
// until Connect. The dsn never appears in any error message. `sessionDsn`,
// when not empty, is what OpenSession connects to instead of `dsn`: the
// server itself, where `dsn` names a pooler in front of it.
std::unique_ptr<Connector> NewPostgresConnector(std::string dsn, PoolConfig pool,
                                                std::string sessionDsn = {});

}  // namespace kestrum::connector
