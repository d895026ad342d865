// The history table against a migrations directory: which migrations are
// applied, pending, modified since they were applied, or missing. Deploy
// refuses on the last two; status reports all four, with the drift from
// the newest snapshot (which may belong to a pending migration: the drift
// then shows what deploying it would change).
#include <unordered_map>
#include <unordered_set>

#include "common/file.h"
#include "migration/dev_migration.h"
#include "migration/drift.h"
#include "migration/engine.h"
#include "migration/file_io.h"

namespace kestrum::migration {

std::vector<std::string> AppliedMismatches(const MigrationStates& states,
                                           std::string_view migrationsDir) {
  std::vector<std::string> out;
  for (const std::string& id : states.missing) {
    out.push_back("migration '" + id + "' was applied but is missing from '" +
                  std::string(migrationsDir) + "'");
  }
  for (const std::string& id : states.modified) {
    out.push_back("migration '" + id +
                  "' was modified after it was applied: its checksum no longer matches");
  }
  return out;
}

Result<MigrationStates> MigrationEngine::InspectMigrations(const Context& ctx,
                                                           std::string_view migrationsDir) {
  MigrationStates states;
  KS_ASSIGN_OR_RETURN(states.applied, GetAppliedRecords(ctx));
  KS_ASSIGN_OR_RETURN(std::vector<std::string> dirs, discoverMigrations(migrationsDir));

  std::unordered_map<std::string, std::string> dirByID;
  for (const std::string& dir : dirs) dirByID.emplace(baseName(dir), dir);
  std::unordered_set<std::string_view> appliedIDs;
  for (const AppliedMigration& a : states.applied) {
    appliedIDs.insert(a.id);
    auto it = dirByID.find(a.id);
    if (it == dirByID.end()) {
      states.missing.push_back(a.id);
      continue;
    }
    // Rows recorded before checksums were kept have none to compare.
    if (a.checksum.empty()) continue;
    auto sql = ReadFileText(joinPath(it->second, kMigrationFileName));
    if (!sql) return std::move(sql).error().wrap("failed to read migration '" + a.id + "'");
    if (migrationChecksum(*sql) != a.checksum) states.modified.push_back(a.id);
  }
  for (const std::string& dir : dirs) {
    std::string id = baseName(dir);
    if (appliedIDs.count(id) == 0) states.pending.push_back(std::move(id));
  }
  KS_ASSIGN_OR_RETURN(std::vector<FailedMigration> failures, loadFailures(ctx, connector_));
  for (FailedMigration& f : failures) {
    if (appliedIDs.count(f.id) == 0) states.failed.push_back(std::move(f));
  }
  if (!states.failed.empty()) {
    KS_ASSIGN_OR_RETURN(states.invalidIndexes, invalidIndexes(ctx, connector_));
  }
  return states;
}

Result<StatusReport> MigrationEngine::GetStatus(const Context& ctx, std::string_view migrationsDir) {
  KS_TRY_WRAP(EnsureMigrationsTable(ctx), "failed to ensure migrations table");
  StatusReport report;
  KS_ASSIGN_OR_RETURN(report.states, InspectMigrations(ctx, migrationsDir));
  KS_ASSIGN_OR_RETURN(std::vector<std::string> dirs, discoverMigrations(migrationsDir));
  KS_ASSIGN_OR_RETURN(std::optional<schema::Schema> snapshot, loadPreviousSchemaSnapshot(dirs));
  if (snapshot) {
    KS_ASSIGN_OR_RETURN(std::vector<std::string> drift, SchemaDrift(ctx, connector_, *snapshot));
    report.drift = std::move(drift);
  }
  return report;
}

}  // namespace kestrum::migration
