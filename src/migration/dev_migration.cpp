// Development migrations: the difference between the schema file and the
// newest snapshot becomes a new migration directory, applied and recorded
// in one transaction.
//
// Risks. The differences are measured against the database (risk.h) after
// the script is generated and before the directory is made, so a refused
// migration leaves neither files nor database changes behind. The counts
// are taken outside the transaction that applies the script: rows written
// in between are not seen, and the database still rejects a step that
// fails.
//
// Files. The directory is created exclusively (mkdir failing with EEXIST
// means another call owns it: two calls in the same second under the same
// name), so a failing call removes only the directory it made. The snapshot
// is written before the script, and each file goes to a temporary name and
// is renamed into place after reaching the disk: a directory only counts as
// a migration once its complete "migration.sql" exists, so a crash at any
// point never leaves a partial script that a later deploy would run, nor a
// script whose snapshot is missing.
#include "migration/dev_migration.h"

#include <chrono>
#include <ctime>

#include "common/file.h"
#include "migration/diff.h"
#include "migration/engine.h"
#include "migration/file_io.h"
#include "migration/history_tx.h"
#include "migration/migration_name.h"
#include "migration/migration_sql.h"
#include "migration/risk.h"
#include "migration/text_util.h"
#include "schema/parser.h"
#include "schema/validator.h"

namespace kestrum::migration {

namespace {

constexpr unsigned kFileMode = kMigrationFileMode;

// Length of the time stamp that starts a development migration's id.
constexpr std::size_t kStampLength = 14;

}  // namespace

// Name order must stay creation order: the newest snapshot is found by
// name, and deploys apply in name order. When the newest migration was
// made in this same second under a name that sorts at or after ours, the
// new id would sort before it, so wait for the next second (at most one)
// and take the id then.
Result<std::string> newMigrationID(const Context& ctx, const std::vector<std::string>& migrationDirs,
                                   std::string_view name) {
  std::string id = makeMigrationID(std::time(nullptr), name);
  if (migrationDirs.empty()) return id;
  const std::string newest = baseName(migrationDirs.back());
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (newest < id || newest.compare(0, kStampLength, id, 0, kStampLength) != 0) return id;
    auto now = std::chrono::system_clock::now();
    auto next = std::chrono::ceil<std::chrono::seconds>(now + std::chrono::milliseconds(1));
    if (ctx.WaitFor(next - now)) return Context::CancelledError();
    id = makeMigrationID(std::time(nullptr), name);
  }
  return id;
}

Result<std::optional<schema::Schema>> loadPreviousSchemaSnapshot(
    const std::vector<std::string>& migrationDirs) {
  for (auto it = migrationDirs.rbegin(); it != migrationDirs.rend(); ++it) {
    std::string path = joinPath(*it, kSnapshotFileName);
    if (!pathExists(path)) continue;
    auto text = ReadFileText(path);
    if (!text) return std::move(text).error().wrap("failed to read schema snapshot '" + path + "'");
    auto parsed = schema::Parse(*text);
    if (!parsed) {
      return std::move(parsed).error().wrap("failed to parse schema snapshot '" + path + "'");
    }
    schema::ResolveFieldTypes(*parsed);
    return std::optional<schema::Schema>(std::move(parsed).value());
  }
  return std::optional<schema::Schema>();
}

Result<std::string> generateDevMigrationSQL(const schema::Schema* from, const schema::Schema& to,
                                            std::string_view dialect) {
  if (from == nullptr) return buildFullSchemaSQL(to, dialect);
  std::vector<Diff> diffs = DiffSchemas(from, to);
  if (diffs.empty()) return std::string();
  return GenerateMigrationSQL(diffs, *from, to, dialect);
}

