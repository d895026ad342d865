/*
 * Resolves pool settings into a new copy, keeping each positive value and replacing the others
 * with a default or, for maxWaiting, zero.
 */
#include "connector/connector.h"

namespace kestrum::connector {

PoolConfig PoolConfig::Applied() const {
  PoolConfig c;
  c.maxOpenConns = maxOpenConns > 0 ? maxOpenConns : kDefaultMaxOpenConns;
  // Reads the resolved c.maxOpenConns, so that field must be set first.
  c.maxIdleConns = maxIdleConns > 0 ? maxIdleConns : c.maxOpenConns;
  c.connMaxLifetimeMs = connMaxLifetimeMs > 0 ? connMaxLifetimeMs : kDefaultConnMaxLifetimeMs;
  c.connMaxIdleTimeMs = connMaxIdleTimeMs > 0 ? connMaxIdleTimeMs : kDefaultConnMaxIdleTimeMs;
  c.acquireTimeoutMs = acquireTimeoutMs > 0 ? acquireTimeoutMs : kDefaultAcquireTimeoutMs;
  c.maxWaiting = maxWaiting > 0 ? maxWaiting : 0;
  return c;
}

}  // namespace kestrum::connector
