// Migration scripts: the SQL that turns the database of one schema into the
// database of another (from a list of differences), or that creates a whole
// schema. Pure functions: no database, no file system, no state.
//
// A script is its statements joined by ";\n\n", the last followed by ";\n";
// no comments, no header, no transaction statements (the caller runs it in
// a transaction of its own). Tables and enum types are created with the
// builder's DDL, so a migrated table equals a pushed one; ALTER and DROP
// statements are written here with the builder's names, column types and
// column definitions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "migration/diff.h"
#include "schema/model.h"

namespace kestrum::migration {

// The script for `diffs` between `from` and `to`. New tables come in an
// order in which every referenced new table precedes the tables whose
// foreign keys point at it, declaration order otherwise, placed where the
// first CREATE_MODEL entry stands. Table renames (RENAME_MODEL: ALTER
// TABLE ... RENAME TO, then the constraints, indexes and serial sequences
// named after the table renamed along) come first of all, then the
// constraints and indexes that are dropped; those that are added (and the
// indexes of new tables) come last of all; a changed enum is dropped and
// created anew, and the rows of its columns whose member changed its
// label (@map) are given the new label; a column made required with a
// default the database computes is given that default where it holds NULL
// (UPDATE) before SET NOT NULL. Every statement after the renames names a
// renamed table by its new name, and a model renamed over its table
// (WithModelNamesOf) by its new name. Errors: the lookup messages ("model
// '%s' not found while renaming its table", "model '%s' not found while
// adding field '%s'",
// "constraint '%s' of model '%s' not found", ...), "unsupported schema
// changes: %s" (list fields, list field alterations; all collected first),
// "schema changes were detected but no SQL statements were generated".
Result<std::string> GenerateMigrationSQL(const std::vector<Diff>& diffs, const schema::Schema& from,
                                         const schema::Schema& to, std::string_view dialect);

// Every enum type, then every table of `s` (referenced tables first,
// declaration order otherwise), then their indexes. Empty for a schema
// without either.
std::string buildFullSchemaSQL(const schema::Schema& s, std::string_view dialect);

// Joins statements into a script (see above); "" for none.
std::string joinStatements(const std::vector<std::string>& statements);

}  // namespace kestrum::migration
