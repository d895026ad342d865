// The migration engine: the history table "_kestrum_migrations" (with the
// checksum of each applied script), deployment of migration directories in
// name order after checking the applied ones, development migrations made
// from the difference between the schema file and the newest snapshot
// (with their down scripts), rolling back by those down scripts, and the
// status of a migrations directory.
//
// Every statement goes through the connector. The engine keeps no state
// between calls and takes no process-level lock; concurrent deploys and
// rollbacks are kept apart inside the database (see deploy.cpp,
// rollback.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "connector/connector.h"
#include "migration/failure_record.h"
#include "migration/renames.h"

namespace kestrum::migration {

// The history table statement; it begins and ends with a line break.
inline constexpr std::string_view kCreateMigrationsTableSQL =
    "\nCREATE TABLE IF NOT EXISTS \"_kestrum_migrations\" (\n"
    "  \"id\" TEXT PRIMARY KEY,\n"
    "  \"name\" TEXT NOT NULL,\n"
    "  \"applied_at\" TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "  \"sql_content\" TEXT NOT NULL\n"
    ")\n";

// The file of a migration directory that holds its script.
inline constexpr std::string_view kMigrationFileName = "migration.sql";
// The schema snapshot kept beside a development migration's script.
inline constexpr std::string_view kSnapshotFileName = "schema.kestrum";
// The script beside "migration.sql" that undoes it (migrate.down).
inline constexpr std::string_view kDownFileName = "down.sql";

struct DeployResult {
  std::vector<std::string> applied;  // ids applied by this call, in order
  int64_t count = 0;                 // applied.size()
  std::string message;
};

struct DevMigrationResult {
  std::string migrationId;  // empty when there were no changes
  std::string sql;
  std::string filePath;  // the written "migration.sql"
  std::string message;
  // Risky steps measured against the database before the script was
  // written (see risk.h); empty for most migrations.
  std::vector<std::string> warnings;
  // Drops and adds that may be renames the request did not name; while
  // there are any, nothing is written or applied unless the request gives
  // createOnly or applyDestructive.
  std::vector<RenameCandidate> renameCandidates;
};

struct DownResult {
  std::vector<std::string> rolledBack;  // ids rolled back by this call, newest first
  int64_t count = 0;                    // rolledBack.size()
  std::string message;
};

// Which migrations "migrate.down" rolls back: the newest `steps` applied
// ones, or with `to` every one applied after migration `to`.
struct DownTarget {
  std::optional<int64_t> steps;  // 1 when neither is given
  std::string to;
};

// What migrate.markApplied and migrate.markRolledBack answer.
struct MarkResult {
  std::string id;
  std::string message;
};

// One row of the history table. `checksum` is empty for rows recorded
// before checksums were kept; such rows are accepted as they are.
struct AppliedMigration {
  std::string id;
  std::string appliedAt;  // "YYYY-MM-DDTHH:MM:SS.mmm", the server's local time
  std::string checksum;
};

// The migrations of a directory set against the history table.
struct MigrationStates {
  std::vector<AppliedMigration> applied;  // every history row, oldest first
  std::vector<std::string> pending;       // directories without a history row, in name order
  std::vector<std::string> modified;      // applied, but the script's checksum changed
  std::vector<std::string> missing;       // applied, but no directory holds it
  // Migrations run outside a transaction that failed part-way and were
  // not resolved since (failure_record.h); they are pending as well.
  std::vector<FailedMigration> failed;
  // The invalid indexes of the current schema, looked up only when there
  // are failures.
  std::vector<std::string> invalidIndexes;
};

// One reason per applied migration that no directory of `migrationsDir`
// holds any more, then per one whose script changed since it was applied:
// the words deploy and down refuse with.
std::vector<std::string> AppliedMismatches(const MigrationStates& states,
                                           std::string_view migrationsDir);

// What "migrate.status" reports for a migrations directory.
struct StatusReport {
  MigrationStates states;
  // One line per table, column or constraint that differs between the
  // database and the newest schema snapshot; nullopt when no migration
  // has a snapshot.
  std::optional<std::vector<std::string>> drift;
};

class MigrationEngine {
 public:
  // `conn` must outlive the engine. No operation reads the schema loaded at
  // start: a development migration reads the schema file it is given, and
  // scripts are generated with builders over the schemas they compare.
  explicit MigrationEngine(connector::Connector& conn);

  // Creates the history table when it is absent. The database's error is
  // returned unchanged.
  Status EnsureMigrationsTable(const Context& ctx);

  // The ids of every recorded migration, oldest first.
  Result<std::vector<std::string>> GetAppliedMigrations(const Context& ctx);

  // Every history row, oldest first.
  Result<std::vector<AppliedMigration>> GetAppliedRecords(const Context& ctx);

