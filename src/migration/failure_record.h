// Failure records: migrations whose file ran outside a transaction (the
// "-- kestrum:no-transaction" directive) and failed part-way. Such a
// migration is not applied (the history table has no row for it), but some
// of its statements may have been, so deploy refuses to go on until a
// person says what the database holds: migrate.markApplied (the rest was
// done by hand) or migrate.markRolledBack (what ran was undone).
//
// The records live in a table of their own, "_kestrum_migration_failures",
// made when the first failure is recorded; the history table keeps its
// columns. A database without the table has no failures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "connector/connector.h"

namespace kestrum::migration {

inline constexpr std::string_view kFailuresTableName = "_kestrum_migration_failures";

struct FailedMigration {
  std::string id;
  std::string failedAt;    // "YYYY-MM-DDTHH:MM:SS.mmm", UTC
  std::string checksum;    // of the file that failed
  int64_t statement = 0;   // 1-based: the statement that failed
  int64_t statements = 0;  // how many the file held
  std::string error;       // the database's error
};

// Every failure record, oldest first; none when the table does not exist.
Result<std::vector<FailedMigration>> loadFailures(const Context& ctx, connector::Statements& st);

// Records (or replaces) the failure of `f.id`, making the table when it is
// absent. The caller holds the history lock.
Status recordFailure(const Context& ctx, connector::Statements& st, const FailedMigration& f);

// Removes the failure record of `id`; whether there was one.
Result<bool> removeFailure(const Context& ctx, connector::Statements& st, std::string_view id);

// The indexes of the current schema that are not valid, by name: what a
// failed CREATE INDEX CONCURRENTLY leaves behind (it stays, is kept up to
// date by writes and serves no read until dropped).
Result<std::vector<std::string>> invalidIndexes(const Context& ctx, connector::Statements& st);

// What to do about a failure, in one sentence naming migrate.markApplied
// and migrate.markRolledBack and the invalid indexes to drop.
std::string failureResolution(const FailedMigration& f, const std::vector<std::string>& invalid);

}  // namespace kestrum::migration
