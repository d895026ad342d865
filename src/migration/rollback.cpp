// Rolling back: the down scripts of the newest applied migrations, newest
// first, each in a transaction of its own that also removes the history
// row, so a migration is either rolled back and forgotten or neither.
//
// Checks before anything runs: the directory must still describe the
// database (every applied migration present with the script it was
// applied with), every migration to roll back must have a down script
// that is the one recorded when it was applied (rows recorded before down
// scripts were kept take the script as it is), and the database must
// match the newest applied migration's snapshot, which is what its down
// script was written against.
//
// Concurrent calls. Each transaction takes the deploys' advisory lock and
// then checks that its migration is still the newest recorded one: a
// second call that planned the same migration waits for the first and
// then passes over it (it was removed), so each step runs once; a
// migration deployed meanwhile on top of it stops the call.
#include <algorithm>

#include "common/file.h"
#include "migration/dev_migration.h"
#include "migration/drift.h"
#include "migration/engine.h"
#include "migration/file_io.h"
#include "migration/history_tx.h"
#include "migration/text_util.h"

namespace kestrum::migration {

namespace {

std::string quoted(std::string_view id) { return "'" + std::string(id) + "'"; }

// The applied migrations to roll back for `target`, newest first.
Result<std::vector<std::string>> selectTargets(std::vector<AppliedMigration> applied,
                                               const DownTarget& target) {
  // Ties of applied_at (one deploy within a millisecond) are in id order,
  // the order deploys apply in.
  std::stable_sort(applied.begin(), applied.end(),
                   [](const AppliedMigration& a, const AppliedMigration& b) {
                     return a.appliedAt != b.appliedAt ? a.appliedAt < b.appliedAt : a.id < b.id;
                   });
  std::size_t keep = 0;
  if (!target.to.empty()) {
    if (target.steps) return InvalidArgument("give either steps or to, not both", {std::string("to")});
    auto it = std::find_if(applied.begin(), applied.end(),
                           [&](const AppliedMigration& a) { return a.id == target.to; });
    if (it == applied.end()) {
      return InvalidArgument("migration " + quoted(target.to) + " is not applied",
                             {std::string("to")});
    }
    keep = static_cast<std::size_t>(it - applied.begin()) + 1;
  } else {
    const int64_t steps = target.steps.value_or(1);
    if (steps < 1) return InvalidArgument("steps must be at least 1", {std::string("steps")});
    if (static_cast<uint64_t>(steps) > applied.size()) {
      return InvalidArgument("steps is " + std::to_string(steps) + " but " +
                                 std::to_string(applied.size()) + " migration(s) are applied",
                             {std::string("steps")});
    }
    keep = applied.size() - static_cast<std::size_t>(steps);
  }
  std::vector<std::string> out;
  for (std::size_t i = applied.size(); i > keep; --i) out.push_back(applied[i - 1].id);
  return out;
}

void appendReason(std::string& msg, const std::string& reason) {
  if (!msg.empty()) msg.append("; ");
  msg.append(reason);
}

enum class Outcome { kRolledBack, kAlreadyRolledBack };

Result<Outcome> rollBackOne(const Context& ctx, connector::Connector& conn, const std::string& id,
                            const std::string& down) {
  auto began = conn.BeginTx(ctx, connector::TxOptions{});
  if (!began) {
    return std::move(began).error().wrap("failed to begin transaction for rolling back migration " +
                                         quoted(id));
  }
  std::unique_ptr<connector::Tx> tx = std::move(began).value();
  if (auto locked = lockHistoryTx(ctx, *tx); !locked) {
    return std::move(locked).error().wrap("failed to lock migration history for " + quoted(id));
  }
  KS_ASSIGN_OR_RETURN(const std::string newest, newestRecordedTx(ctx, *tx));
  if (newest != id) {
    auto recorded = isRecordedTx(ctx, *tx, id);
    if (!recorded) return std::move(recorded).error().wrap("failed to check migration " + quoted(id));
    (void)tx->Rollback();
    if (!*recorded) return Outcome::kAlreadyRolledBack;
    return Error("refusing to roll back migration " + quoted(id) + ": migration " + quoted(newest) +
                 " was applied after it meanwhile");
  }
  // A blank down script undoes nothing; the server is not asked to run it.
  if (auto ran = isBlank(down) ? Ok() : executeScriptTx(ctx, *tx, down); !ran) {
    (void)tx->Rollback();
    return std::move(ran).error().wrap("failed to roll back migration " + quoted(id));
  }
  if (auto forgot = forgetMigrationTx(ctx, *tx, id); !forgot) {
    (void)tx->Rollback();
    return std::move(forgot).error().wrap("failed to remove the history row of migration " +
                                          quoted(id));
  }
  if (auto committed = tx->Commit(); !committed) {
    return std::move(committed).error().wrap("failed to commit the rollback of migration " +
                                             quoted(id));
  }
  return Outcome::kRolledBack;
}

}  // namespace

Result<DownResult> MigrationEngine::Down(const Context& ctx, std::string_view migrationsDir,
                                         const DownTarget& target) {
  KS_TRY_WRAP(EnsureMigrationsTable(ctx), "failed to ensure migrations table");
  KS_ASSIGN_OR_RETURN(MigrationStates states, InspectMigrations(ctx, migrationsDir));
  DownResult result;
  if (states.applied.empty() && !target.steps && target.to.empty()) {
    result.message = "No applied migrations to roll back";
    return result;
  }
  KS_ASSIGN_OR_RETURN(const std::vector<std::string> ids, selectTargets(states.applied, target));

  std::string refusal;
  for (const std::string& reason : AppliedMismatches(states, migrationsDir)) {
    appendReason(refusal, reason);
  }
  std::vector<std::string> downs;
  for (const std::string& id : ids) {
    if (std::find(states.missing.begin(), states.missing.end(), id) != states.missing.end()) continue;
    auto down = readDownScript(joinPath(migrationsDir, id));
    if (!down) return std::move(down).error().wrap("failed to read the down script of " + quoted(id));
    if (!*down) {
      appendReason(refusal, "migration " + quoted(id) + " has no " + std::string(kDownFileName));
      continue;
    }
    KS_ASSIGN_OR_RETURN(const std::string recorded, recordedDownChecksum(ctx, connector_, id));
    if (!recorded.empty() && recorded != migrationChecksum(**down)) {
      appendReason(refusal, "the " + std::string(kDownFileName) + " of migration " + quoted(id) +
                                " was modified after the migration was applied: its checksum no "
                                "longer matches");
    }
    downs.push_back(std::move(**down));
  }
  const bool newestMissing =
      !ids.empty() &&
      std::find(states.missing.begin(), states.missing.end(), ids.front()) != states.missing.end();
  if (!ids.empty() && !newestMissing) {
    // The database must be what the newest migration left.
    KS_ASSIGN_OR_RETURN(std::optional<schema::Schema> snapshot,
                        loadPreviousSchemaSnapshot({joinPath(migrationsDir, ids.front())}));
    if (snapshot) {
      KS_ASSIGN_OR_RETURN(std::vector<std::string> drift, SchemaDrift(ctx, connector_, *snapshot));
      if (!drift.empty()) {
        std::string lines;
        for (const std::string& l : drift) appendReason(lines, l);
        appendReason(refusal, "the database has drifted from the schema snapshot of migration " +
                                  quoted(ids.front()) + ": " + lines);
      }
    }
  }
  if (!refusal.empty()) return Error("refusing to roll back, nothing was run: " + refusal);

  for (std::size_t i = 0; i < ids.size(); ++i) {
    KS_ASSIGN_OR_RETURN(Outcome outcome, rollBackOne(ctx, connector_, ids[i], downs[i]));
    if (outcome == Outcome::kRolledBack) result.rolledBack.push_back(ids[i]);
  }
  result.count = static_cast<int64_t>(result.rolledBack.size());
  if (ids.empty()) {
    result.message = "No migrations were applied after " + quoted(target.to);
  } else if (result.count > 0) {
    result.message = "Rolled back " + std::to_string(result.count) + " migration(s) successfully";
  } else {
    result.message = "Nothing was rolled back: the migrations were rolled back by another call";
  }
  return result;
}

}  // namespace kestrum::migration
