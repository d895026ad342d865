// The history written by hand: a baseline for a database that existed
// before its migrations, and the two ways out of a failed migration that
// ran outside a transaction (see deploy.cpp). Each works in a transaction
// that holds the history lock, so it neither races a deploy nor another
// call of its own kind.
#include "common/file.h"
#include "migration/dev_migration.h"
#include "migration/drift.h"
#include "migration/engine.h"
#include "migration/file_io.h"
#include "migration/history_tx.h"
#include "schema/parser.h"
#include "schema/validator.h"

namespace kestrum::migration {

namespace {

// Edits the migration history without running any migration's SQL. Each entry point makes sure the
// history table exists, opens a locked transaction through beginLocked, repeats its checks on that
// transaction and commits only after its last write, so a refusal leaves the history rows as they
// were. Baseline generates SQL for a whole schema, writes it with a snapshot into a new directory
// and records it. MarkApplied records a migration already on disk and clears its failure, while
// MarkRolledBack only clears the failure.
constexpr std::string_view kHistoryCountSQL =
    "SELECT count(*) AS \"n\" FROM \"_kestrum_migrations\"";

// For messages only: a quote inside the text is not doubled, so the result must not be used as an
// SQL literal.
std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// A transaction holding the history lock.
Result<std::unique_ptr<connector::Tx>> beginLocked(const Context& ctx, connector::Connector& conn) {
  auto began = conn.BeginTx(ctx, connector::TxOptions{});
  if (!began) return std::move(began).error().wrap("failed to begin transaction");
  std::unique_ptr<connector::Tx> tx = std::move(began).value();
  if (auto locked = lockHistoryTx(ctx, *tx); !locked) {
    return std::move(locked).error().wrap("failed to lock migration history");
  }
  // The caller owns the transaction and must do its checks and writes on it before calling Commit,
  // since the lock goes with the transaction.
  return tx;
}

Status requireID(std::string_view id) {
  if (id.empty()) return InvalidArgument("the migration id is missing", {std::string("id")});
  return Ok();
}

}  // namespace

Result<DevMigrationResult> MigrationEngine::Baseline(const Context& ctx,
                                                     std::string_view migrationsDir,
                                                     std::string_view name,
                                                     std::string_view schemaText) {
  auto parsedRes = schema::Parse(schemaText);
  if (!parsedRes) return std::move(parsedRes).error().wrap("schema parse error");
  schema::Schema parsed = std::move(parsedRes).value();
  schema::ResolveFieldTypes(parsed);

  // This runs before the transaction begins, so the table stays even when the baseline is refused
  // further down. The count query needs it to exist.
  KS_TRY_WRAP(EnsureMigrationsTable(ctx), "failed to ensure migrations table");
  KS_ASSIGN_OR_RETURN(std::vector<std::string> migrationDirs, discoverMigrations(migrationsDir));
  if (!migrationDirs.empty()) {
    return InvalidArgument("refusing to baseline: " + quoted(migrationsDir) +
                               " already holds migrations; a baseline is the first migration of "
                               "its directory",
                           {std::string("migrationsDir")});
  }
  // No previous schema is passed, so the SQL covers the whole of the parsed schema and not a
  // difference.
  KS_ASSIGN_OR_RETURN(std::string sqlContent,
                      generateDevMigrationSQL(nullptr, parsed, connector_.GetDialect()));
  // Differences between the live database and the schema do not stop the baseline; they are
  // returned as the result's warnings.
  KS_ASSIGN_OR_RETURN(std::vector<std::string> drift, SchemaDrift(ctx, connector_, parsed));

  KS_ASSIGN_OR_RETURN(std::unique_ptr<connector::Tx> tx, beginLocked(ctx, connector_));
  auto counted = tx->Query(ctx, kHistoryCountSQL, {});
  if (!counted) return std::move(counted).error().wrap("failed to query applied migrations");
  // An empty result, a row that is not an object, a missing "n" or a non-integer all end in the
  // scan error, so an unreadable count is never taken for zero.
  const auto* row = counted->rows.empty() ? nullptr : counted->rows.front().if_object();
  const auto* n = row ? row->if_contains("n") : nullptr;
  if (n == nullptr || !n->is_int64()) {
    return Error("failed to scan migration count", ErrorKind::kScan);
  }
  if (n->get_int64() > 0) {
    return InvalidArgument("refusing to baseline: the history of this database already holds " +
                           std::to_string(n->get_int64()) +
                           " migration(s); a baseline is recorded only where none is");
  }

  KS_ASSIGN_OR_RETURN(const std::string id, newMigrationID(ctx, migrationDirs, name));
  const std::string dir = joinPath(migrationsDir, id);
  KS_TRY_WRAP(makeDirExclusive(dir), "failed to create migration directory");
  // The guard is made only after the directory was created, so a failed creation never puts a
  // directory from elsewhere under its care.
  DirectoryGuard guard(dir);
  KS_TRY_WRAP(writeFileDurably(dir, kSnapshotFileName, schemaText, kMigrationFileMode),
              "failed to write migration schema snapshot");
  KS_TRY_WRAP(writeFileDurably(dir, kMigrationFileName, sqlContent, kMigrationFileMode),
              "failed to write migration file");
  // The row is written after both files, so a failed write returns before anything is recorded. It
  // takes the same SQL text as the file.
  KS_TRY(recordMigrationTx(ctx, *tx, id, extractMigrationName(id), sqlContent));
  KS_TRY_WRAP(tx->Commit(), "failed to commit migration");
  // Reached only after a successful commit; every earlier return leaves the guard unkept, so the
  // directory is kept only along with its history row.
  guard.keep();

  DevMigrationResult result;
  result.migrationId = id;
  result.filePath = joinPath(dir, kMigrationFileName);
  result.sql = std::move(sqlContent);
  result.message =
      "Baseline migration '" + id + "' written and recorded as applied without running it";
  result.warnings = std::move(drift);
  return result;
}

Result<MarkResult> MigrationEngine::MarkApplied(const Context& ctx, std::string_view migrationsDir,
                                                std::string_view id) {
  KS_TRY(requireID(id));
  KS_TRY_WRAP(EnsureMigrationsTable(ctx), "failed to ensure migrations table");
  KS_ASSIGN_OR_RETURN(std::vector<std::string> dirs, discoverMigrations(migrationsDir));
  const std::string* found = nullptr;
  for (const std::string& d : dirs) {
    // The id must equal the directory's whole last path component, timestamp included: for
    // "20240101120000_init", passing "init" finds nothing.
    if (baseName(d) == id) found = &d;
  }
  if (found == nullptr) {
    return InvalidArgument("migration " + quoted(id) + " is not in " + quoted(migrationsDir),
                           {std::string("id")});
  }
  // Read before the lock is taken, so a missing or unreadable file fails without opening a
  // transaction.
  auto sql = ReadFileText(joinPath(*found, kMigrationFileName));
  if (!sql) return std::move(sql).error().wrap("failed to read migration " + quoted(id));

  KS_ASSIGN_OR_RETURN(std::unique_ptr<connector::Tx> tx, beginLocked(ctx, connector_));
  KS_ASSIGN_OR_RETURN(const bool recorded, isRecordedTx(ctx, *tx, id));
  if (recorded) {
    return InvalidArgument("migration " + quoted(id) + " is already applied", {std::string("id")});
  }
  KS_TRY(recordMigrationTx(ctx, *tx, id, extractMigrationName(id), *sql));
  KS_TRY(recordDownScriptTx(ctx, *tx, id, *found));
  // Shares the transaction with the new history row, so the migration cannot end up both applied
  // and failed. Having no failure record is fine here and only shortens the message.
  KS_ASSIGN_OR_RETURN(const bool hadFailure, removeFailure(ctx, *tx, id));
  KS_TRY_WRAP(tx->Commit(), "failed to commit migration");
  MarkResult result{std::string(id), "Migration " + quoted(id) +
                                         " recorded as applied without running it"};
  if (hadFailure) result.message += "; its failure record was removed";
  return result;
}

// The directory parameter is unnamed because no file is consulted; the history alone decides.
Result<MarkResult> MigrationEngine::MarkRolledBack(const Context& ctx, std::string_view,
                                                   std::string_view id) {
  KS_TRY(requireID(id));
  KS_TRY_WRAP(EnsureMigrationsTable(ctx), "failed to ensure migrations table");
  KS_ASSIGN_OR_RETURN(std::unique_ptr<connector::Tx> tx, beginLocked(ctx, connector_));
  KS_ASSIGN_OR_RETURN(const bool recorded, isRecordedTx(ctx, *tx, id));
  if (recorded) {
    return InvalidArgument(
        "migration " + quoted(id) +
            " is applied; only a migration that failed can be marked rolled back",
        {std::string("id")});
  }
  // The removal doubles as the check that a failure exists: when nothing was removed, the call
  // returns an error without committing.
  KS_ASSIGN_OR_RETURN(const bool removed, removeFailure(ctx, *tx, id));
  if (!removed) {
    return InvalidArgument("migration " + quoted(id) + " has no failed deploy to roll back",
                           {std::string("id")});
  }
  KS_TRY_WRAP(tx->Commit(), "failed to commit migration");
  // Only the failure record is gone; whatever the failed migration already changed in the database
  // is left as it is.
  return MarkResult{std::string(id), "Migration " + quoted(id) +
                                         " marked as rolled back; migrate.deploy runs it again"};
}

}  // namespace kestrum::migration
