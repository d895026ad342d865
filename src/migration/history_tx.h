// Operations on the history table and on migration scripts within the
// transaction that applies a migration.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/result.h"
#include "connector/connector.h"

namespace kestrum::migration {

// Takes the transaction-scoped advisory lock that serialises the
// application of migrations to one history table. The key is derived from
// the table's oid, so databases and schemas with their own history table do
// not wait for each other. Released by commit or rollback.
//
// The lock is polled (pg_try_advisory_xact_lock, then a short sleep)
// rather than waited for in one statement: a statement waiting on it
// would hold a snapshot, and a CREATE INDEX CONCURRENTLY run by the holder
// of the lock (a migration outside a transaction) waits for every older
// snapshot to go, which would never happen. Between polls, a READ
// COMMITTED transaction holds none.
Status lockHistoryTx(const Context& ctx, connector::Tx& tx);

// The same lock at session level, for a migration that runs outside a
// transaction: polled the same way, held until unlockHistorySession or
// until the session ends. Transaction- and session-level holders exclude
// each other. Gives the id of the server process that holds it.
Result<int64_t> lockHistorySession(const Context& ctx, connector::Session& s);

// Fails unless the session's statements still reach the server process
// `pid`: behind a transaction-mode pooler they may reach another one,
// which holds neither the lock nor the session's settings.
Status checkSessionBackend(const Context& ctx, connector::Session& s, int64_t pid);
Status unlockHistorySession(const Context& ctx, connector::Session& s);

// How long a waiter for the history lock sleeps between two tries.
inline constexpr std::chrono::milliseconds kHistoryLockPoll{50};

// Whether the history table holds a row for `id`, as seen by the next
// statement of `st` (under READ COMMITTED this includes every migration
// committed before the lock was granted).
Result<bool> isRecordedTx(const Context& ctx, connector::Statements& st, std::string_view id);

// Runs a whole migration script within `tx` as one batch, without
// parameters. Refused before anything is sent: a script holding a NUL byte
// (the server's simple-query message ends at the first NUL, so only a
// prefix would run) and one holding a statement that begins or ends a
// transaction (see transaction_control.h). After it ran, `tx` must still be
// the transaction it ran in: a script that ended it through a route the
// scan cannot see fails here, so that the caller neither records the
// migration nor commits; work committed by the script itself cannot be
// undone.
// The script is the client's own SQL (Tx::ExecuteRaw): session settings it
// makes end with the transaction.
Status executeScriptTx(const Context& ctx, connector::Tx& tx, std::string_view script);

// The table of the checksums of the down scripts of applied migrations,
// "_kestrum_migration_downs" (the history table keeps its columns): one
// row per applied migration that had a "down.sql" when it was applied,
// removed with its history row. Without a foreign key to the history
// table, so that table can still be dropped on its own; a row left over
// from a history row removed by other means is replaced when that
// migration is applied again.
inline constexpr std::string_view kCreateDownScriptsTableSQL =
    "CREATE TABLE IF NOT EXISTS \"_kestrum_migration_downs\" (\n"
    "  \"id\" TEXT PRIMARY KEY,\n"
    "  \"checksum\" TEXT NOT NULL\n"
    ")";

// The down script of the migration directory `migrationDir`; nullopt when
// it has none.
Result<std::optional<std::string>> readDownScript(std::string_view migrationDir);

// Records, within `tx`, the checksum of the down script of migration `id`
// in `migrationDir`, or that it has none.
Status recordDownScriptTx(const Context& ctx, connector::Statements& tx, std::string_view id,
                          std::string_view migrationDir);

// The recorded checksum of the down script of `id`; "" when none was
// recorded.
Result<std::string> recordedDownChecksum(const Context& ctx, connector::Connector& conn,
                                         std::string_view id);

// The id of the newest history row as `tx` sees it (latest applied_at,
// then the greatest id); "" when there is none.
Result<std::string> newestRecordedTx(const Context& ctx, connector::Statements& tx);

// Removes the history row of `id` (and its down checksum) within `tx`.
Status forgetMigrationTx(const Context& ctx, connector::Statements& tx, std::string_view id);

}  // namespace kestrum::migration
