// Every statement is create-if-absent, so a push over a partly created
// database creates only what is missing (tables, enum types, keys, foreign
// keys, indexes) and changes nothing that exists.
#include "query/engine/push_schema.h"

#include <string>

namespace kestrum::engine {

Status PushSchema(const Context& ctx, connector::Connector& conn, const builder::Builder& b) {
  static const connector::Args kNoArgs;
  const schema::Schema& s = b.schema();
  for (const schema::Enum& e : s.enums) {
    auto r = conn.Execute(ctx, b.BuildCreateEnum(e), kNoArgs);
    if (!r) return std::move(r).error().wrap("error creating enum '" + e.name + "'");
  }
  // Referenced tables first, so that each table's inline foreign keys find
  // their targets whatever the declaration order.
  for (const schema::Model* m : builder::OrderModelsForCreate(s)) {
    auto r = conn.Execute(ctx, b.BuildCreateTable(*m), kNoArgs);
    if (!r) return std::move(r).error().wrap("error creating table for model '" + m->name + "'");
  }
  // Once every table exists: the keys, foreign keys and indexes that a
  // table made by an earlier push lacks (for a new table these find theirs
  // in place and do nothing).
  for (const schema::Model* m : builder::OrderModelsForCreate(s)) {
    for (const builder::TableConstraint& c : b.TableConstraints(*m)) {
      auto r = conn.Execute(ctx, b.BuildEnsureConstraint(*m, c), kNoArgs);
      if (!r) {
        return std::move(r).error().wrap("error creating constraint '" + c.name + "' for model '" +
                                         m->name + "'");
      }
    }
  }
  return Ok();
}

}  // namespace kestrum::engine
