// Introspection: the connection's current schema read from pg_catalog and
// written as a schema in the engine's language (see schema_printer.h for
// the layout).
//
// What becomes what:
// - a model per ordinary or partitioned table, the engine's own tables
//   (names beginning "_kestrum_") left out; tables without a primary key
//   are left out with a warning, since every model needs one;
// - a field per column in column order, of the field type whose column it
//   is (lists for arrays); a type the language cannot state exactly
//   (varchar(n), numeric(p,s), timestamp without precision, smallint, ...)
//   becomes the nearest field type, and a type without a near one String,
//   each with a warning saying what a push would create instead;
// - NOT NULL as required, else optional; @id / @@id, @unique / @@unique,
//   @@index, with `map:` wherever the database's name is not the one the
//   engine would give; unique indexes that back no constraint become
//   @@unique (a push makes them constraints: warned); partial and
//   expression indexes are left out with a warning;
// - defaults: a column's own sequence -> autoincrement(), CURRENT_TIMESTAMP
//   and now() -> now(), gen_random_uuid() -> uuid(), literals as literals,
//   anything else dbgenerated("...") with a warning;
// - each foreign key a relation field (named after its column without
//   "Id", else after the referenced model) with its actions when they are
//   not NoAction, and a field back on the referenced model (the plural of
//   the model, a name in "s" kept as it is, or a single optional field
//   when the key is unique); two
//   keys between the same tables name their relations;
// - a join table that fits the engine's many-to-many form exactly (see
//   schema/many_to_many.h: its name for the pulled model names, its two
//   columns, keys, index and cascades) a pair of list fields, named by
//   @relation when the table is not the default one for its models (or
//   they have a foreign key between them), and no model; one that does
//   not fit stays a model;
// - enum types in the current schema become enums, and columns of those
//   types fields of the enum (a push makes them TEXT: warned).
// Model and enum names are the PascalCase, field names the camelCase of
// the database names, with @@map / @map where the snake case of the name
// is not the database name. Models come in dependency order (a table after
// the tables it references; ties and cycles by table name). Same catalog,
// same text.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "connector/connector.h"

namespace kestrum::migration {

struct PulledSchema {
  std::string schema;                 // the schema text
  std::vector<std::string> warnings;  // what the text does not state exactly, in order
};

// Reads the catalog through `conn`. The database's errors are returned
// unchanged.
Result<PulledSchema> PullSchema(const Context& ctx, connector::Connector& conn);

}  // namespace kestrum::migration
