// The migration methods of the full set.
#include "common/file.h"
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
                                                p.createOnly);
}

Result<migration::DevMigrationResult> Methods::migrateBaseline(const Context& ctx,
                                                               const BaselineParams& p) {
  std::string text = p.schema;
  if (text.empty()) {
    if (p.schemaPath.empty()) {
      return InvalidArgument("migrate.baseline needs the schema: give schema or schemaPath",
                             {std::string("schemaPath")});
    }
    auto read = ReadFileText(p.schemaPath);
    if (!read) return std::move(read).error().wrap("failed to read schema");
    text = std::move(read).value();
  }
  return db_->migrations->Baseline(ctx, p.migrationsDir, p.name, text);
}

Result<migration::MarkResult> Methods::migrateMarkApplied(const Context& ctx, const MarkParams& p) {
  return db_->migrations->MarkApplied(ctx, p.migrationsDir, p.id);
}

Result<migration::MarkResult> Methods::migrateMarkRolledBack(const Context& ctx,
                                                             const MarkParams& p) {
  return db_->migrations->MarkRolledBack(ctx, p.migrationsDir, p.id);
}

}  // namespace kestrum::protocol
