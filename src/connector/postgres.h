// The PostgreSQL implementation of Connector, over libpq and our own pool.
#pragma once

#include <memory>
#include <string>

#include "connector/connector.h"

namespace kestrum::connector {

// A connector for `dsn` (URL form "postgres://..." / "postgresql://..." or
// key=value form) with the given pool settings; no connection is made
// until Connect. The dsn never appears in any error message.
std::unique_ptr<Connector> NewPostgresConnector(std::string dsn, PoolConfig pool);

}  // namespace kestrum::connector
