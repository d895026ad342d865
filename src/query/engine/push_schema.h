// Schema push: creates a schema's enum types and tables in the database.
#pragma once

#include "common/context.h"
#include "common/result.h"
#include "connector/connector.h"
#include "query/builder/builder.h"

namespace kestrum::engine {

// Creates every enum type of `b`'s schema (declaration order), then every
// table, the tables a table's foreign keys point at first, declaration
// order otherwise, each statement run on `conn`. Stops at the first
// failure: "error creating enum '<E>': ..." or "error creating table for
// model '<M>': ...". Not transactional: statements that ran before a
// failure stay in effect.
Status PushSchema(const Context& ctx, connector::Connector& conn, const builder::Builder& b);

}  // namespace kestrum::engine