  // The history table against the directories of `migrationsDir`; reads
  // each applied migration's script to compare its checksum.
  Result<MigrationStates> InspectMigrations(const Context& ctx, std::string_view migrationsDir);

  // The states of the migrations and the drift between the database and
  // the newest snapshot under `migrationsDir` (see drift.h).
  Result<StatusReport> GetStatus(const Context& ctx, std::string_view migrationsDir);

  // Applies every migration of `migrationsDir` that the history table does
  // not list, in name order, each in a transaction of its own that also
  // records it. Stops at the first failure; migrations applied before it
  // stay applied. Refuses before applying anything when an applied
  // migration's script no longer matches its recorded checksum or its
  // directory is missing, and while a migration that ran outside a
  // transaction (its first line "-- kestrum:no-transaction", run statement
  // by statement on a session of its own; see deploy.cpp) has a failure
  // record.
  Result<DeployResult> Deploy(const Context& ctx, std::string_view migrationsDir);

  // Compares the schema file at `schemaPath` with the newest snapshot under
  // `migrationsDir`, measures the risky steps against the database, writes
  // the script and the snapshot as a new migration directory, applies and
  // records it in one transaction. A step certain to fail refuses the
  // migration before anything is written. With `createOnly` the directory
  // is written and neither applied nor recorded (a later deploy applies
  // it), and steps certain to fail are reported as warnings, since the
  // script is meant to be edited. On any failure after the directory was
  // created, that directory (and only it) is removed.
  //
  // `renames` name renamed fields, models, enums and enum values (see
  // renames.h); refused hints are InvalidArgument at ["renames", i, ...].
  // Beside the script a "down.sql" is written that undoes it (see
  // planDevMigration); its checksum is recorded with the migration.
  Result<DevMigrationResult> CreateDevMigration(const Context& ctx, std::string_view migrationsDir,
                                                std::string_view name, std::string_view schemaPath,
                                                bool createOnly = false,
                                                const std::vector<RenameHint>& renames = {},
                                                bool applyDestructive = false);

  // Rolls back the newest applied migrations of `target`, newest first:
  // each one's "down.sql" runs in a transaction of its own that also
  // removes its history row, under the advisory lock of the deploys; a
  // migration that another call rolled back meanwhile is passed over.
  // Refused before anything runs when a migration to roll back has no
  // down script or its down script changed since it was applied, when an
  // applied migration's script changed or its directory is missing, and
  // when the database has drifted from the newest applied migration's
  // snapshot. A bad target is InvalidArgument at ["steps"] or ["to"].
  Result<DownResult> Down(const Context& ctx, std::string_view migrationsDir,
                          const DownTarget& target);

  // Adopts a database that already has the structure of `schemaText`:
  // writes its full-schema script and the text as snapshot as the first
  // migration of `migrationsDir` (the layout CreateDevMigration writes)
  // and records it as applied without running it. Refused (InvalidArgument)
  // when `migrationsDir` already holds a migration or the history table a
  // row. `warnings` lists the drift of the database from the schema: a
  // baseline of a database that does not match it records what is not
  // there.
  Result<DevMigrationResult> Baseline(const Context& ctx, std::string_view migrationsDir,
                                      std::string_view name, std::string_view schemaText);

  // Records migration `id` of `migrationsDir` as applied without running
  // it (its changes were made by hand), with the checksum of its file, and
  // removes its failure record if it has one. Refused (InvalidArgument at
  // "id") when the directory does not hold it or it is applied already.
  Result<MarkResult> MarkApplied(const Context& ctx, std::string_view migrationsDir,
                                 std::string_view id);

  // Removes the failure record of migration `id` (its partial changes were
  // undone), so that the next deploy runs it again. Refused
  // (InvalidArgument at "id") when it is applied or has no failure record.
  Result<MarkResult> MarkRolledBack(const Context& ctx, std::string_view migrationsDir,
                                    std::string_view id);


 private:
  connector::Connector& connector_;
};

std::unique_ptr<MigrationEngine> NewMigrationEngine(connector::Connector& conn);

// The checksum recorded for a migration script: SHA-256 of the text with
// every CRLF replaced by LF, as 64 lowercase hexadecimal digits, so a file
// checked out with other line endings still matches.
std::string migrationChecksum(std::string_view script);

// Inserts the history row of a migration, with its checksum, within `tx`
// (or, for a migration run outside a transaction, on its session).
Status recordMigrationTx(const Context& ctx, connector::Statements& tx, std::string_view id,
                         std::string_view name, std::string_view sqlContent);

// The migration directories under `migrationsDir` (directories holding a
// "migration.sql"), as joined and cleaned paths in ascending byte order.
// A missing directory gives an empty list.
Result<std::vector<std::string>> discoverMigrations(std::string_view migrationsDir);

// The name part of a migration id: everything after the first "_", or the
// whole id when it has none.
std::string extractMigrationName(std::string_view migID);

}  // namespace kestrum::migration
