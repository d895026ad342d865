// Schema push: creates the schema's enum types and tables in the database.
// Every statement is create-if-absent, so a push over a partly created
// database creates only what is missing and changes nothing that exists.
#include <string>

#include "query/engine/engine.h"

namespace kestrum::engine {

Status Engine::PushSchema(const Context& ctx) {
  static const connector::Args kNoArgs;
  for (const schema::Enum& e : schema_.enums) {
    auto r = conn_.Execute(ctx, builder_.BuildCreateEnum(e), kNoArgs);
    if (!r) return std::move(r).error().wrap("error creating enum '" + e.name + "'");
  }
  // Referenced tables first, so that each table's inline foreign keys find
  // their targets whatever the declaration order.
  for (const schema::Model* m : builder::OrderModelsForCreate(schema_)) {
    auto r = conn_.Execute(ctx, builder_.BuildCreateTable(*m), kNoArgs);
    if (!r) return std::move(r).error().wrap("error creating table for model '" + m->name + "'");
  }
  return Ok();
}

}  // namespace kestrum::engine
