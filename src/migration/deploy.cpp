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
//
// Files outside a transaction. A file whose first line is
// "-- kestrum:no-transaction" (for CREATE INDEX CONCURRENTLY and the like)
// runs statement by statement in autocommit, on a session of its own
// (Connector::OpenSession: a direct connection, since a transaction-mode
// pooler would scatter the session's statements and its lock), under the
// same history lock taken at session level. The history row is inserted
// after the last statement. A failing statement leaves those before it
// applied: the migration is then recorded as failed (failure_record.h)
// and every deploy refuses until migrate.markApplied or
// migrate.markRolledBack resolves it. A process that dies mid-way records
// nothing: the migration stays pending and runs from its first statement
// again, so such files are best written to be repeatable (IF NOT EXISTS).

#include "common/file.h"
#include "migration/engine.h"
#include "migration/file_io.h"
#include "migration/history_tx.h"
#include "migration/text_util.h"
#include "migration/transaction_control.h"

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

// The first line of a file that runs outside a transaction.
constexpr std::string_view kNoTransactionDirective = "-- kestrum:no-transaction";

// Whether the file's first line is the directive (trailing white space
// and a CR allowed).
bool runsOutsideTransaction(std::string_view sql) {
  std::string_view first = sql.substr(0, sql.find('\n'));
  while (!first.empty() && (first.back() == '\r' || first.back() == ' ' || first.back() == '\t')) {
    first.remove_suffix(1);
  }
  return first == kNoTransactionDirective;
}

// The refusal while migrations that failed outside a transaction wait for
// a person to say what the database holds.
Error failedRefusal(const std::vector<FailedMigration>& failed,
                    const std::vector<std::string>& invalid) {
  std::string msg = "refusing to deploy: ";
  for (std::size_t i = 0; i < failed.size(); ++i) {
    const FailedMigration& f = failed[i];
    if (i > 0) msg.append("; ");
    msg.append(quotedID("migration", f.id))
        .append(" failed at statement ")
        .append(std::to_string(f.statement))
        .append(" of ")
        .append(std::to_string(f.statements))
        .append(" (")
        .append(f.error)
        .append("); ")
        .append(failureResolution(f, invalid));
  }
  return Error(std::move(msg));
}

// What a file run outside a transaction must not hold, checked before
// anything runs: a NUL byte (see executeScriptTx) or a statement that
// begins or ends a transaction (an open transaction would take in the
// statements after it, the history row included).
Status checkOutsideTransactionScript(const std::string& id, std::string_view sql) {
  const std::string prefix = quotedID("failed to apply migration", id);
  if (sql.find('\0') != std::string_view::npos) {
    return Error(prefix + ": the script holds a NUL byte, which cannot be sent to the server");
  }
  if (auto found = findTransactionControl(sql)) {
    return Error(prefix + ": the script holds " + found->statement + " at line " +
                 std::to_string(found->line) + "; a file marked " +
                 std::string(kNoTransactionDirective) +
                 " runs each statement on its own, so it must not begin, commit or roll back "
                 "transactions");
  }
  return Ok();
}

