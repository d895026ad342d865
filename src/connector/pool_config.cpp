#include "connector/connector.h"

namespace kestrum::connector {

PoolConfig PoolConfig::Applied() const {
  PoolConfig c;
  c.maxOpenConns = maxOpenConns > 0 ? maxOpenConns : kDefaultMaxOpenConns;
  c.maxIdleConns = maxIdleConns > 0 ? maxIdleConns : c.maxOpenConns;
  c.connMaxLifetimeMs = connMaxLifetimeMs > 0 ? connMaxLifetimeMs : kDefaultConnMaxLifetimeMs;
  c.connMaxIdleTimeMs = connMaxIdleTimeMs > 0 ? connMaxIdleTimeMs : kDefaultConnMaxIdleTimeMs;
  return c;
}

}  // namespace kestrum::connector
