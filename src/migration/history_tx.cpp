/*
 * Serialises migration runs with a PostgreSQL advisory lock and runs a script in the caller's
 * transaction, checking that the transaction outlives it. Both lock forms go through pollLock and
 * differ in their SQL; the session form also yields a server process id, which the caller hands to
 * checkSessionBackend before relying on the session and which stays valid until
 * unlockHistorySession. The lock SQL casts the history table's name to regclass, so that table
 * must exist before a lock is requested.
 */
#include "migration/history_tx.h"

#include <boost/json.hpp>

#include "migration/transaction_control.h"

namespace kestrum::migration {

namespace {
// High half of the advisory lock key ("kest"), low half the history
// table's oid.
constexpr std::string_view kTryLockHistoryTxSQL =
    "SELECT pg_try_advisory_xact_lock((x'6b657374'::bigint << 32) | "
    "'\"_kestrum_migrations\"'::regclass::oid::bigint) "
    "AS \"locked\"";
// The key must be written the same way in all three lock statements, or holders would not exclude
// each other and the unlock would miss. With a table oid of 16400 (hex 4010) it is hex
// 6b65737400004010. The pid is read in the same statement as the lock, so it names the process
// that took it.
constexpr std::string_view kTryLockHistorySessionSQL =
    "SELECT pg_try_advisory_lock((x'6b657374'::bigint << 32) | "
    "'\"_kestrum_migrations\"'::regclass::oid::bigint) "
    "AS \"locked\", pg_backend_pid() AS \"pid\"";
constexpr std::string_view kBackendPidSQL = "SELECT pg_backend_pid() AS \"pid\"";
constexpr std::string_view kUnlockHistorySessionSQL =
    "SELECT pg_advisory_unlock((x'6b657374'::bigint << 32) | "
    "'\"_kestrum_migrations\"'::regclass::oid::bigint) "
    "AS \"unlocked\"";
constexpr std::string_view kIsRecordedSQL =
    "SELECT 1 AS \"found\" FROM \"_kestrum_migrations\" WHERE \"id\" = $1";
// txid_current returns a 64-bit value that includes an epoch, so ids do not repeat when the 32-bit
// counter wraps.
constexpr std::string_view kCurrentTxIdSQL = "SELECT txid_current() AS \"txid\"";

// The id of the transaction `tx` is in, assigned now when it had none; a
// statement run after `tx` was ended by a script is in another
// transaction, with another id.
Result<int64_t> currentTxIdTx(const Context& ctx, connector::Tx& tx) {
  auto res = tx.Query(ctx, kCurrentTxIdSQL, {});
  if (!res) return std::move(res).error();
  const auto* row = res->rows.empty() ? nullptr : res->rows.front().if_object();
  const auto* id = row ? row->if_contains("txid") : nullptr;
  const auto* value = id ? id->if_int64() : nullptr;
  if (value == nullptr) return Error("the transaction id could not be read", ErrorKind::kScan);
  return *value;
}

// 0 means "no pid"; the transaction form's query selects none, so it gets 0.
int64_t pidOf(const boost::json::object* row) {
  const auto* pid = row ? row->if_contains("pid") : nullptr;
  return pid != nullptr && pid->is_int64() ? pid->get_int64() : 0;
}

// Tries `trySQL` until it answers true, sleeping kHistoryLockPoll between
// tries; a cancelled `ctx` ends the wait. The "pid" of the answer that
// took the lock, 0 when it has none.
Result<int64_t> pollLock(const Context& ctx, connector::Statements& st, std::string_view trySQL) {
  for (;;) {
    auto res = st.Query(ctx, trySQL, {});
    if (!res) return std::move(res).error();
    const auto* row = res->rows.empty() ? nullptr : res->rows.front().if_object();
    const auto* locked = row ? row->if_contains("locked") : nullptr;
    // Only a boolean true counts as holding the lock; another answer leads to the next try.
    if (locked != nullptr && locked->is_bool() && locked->get_bool()) return pidOf(row);
    // The sleep follows the try, so a free lock is taken without delay. There is no limit on
    // tries: the loop ends with the lock, a query error or cancellation.
    if (ctx.WaitFor(kHistoryLockPoll)) return Context::CancelledError();
  }
}

}  // namespace

Status lockHistoryTx(const Context& ctx, connector::Tx& tx) {
  // The pid is dropped, since this lock belongs to the transaction and needs no later check.
  KS_TRY(pollLock(ctx, tx, kTryLockHistoryTxSQL));
  return Ok();
}

Result<int64_t> lockHistorySession(const Context& ctx, connector::Session& s) {
  return pollLock(ctx, s, kTryLockHistorySessionSQL);
}

// Pass the pid that lockHistorySession gave. The answer holds for the moment of the query only, as
// a pooler may route the next statement elsewhere.
Status checkSessionBackend(const Context& ctx, connector::Session& s, int64_t pid) {
  auto res = s.Query(ctx, kBackendPidSQL, {});
  if (!res) return std::move(res).error();
  if (pidOf(res->rows.empty() ? nullptr : res->rows.front().if_object()) == pid) return Ok();
  return Error(
      "the session's statements reached another server connection than the one holding the "
      "migration lock, as behind a connection pooler in transaction mode; give the engine a "
      "direct connection to the server in KESTRUM_DIRECT_URL");
}

Status unlockHistorySession(const Context& ctx, connector::Session& s) {
  auto res = s.Query(ctx, kUnlockHistorySessionSQL, {});
  if (!res) return std::move(res).error();
  return Ok();
}

// Ask once the history lock is held; before that, another runner could record the same id between
// this answer and the script.
Result<bool> isRecordedTx(const Context& ctx, connector::Statements& st, std::string_view id) {
  connector::Args args;
  args.emplace_back(boost::json::string(id));
  auto res = st.Query(ctx, kIsRecordedSQL, args);
  if (!res) return std::move(res).error();
  return !res->rows.empty();
}

Status executeScriptTx(const Context& ctx, connector::Tx& tx, std::string_view script) {
  if (script.find('\0') != std::string_view::npos) {
    return Error("the script holds a NUL byte, which cannot be sent to the server");
  }
  if (auto found = findTransactionControl(script)) {
    return Error("the script holds " + found->statement + " at line " +
                 std::to_string(found->line) +
                 "; the deploy runs each migration in a transaction of its own, so the file must "
                 "not begin, commit or roll back transactions (SAVEPOINT, RELEASE and ROLLBACK TO "
                 "are allowed)");
  }
  // Read before the script so that there is an id to compare with; this also assigns one to a
  // transaction that had none.
  KS_ASSIGN_OR_RETURN(const int64_t before, currentTxIdTx(ctx, tx));
  auto res = tx.ExecuteRaw(ctx, script, {});
  // Returns before the second id read, which would itself fail in a transaction the script's error
  // has aborted.
  if (!res) return std::move(res).error();
  KS_ASSIGN_OR_RETURN(const int64_t after, currentTxIdTx(ctx, tx));
  // If the id was 900 and the script committed by a route the scan missed, the second read runs in
  // a new transaction and gives a different id, such as 901.
  if (after != before) {
    return Error(
        "the script ended the transaction the deploy runs it in, so it was not recorded; "
        "statements it ran after that end may have been committed");
  }
  return Ok();
}

}  // namespace kestrum::migration
