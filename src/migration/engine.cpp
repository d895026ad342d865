#include "migration/engine.h"

namespace kestrum::migration {

Engine::Engine(connector::Connector& conn, const schema::Schema& s)
    : connector_(conn), queryBuilder_(std::string(conn.GetDialect()), s), schema_(s) {}

std::unique_ptr<Engine> NewEngine(connector::Connector& conn, const schema::Schema& s) {
  return std::make_unique<Engine>(conn, s);
}

}  // namespace kestrum::migration
