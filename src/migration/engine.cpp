#include "migration/engine.h"

namespace kestrum::migration {

Engine::Engine(connector::Connector& conn) : connector_(conn) {}

std::unique_ptr<Engine> NewEngine(connector::Connector& conn) {
  return std::make_unique<Engine>(conn);
}

}  // namespace kestrum::migration
