/*
 * Builds the engine around a borrowed connector; the factory gives the caller sole ownership of
 * it.
 */
#include "migration/engine.h"

namespace kestrum::migration {

MigrationEngine::MigrationEngine(connector::Connector& conn) : connector_(conn) {}

std::unique_ptr<MigrationEngine> NewMigrationEngine(connector::Connector& conn) {
  return std::make_unique<MigrationEngine>(conn);
}

}  // namespace kestrum::migration
