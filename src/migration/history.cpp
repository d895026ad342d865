// The history table: one row per applied migration, inserted by the
// transaction that applied it and never changed afterwards.
#include <boost/json.hpp>

#include "migration/engine.h"

namespace kestrum::migration {

namespace {
constexpr std::string_view kAppliedMigrationsSQL =
    "SELECT \"id\" FROM \"_kestrum_migrations\" ORDER BY \"applied_at\" ASC";
constexpr std::string_view kRecordMigrationSQL =
    "INSERT INTO \"_kestrum_migrations\" (\"id\", \"name\", \"sql_content\") VALUES ($1, $2, $3)";
constexpr std::string_view kSQLStateUniqueViolation = "23505";
constexpr std::string_view kSQLStateDuplicateTable = "42P07";
constexpr std::string_view kSQLStateDuplicateObject = "42710";

bool lostCreateRace(const Error& e) {
  const auto state = e.sqlstate();
  return state == kSQLStateUniqueViolation || state == kSQLStateDuplicateTable ||
         state == kSQLStateDuplicateObject;
}
}  // namespace

Status Engine::EnsureMigrationsTable(const Context& ctx) {
  auto res = connector_.Execute(ctx, kCreateMigrationsTableSQL, {});
  // Two sessions creating the missing table at the same moment can both
  // pass IF NOT EXISTS; the loser gets a duplicate error (on the table, its
  // row type or a catalog index) although the table now exists. The error
  // is raised only once the winner has committed, so a retry settles it.
  for (int attempt = 0; attempt < 3 && !res && lostCreateRace(res.error()); ++attempt) {
    res = connector_.Execute(ctx, kCreateMigrationsTableSQL, {});
  }
  if (!res) return std::move(res).error();
  return Ok();
}

Result<std::vector<std::string>> Engine::GetAppliedMigrations(const Context& ctx) {
  auto res = connector_.Query(ctx, kAppliedMigrationsSQL, {});
  if (!res) {
    // The connector converts the whole result set inside Query, so a row
    // that cannot be read surfaces here as a scan error.
    if (res.error().kind() == ErrorKind::kScan) {
      return std::move(res).error().wrap("failed to scan migration row");
    }
    return std::move(res).error().wrap("failed to query applied migrations");
  }
  std::vector<std::string> ids;
  ids.reserve(res->rows.size());
  for (const auto& row : res->rows) {
    const auto* obj = row.if_object();
    const auto* id = obj ? obj->if_contains("id") : nullptr;
    const auto* text = id ? id->if_string() : nullptr;
    if (!text) {
      return Error("failed to scan migration row: the migration id is not text", ErrorKind::kScan);
    }
    ids.emplace_back(text->data(), text->size());
  }
  return ids;
}

Status recordMigrationTx(const Context& ctx, connector::Tx& tx, std::string_view id,
                         std::string_view name, std::string_view sqlContent) {
  connector::Args args;
  args.reserve(3);
  args.emplace_back(boost::json::string(id));
  args.emplace_back(boost::json::string(name));
  args.emplace_back(boost::json::string(sqlContent));
  auto res = tx.Execute(ctx, kRecordMigrationSQL, args);
  if (!res) {
    std::string prefix = "failed to record migration '";
    prefix.append(id).append("'");
    return std::move(res).error().wrap(prefix);
  }
  return Ok();
}

}  // namespace kestrum::migration