Result<DevMigrationResult> MigrationEngine::CreateDevMigration(const Context& ctx,
                                                               std::string_view migrationsDir,
                                                               std::string_view name,
                                                               std::string_view schemaPath,
                                                               bool createOnly) {
  auto data = ReadFileText(std::string(schemaPath));
  if (!data) return std::move(data).error().wrap("failed to read schema");
  auto parsedRes = schema::Parse(*data);
  if (!parsedRes) return std::move(parsedRes).error().wrap("schema parse error");
  schema::Schema parsed = std::move(parsedRes).value();
  schema::ResolveFieldTypes(parsed);

  KS_TRY_WRAP(EnsureMigrationsTable(ctx), "failed to ensure migrations table");
  const std::string_view dialect = connector_.GetDialect();

  KS_ASSIGN_OR_RETURN(std::vector<std::string> migrationDirs, discoverMigrations(migrationsDir));
  KS_ASSIGN_OR_RETURN(std::optional<schema::Schema> previous,
                      loadPreviousSchemaSnapshot(migrationDirs));
  if (!previous && !migrationDirs.empty()) {
    std::string msg = "existing migrations were found in '";
    msg.append(migrationsDir)
        .append("' but no schema snapshots are available; add '")
        .append(kSnapshotFileName)
        .append("' to older migrations or create a new baseline");
    return Error(std::move(msg));
  }

  KS_ASSIGN_OR_RETURN(std::string sqlContent,
                      generateDevMigrationSQL(previous ? &*previous : nullptr, parsed, dialect));
  DevMigrationResult result;
  if (isBlank(sqlContent)) {
    result.message = "No schema changes detected";
    return result;
  }

  if (previous) {
    // Measured before anything runs, so against the tables as they are
    // named now; a model renamed over its table is looked up by its new
    // name.
    KS_ASSIGN_OR_RETURN(RiskReport risks,
                        AssessRisks(ctx, connector_, DiffSchemas(&*previous, parsed),
                                    WithModelNamesOf(*previous, parsed), parsed));
    if (!risks.failures.empty() && !createOnly) {
      std::string msg = "migration refused, nothing was written or applied: ";
      for (std::size_t i = 0; i < risks.failures.size(); ++i) {
        if (i > 0) msg.append("; ");
        msg.append(risks.failures[i]);
      }
      return Error(std::move(msg));
    }
    result.warnings = std::move(risks.warnings);
    for (std::string& f : risks.failures) result.warnings.push_back(std::move(f));
  }

  KS_ASSIGN_OR_RETURN(const std::string id, newMigrationID(ctx, migrationDirs, name));
  const std::string dir = joinPath(migrationsDir, id);
  KS_TRY_WRAP(makeDirExclusive(dir), "failed to create migration directory");
  DirectoryGuard guard(dir);

  KS_TRY_WRAP(writeFileDurably(dir, kSnapshotFileName, *data, kFileMode),
              "failed to write migration schema snapshot");
  KS_TRY_WRAP(writeFileDurably(dir, kMigrationFileName, sqlContent, kFileMode),
              "failed to write migration file");
  result.migrationId = id;
  result.filePath = joinPath(dir, kMigrationFileName);
  if (createOnly) {
    guard.keep();
    result.sql = std::move(sqlContent);
    result.message = "Migration '" + id + "' created without applying it; apply it with migrate.deploy";
    return result;
  }

  auto began = connector_.BeginTx(ctx, connector::TxOptions{});
  if (!began) return std::move(began).error().wrap("failed to begin transaction");
  std::unique_ptr<connector::Tx> tx = std::move(began).value();
  if (auto ran = executeScriptTx(ctx, *tx, sqlContent); !ran) {
    (void)tx->Rollback();
    return std::move(ran).error().wrap("failed to apply migration");
  }
  if (auto rec = recordMigrationTx(ctx, *tx, id, extractMigrationName(id), sqlContent); !rec) {
    (void)tx->Rollback();
    return std::move(rec).error();
  }
  KS_TRY_WRAP(tx->Commit(), "failed to commit migration");
  guard.keep();

  result.sql = std::move(sqlContent);
  result.message = "Migration '" + id + "' created and applied successfully";
  return result;
}

}  // namespace kestrum::migration
