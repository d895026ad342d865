// Drift: how the structure of the database differs from a schema.
//
// The schema's structure is not derived by hand: its full script runs in a
// scratch PostgreSQL schema inside a transaction that is always rolled
// back, and both structures are read from the catalog the same way, so
// everything the DDL path creates is compared by construction. Compared:
// tables (ordinary and partitioned), columns (type, nullability, default)
// and constraints (definition), all in the connection's current schema,
// the engine's history tables (failure records and down script checksums
// included) left out. Indexes that back no constraint are not
// compared.
//
// Each difference is one line, sorted by the thing it names:
//   table "T" is in the database but not in the schema snapshot
//   column "T"."c" is missing from the database (integer NOT NULL)
//   column "T"."c" differs: database text NULL, schema snapshot text NOT NULL
// A table present on one side only is one line; its columns and
// constraints are not listed on their own.
//
// Needs the right to create a schema in the database (the scratch schema
// never becomes visible to other sessions). Concurrent calls wait for each
// other on the scratch schema's name.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "connector/connector.h"
#include "schema/model.h"

namespace kestrum::migration {

Result<std::vector<std::string>> SchemaDrift(const Context& ctx, connector::Connector& conn,
                                             const schema::Schema& expected);

}  // namespace kestrum::migration
