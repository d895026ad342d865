// The migration methods of the full set. The migration engine's errors
// without a kind of their own (a refused migration, a migrations
// directory or schema file that cannot be used) answer as refusals of
// what was given; the database's errors keep their kinds.
#include "common/file.h"
#include "migration/introspect.h"
#include "protocol/error_data.h"
#include "protocol/methods.h"

namespace kestrum::protocol {

namespace {

// Passes a success through and turns an error without a kind into InvalidArgument, while one that
// has a kind, such as UniqueViolation, keeps it. T is deduced from the engine's call, so a handler
// can wrap its return value directly.
template <class T>
Result<T> refusing(Result<T> r) {
  if (r) return r;
  return AsRefusal(std::move(r).error());
}

}  // namespace

Result<MigrateStatus> Methods::migrateStatus(const Context& ctx, const StatusParams& p) {
  // An empty migrationsDir, which is also what params that are not an object decode to, only
  // ensures the history table and answers without a report.
  if (p.migrationsDir.empty()) {
    KS_TRY(refusing(db_->migrations->EnsureMigrationsTable(ctx)));
    return MigrateStatus{};
  }
  KS_ASSIGN_OR_RETURN(migration::StatusReport report,
                      refusing(db_->migrations->GetStatus(ctx, p.migrationsDir)));
  return MigrateStatus{std::move(report)};
}

Result<migration::DeployResult> Methods::migrateDeploy(const Context& ctx, const DeployParams& p) {
  return refusing(db_->migrations->Deploy(ctx, p.migrationsDir));
}

Result<migration::DevMigrationResult> Methods::migrateDev(const Context& ctx, const DevParams& p) {
  // The engine takes migrationsDir, name and schemaPath in another order than DevParams declares
  // them; all three are strings, so a swap would still compile.
  return refusing(db_->migrations->CreateDevMigration(ctx, p.migrationsDir, p.name,
                                                      p.schemaPath, p.createOnly, p.renames,
                                                      p.applyDestructive));
}

Result<migration::DevMigrationResult> Methods::migrateBaseline(const Context& ctx,
                                                               const BaselineParams& p) {
  std::string text = p.schema;
  // The file is read only when the text is empty, so an empty schema beside a schemaPath means the
  // file.
  if (text.empty()) {
    if (p.schemaPath.empty()) {
      return InvalidArgument("migrate.baseline needs the schema: give schema or schemaPath",
                             {std::string("schemaPath")});
    }
    auto read = ReadFileText(p.schemaPath);
    // The failed read is a Result of another type than this method returns, so its error is
    // wrapped and made a refusal here instead of through refusing().
    if (!read) return AsRefusal(std::move(read).error().wrap("failed to read schema"));
    text = std::move(read).value();
  }
  return refusing(db_->migrations->Baseline(ctx, p.migrationsDir, p.name, text));
}

Result<migration::MarkResult> Methods::migrateMarkApplied(const Context& ctx, const MarkParams& p) {
  return refusing(db_->migrations->MarkApplied(ctx, p.migrationsDir, p.id));
}

Result<migration::MarkResult> Methods::migrateMarkRolledBack(const Context& ctx,
                                                             const MarkParams& p) {
  return refusing(db_->migrations->MarkRolledBack(ctx, p.migrationsDir, p.id));
}

Result<migration::DownResult> Methods::migrateDown(const Context& ctx, const DownParams& p) {
  // The target goes on as decoded; the choice between steps and to is left to the engine.
  return refusing(db_->migrations->Down(ctx, p.migrationsDir, p.target));
}

Result<migration::PulledSchema> Methods::dbPull(const Context& ctx, const NoParams&) {
  // Works over the connector, not the migration engine, and skips refusing(), so an error without
  // a kind stays without one.
  return migration::PullSchema(ctx, db_->conn);
}

}  // namespace kestrum::protocol
