// The history table: one row per applied migration, inserted by the
// transaction that applied it and never changed afterwards; removed by the
// transaction that rolls it back (rollback.cpp).
//
// The "checksum" column came after the table: EnsureMigrationsTable adds it
// to a table made without it, whose older rows keep a NULL checksum.
#include <boost/json.hpp>

#include "common/sha256.h"
#include "migration/engine.h"
#include "migration/history_tx.h"

namespace kestrum::migration {

namespace {
constexpr std::string_view kAppliedMigrationsSQL =
    "SELECT \"id\", to_char(\"applied_at\", 'YYYY-MM-DD\"T\"HH24:MI:SS.MS') AS \"applied_at\", "
    "COALESCE(\"checksum\", '') AS \"checksum\" FROM \"_kestrum_migrations\" "
    "ORDER BY \"applied_at\" ASC";
constexpr std::string_view kRecordMigrationSQL =
    "INSERT INTO \"_kestrum_migrations\" (\"id\", \"name\", \"sql_content\", \"checksum\") "
    "VALUES ($1, $2, $3, $4)";
// Whether the history table lacks the checksum column. Asked first so that
// the usual call takes no lock: ALTER TABLE locks the table exclusively
// even when the column exists.
constexpr std::string_view kChecksumMissingSQL =
    "SELECT 1 AS \"missing\" WHERE NOT EXISTS (SELECT 1 FROM pg_attribute WHERE \"attrelid\" = "
    "'\"_kestrum_migrations\"'::regclass AND \"attname\" = 'checksum' AND NOT \"attisdropped\")";
constexpr std::string_view kAddChecksumSQL =
    "ALTER TABLE \"_kestrum_migrations\" ADD COLUMN IF NOT EXISTS \"checksum\" TEXT";
constexpr std::string_view kSQLStateUniqueViolation = "23505";
constexpr std::string_view kSQLStateDuplicateTable = "42P07";
constexpr std::string_view kSQLStateDuplicateObject = "42710";

bool lostCreateRace(const Error& e) {
  const auto state = e.sqlstate();
  return state == kSQLStateUniqueViolation || state == kSQLStateDuplicateTable ||
         state == kSQLStateDuplicateObject;
}

// Two sessions creating a missing table at the same moment can both pass
// IF NOT EXISTS; the loser gets a duplicate error (on the table, its row
// type or a catalog index) although the table now exists. The error is
// raised only once the winner has committed, so a retry settles it.
Status createIfAbsent(const Context& ctx, connector::Connector& conn, std::string_view sql) {
  auto res = conn.Execute(ctx, sql, {});
  for (int attempt = 0; attempt < 3 && !res && lostCreateRace(res.error()); ++attempt) {
    res = conn.Execute(ctx, sql, {});
  }
  if (!res) return std::move(res).error();
  return Ok();
}
}  // namespace

Status MigrationEngine::EnsureMigrationsTable(const Context& ctx) {
  KS_TRY(createIfAbsent(ctx, connector_, kCreateMigrationsTableSQL));
  KS_TRY(createIfAbsent(ctx, connector_, kCreateDownScriptsTableSQL));
  auto missing = connector_.Query(ctx, kChecksumMissingSQL, {});
  if (!missing) return std::move(missing).error();
  if (missing->rows.empty()) return Ok();
  // Concurrent callers queue on the table's lock; IF NOT EXISTS makes the
  // later ones pass.
  auto added = connector_.Execute(ctx, kAddChecksumSQL, {});
  if (!added) return std::move(added).error();
  return Ok();
}

Result<std::vector<std::string>> MigrationEngine::GetAppliedMigrations(const Context& ctx) {
  KS_ASSIGN_OR_RETURN(std::vector<AppliedMigration> records, GetAppliedRecords(ctx));
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (auto& r : records) ids.push_back(std::move(r.id));
  return ids;
}

Result<std::vector<AppliedMigration>> MigrationEngine::GetAppliedRecords(const Context& ctx) {
  auto res = connector_.Query(ctx, kAppliedMigrationsSQL, {});
  if (!res) {
    // The connector converts the whole result set inside Query, so a row
    // that cannot be read surfaces here as a scan error.
    if (res.error().kind() == ErrorKind::kScan) {
      return std::move(res).error().wrap("failed to scan migration row");
    }
    return std::move(res).error().wrap("failed to query applied migrations");
  }
  std::vector<AppliedMigration> records;
  records.reserve(res->rows.size());
  for (const auto& row : res->rows) {
    const auto* obj = row.if_object();
    auto text = [obj](std::string_view key) -> const boost::json::string* {
      const auto* v = obj ? obj->if_contains(key) : nullptr;
      return v ? v->if_string() : nullptr;
    };
    const auto* id = text("id");
    const auto* appliedAt = text("applied_at");
    const auto* checksum = text("checksum");
    if (!id) {
      return Error("failed to scan migration row: the migration id is not text", ErrorKind::kScan);
    }
    if (!appliedAt || !checksum) {
      return Error("failed to scan migration row: the time or checksum is not text",
                   ErrorKind::kScan);
    }
    records.push_back({std::string(*id), std::string(*appliedAt), std::string(*checksum)});
  }
  return records;
}

std::string migrationChecksum(std::string_view script) {
  std::string normalised;
  normalised.reserve(script.size());
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\r' && i + 1 < script.size() && script[i + 1] == '\n') continue;
    normalised.push_back(script[i]);
  }
  return Sha256Hex(normalised);
}

Status recordMigrationTx(const Context& ctx, connector::Statements& tx, std::string_view id,
                         std::string_view name, std::string_view sqlContent) {
  connector::Args args;
  args.reserve(4);
  args.emplace_back(boost::json::string(id));
  args.emplace_back(boost::json::string(name));
  args.emplace_back(boost::json::string(sqlContent));
  args.emplace_back(boost::json::string(migrationChecksum(sqlContent)));
  auto res = tx.Execute(ctx, kRecordMigrationSQL, args);
  if (!res) {
    std::string prefix = "failed to record migration '";
    prefix.append(id).append("'");
    return std::move(res).error().wrap(prefix);
  }
  return Ok();
}

}  // namespace kestrum::migration
