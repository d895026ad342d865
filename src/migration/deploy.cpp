// Deployment: every pending migration directory, in name order, each in a
// transaction of its own that runs the script and inserts the history row,
// so a migration is either applied and recorded or neither (also when the
// process dies mid-way: the server rolls back the open transaction).
//
// Concurrent deploys. Each migration's transaction first takes an advisory
// lock scoped to the history table, then checks again whether the
// migration was recorded meanwhile, and skips it if so. A second deploy of
// the same directory therefore waits for the first one's migration to
// commit and then passes over it, instead of running the script a second
// time and failing on its side effects (an existing table) or on the
// history table's primary key. The primary key stays the last guard (for
// example when the server's default isolation level is REPEATABLE READ,
// where the re-check cannot see the other commit): the loser then fails
// with "failed to record migration" and rolls back.
//
// Verification. Before anything is applied, every recorded migration must
// still be in the directory with the script it was applied with (rows
// without a checksum are taken as they are): a deploy over a directory that
// no longer describes the database refuses, naming the migrations.

#include "common/file.h"
#include "migration/engine.h"
#include "migration/file_io.h"
#include "migration/history_tx.h"
#include "migration/text_util.h"

namespace kestrum::migration {

namespace {

std::string quotedID(std::string_view prefix, std::string_view id) {
  std::string s(prefix);
  s.append(" '").append(id).append("'");
  return s;
}

enum class Outcome { kApplied, kAlreadyRecorded };

// Applies one migration in its own transaction. `tx` is rolled back by its
// destructor on every early return.
Result<Outcome> applyOne(const Context& ctx, connector::Connector& conn, const std::string& id,
                         const std::string& dir, const std::string& sql) {
  auto began = conn.BeginTx(ctx, connector::TxOptions{});
  if (!began) {
    return std::move(began).error().wrap(
        quotedID("failed to begin transaction for migration", id));
  }
  std::unique_ptr<connector::Tx> tx = std::move(began).value();

  if (auto locked = lockHistoryTx(ctx, *tx); !locked) {
    return std::move(locked).error().wrap(quotedID("failed to lock migration history for", id));
  }
  auto recorded = isRecordedTx(ctx, *tx, id);
  if (!recorded) return std::move(recorded).error().wrap(quotedID("failed to check migration", id));
  if (*recorded) {
    (void)tx->Rollback();
    return Outcome::kAlreadyRecorded;
  }

  if (auto ran = executeScriptTx(ctx, *tx, sql); !ran) {
    (void)tx->Rollback();
    return std::move(ran).error().wrap(quotedID("failed to apply migration", id));
  }
  if (auto rec = recordMigrationTx(ctx, *tx, id, extractMigrationName(id), sql); !rec) {
    (void)tx->Rollback();
    return std::move(rec).error();
  }
  if (auto rec = recordDownScriptTx(ctx, *tx, id, dir); !rec) {
    (void)tx->Rollback();
    return std::move(rec).error();
  }
  if (auto committed = tx->Commit(); !committed) {
    return std::move(committed).error().wrap(quotedID("failed to commit migration", id));
  }
  return Outcome::kApplied;
}

// The refusal for migrations that no longer match the history table, or
// Ok when every applied one is present and unchanged.
Status verifyApplied(const MigrationStates& states, std::string_view migrationsDir) {
  std::string msg;
  for (const std::string& id : states.missing) {
    if (!msg.empty()) msg.append("; ");
    msg.append(quotedID("migration", id))
        .append(" was applied but is missing from '")
        .append(migrationsDir)
        .append("'");
  }
  for (const std::string& id : states.modified) {
    if (!msg.empty()) msg.append("; ");
    msg.append(quotedID("migration", id))
        .append(" was modified after it was applied: its checksum no longer matches");
  }
  if (msg.empty()) return Ok();
  return Error("refusing to deploy: " + msg);
}

}  // namespace

Result<DeployResult> MigrationEngine::Deploy(const Context& ctx, std::string_view migrationsDir) {
  KS_TRY_WRAP(EnsureMigrationsTable(ctx), "failed to ensure migrations table");

  KS_ASSIGN_OR_RETURN(const MigrationStates states, InspectMigrations(ctx, migrationsDir));
  KS_TRY(verifyApplied(states, migrationsDir));
  DeployResult result;
  if (states.pending.empty() && states.applied.empty()) {
    result.message = "No migration files found";
    return result;
  }

  for (const std::string& pendingID : states.pending) {
    std::string id = pendingID;
    const std::string dir = joinPath(migrationsDir, id);
    auto sql = ReadFileText(joinPath(dir, kMigrationFileName));
    if (!sql) return std::move(sql).error().wrap(quotedID("failed to read migration", id));
    // A blank script is neither run nor recorded: it stays pending, so
    // content written into it later still gets applied.
    if (isBlank(*sql)) continue;

    KS_ASSIGN_OR_RETURN(Outcome outcome, applyOne(ctx, connector_, id, dir, *sql));
    if (outcome == Outcome::kApplied) result.applied.push_back(std::move(id));
  }

  result.count = static_cast<int64_t>(result.applied.size());
  if (result.count > 0) {
    result.message = "Applied " + std::to_string(result.count) + " migration(s) successfully";
  } else {
    result.message = "Database is already up to date";
  }
  return result;
}

}  // namespace kestrum::migration
