// The migration methods of the full set.
#include "protocol/methods.h"

namespace kestrum::protocol {

Result<StatusOk> Methods::migrateStatus(const Context& ctx, const NoParams&) {
  KS_TRY(db_->migrations->EnsureMigrationsTable(ctx));
  return StatusOk{};
}

Result<migration::DeployResult> Methods::migrateDeploy(const Context& ctx, const DeployParams& p) {
  return db_->migrations->Deploy(ctx, p.migrationsDir);
}

Result<migration::DevMigrationResult> Methods::migrateDev(const Context& ctx, const DevParams& p) {
  return db_->migrations->CreateDevMigration(ctx, p.migrationsDir, p.name, p.schemaPath);
}

}  // namespace kestrum::protocol
