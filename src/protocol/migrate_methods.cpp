// The migration methods of the full set.
#include "protocol/methods.h"

namespace kestrum::protocol {

Result<MigrateStatus> Methods::migrateStatus(const Context& ctx, const StatusParams& p) {
  if (p.migrationsDir.empty()) {
    KS_TRY(db_->migrations->EnsureMigrationsTable(ctx));
    return MigrateStatus{};
  }
  KS_ASSIGN_OR_RETURN(migration::StatusReport report,
                      db_->migrations->GetStatus(ctx, p.migrationsDir));
  return MigrateStatus{std::move(report)};
}

Result<migration::DeployResult> Methods::migrateDeploy(const Context& ctx, const DeployParams& p) {
  return db_->migrations->Deploy(ctx, p.migrationsDir);
}

Result<migration::DevMigrationResult> Methods::migrateDev(const Context& ctx, const DevParams& p) {
  return db_->migrations->CreateDevMigration(ctx, p.migrationsDir, p.name, p.schemaPath,
                                                p.createOnly, p.renames, p.applyDestructive);
}

Result<migration::DownResult> Methods::migrateDown(const Context& ctx, const DownParams& p) {
  return db_->migrations->Down(ctx, p.migrationsDir, p.target);
}

}  // namespace kestrum::protocol