// Applies one migration marked to run outside a transaction, on a session
// of its own (see the top of this file). `sql` passed the NUL and
// transaction-control checks.
Result<Outcome> applyOutsideTransaction(const Context& ctx, connector::Connector& conn,
                                        const std::string& id, const std::string& dir,
                                        const std::string& sql) {
  auto opened = conn.OpenSession(ctx);
  if (!opened) {
    return std::move(opened).error().wrap(quotedID("failed to open a session for migration", id));
  }
  std::unique_ptr<connector::Session> session = std::move(opened).value();
  auto locked = lockHistorySession(ctx, *session);
  if (!locked) {
    return std::move(locked).error().wrap(quotedID("failed to lock migration history for", id));
  }
  const int64_t backend = *locked;
  auto sameBackend = [&]() -> Status {
    if (auto same = checkSessionBackend(ctx, *session, backend); !same) {
      return std::move(same).error().wrap(quotedID("failed to apply migration", id));
    }
    return Ok();
  };
  KS_TRY(sameBackend());
  auto recorded = isRecordedTx(ctx, *session, id);
  if (!recorded) return std::move(recorded).error().wrap(quotedID("failed to check migration", id));
  if (*recorded) return Outcome::kAlreadyRecorded;
  // Another deploy may have failed on it while this one waited.
  KS_ASSIGN_OR_RETURN(std::vector<FailedMigration> failures, loadFailures(ctx, *session));
  for (const FailedMigration& f : failures) {
    if (f.id != id) continue;
    KS_ASSIGN_OR_RETURN(std::vector<std::string> invalid, invalidIndexes(ctx, *session));
    return failedRefusal({f}, invalid);
  }

  const std::vector<ScriptStatement> statements = splitStatements(sql);
  for (std::size_t i = 0; i < statements.size(); ++i) {
    // Each statement's effects are checked to have come from the session
    // holding the lock: a move between server connections stops the file.
    if (i > 0) KS_TRY(sameBackend());
    auto ran = session->ExecuteRaw(ctx, statements[i].text, {});
    if (ran) continue;
    FailedMigration failure{id, {}, migrationChecksum(sql), static_cast<int64_t>(i + 1),
                            static_cast<int64_t>(statements.size()), ran.error().message()};
    std::string msg = quotedID("failed to apply migration", id) + ": statement " +
                      std::to_string(i + 1) + " of " + std::to_string(statements.size()) +
                      " (line " + std::to_string(statements[i].line) +
                      ") failed: " + ran.error().message() +
                      "; the file runs outside a transaction, so ";
    if (auto rec = recordFailure(ctx, *session, failure); !rec) {
      // The session itself may be gone; the migration then stays pending.
      return Error(msg + "what ran before it stays applied, and its failure could not be "
                         "recorded: " + rec.error().message(),
                   ran.error().kind(), ran.error().sqlstate());
    }
    auto invalid = invalidIndexes(ctx, *session);
    msg.append("it is recorded as failed; ")
        .append(failureResolution(failure, invalid ? *invalid : std::vector<std::string>{}));
    return Error(std::move(msg), ran.error().kind(), ran.error().sqlstate());
  }
  KS_TRY(sameBackend());
  KS_TRY(recordMigrationTx(ctx, *session, id, extractMigrationName(id), sql));
  KS_TRY(recordDownScriptTx(ctx, *session, id, dir));
  // Ending the session would release the lock as well.
  (void)unlockHistorySession(ctx, *session);
  return Outcome::kApplied;
}

// The refusal for migrations that no longer match the history table, or
// Ok when every applied one is present and unchanged.
Status verifyApplied(const MigrationStates& states, std::string_view migrationsDir) {
  std::string msg;
  for (const std::string& reason : AppliedMismatches(states, migrationsDir)) {
    if (!msg.empty()) msg.append("; ");
    msg.append(reason);
  }
  if (msg.empty()) return Ok();
  return Error("refusing to deploy: " + msg);
}

}  // namespace

Result<DeployResult> MigrationEngine::Deploy(const Context& ctx, std::string_view migrationsDir) {
  KS_TRY_WRAP(EnsureMigrationsTable(ctx), "failed to ensure migrations table");

  KS_ASSIGN_OR_RETURN(const MigrationStates states, InspectMigrations(ctx, migrationsDir));
  KS_TRY(verifyApplied(states, migrationsDir));
  if (!states.failed.empty()) return failedRefusal(states.failed, states.invalidIndexes);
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

    Outcome outcome = Outcome::kAlreadyRecorded;
    if (runsOutsideTransaction(*sql)) {
      KS_TRY(checkOutsideTransactionScript(id, *sql));
      KS_ASSIGN_OR_RETURN(outcome, applyOutsideTransaction(ctx, connector_, id, dir, *sql));
    } else {
      KS_ASSIGN_OR_RETURN(outcome, applyOne(ctx, connector_, id, dir, *sql));
    }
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
