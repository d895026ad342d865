// The down scripts of migrations as the history knows them: their
// checksums, recorded when a migration is applied, and the removal of a
// rolled-back migration's records.
#include <boost/json.hpp>

#include "common/file.h"
#include "migration/engine.h"
#include "migration/file_io.h"
#include "migration/history_tx.h"

namespace kestrum::migration {

namespace {
// Recording an id again replaces its checksum instead of failing on the existing row.
constexpr std::string_view kRecordDownSQL =
    "INSERT INTO \"_kestrum_migration_downs\" (\"id\", \"checksum\") VALUES ($1, $2) "
    "ON CONFLICT (\"id\") DO UPDATE SET \"checksum\" = EXCLUDED.\"checksum\"";
constexpr std::string_view kForgetDownSQL =
    "DELETE FROM \"_kestrum_migration_downs\" WHERE \"id\" = $1";
constexpr std::string_view kDownChecksumSQL =
    "SELECT \"checksum\" FROM \"_kestrum_migration_downs\" WHERE \"id\" = $1";
// applied_at has millisecond precision, so two migrations can share a time; the greater id then
// counts as the newer.
constexpr std::string_view kNewestSQL =
    "SELECT \"id\" FROM \"_kestrum_migrations\" ORDER BY \"applied_at\" DESC, \"id\" DESC LIMIT 1";
constexpr std::string_view kForgetSQL = "DELETE FROM \"_kestrum_migrations\" WHERE \"id\" = $1";

connector::Args idArgs(std::string_view id) {
  connector::Args args;
  args.emplace_back(boost::json::string(id));
  return args;
}

// The text column `key` of the first row, or "" when there is no row.
std::string firstText(const connector::QueryResult& res, std::string_view key) {
  // A missing column, a NULL or a value that is not text gives "" as well, so callers cannot tell
  // these from an absent row.
  const auto* row = res.rows.empty() ? nullptr : res.rows.front().if_object();
  const auto* v = row ? row->if_contains(key) : nullptr;
  const auto* s = v ? v->if_string() : nullptr;
  return s ? std::string(*s) : std::string();
}

// Deleting a row that does not exist is no error, so this also serves migrations that never had a
// down script recorded.
Status forgetDown(const Context& ctx, connector::Statements& tx, std::string_view id) {
  auto res = tx.Execute(ctx, kForgetDownSQL, idArgs(id));
  if (!res) return std::move(res).error();
  return Ok();
}
}  // namespace

// An absent file gives nullopt, while an empty file gives an empty string; recordDownScriptTx
// depends on the difference.
Result<std::optional<std::string>> readDownScript(std::string_view migrationDir) {
  const std::string path = joinPath(migrationDir, kDownFileName);
  if (!pathExists(path)) return std::optional<std::string>();
  auto text = ReadFileText(path);
  if (!text) return std::move(text).error();
  return std::optional<std::string>(std::move(text).value());
}

Status recordDownScriptTx(const Context& ctx, connector::Statements& tx, std::string_view id,
                          std::string_view migrationDir) {
  auto down = readDownScript(migrationDir);
  if (!down) {
    return std::move(down).error().wrap("failed to read the down script of migration '" +
                                        std::string(id) + "'");
  }
  // Without a down script, a row left from an earlier recording of the same id is removed, so that
  // no outdated checksum stays behind. An empty script is still a script and gets its checksum
  // recorded below.
  if (!*down) return forgetDown(ctx, tx, id);
  connector::Args args = idArgs(id);
  args.emplace_back(boost::json::string(migrationChecksum(**down)));
  auto res = tx.Execute(ctx, kRecordDownSQL, args);
  if (!res) {
    return std::move(res).error().wrap("failed to record the down script of migration '" +
                                       std::string(id) + "'");
  }
  return Ok();
}

// Gives "" when no down script was recorded for `id`; only a failed query is an error.
Result<std::string> recordedDownChecksum(const Context& ctx, connector::Connector& conn,
                                         std::string_view id) {
  KS_ASSIGN_OR_RETURN(connector::QueryResult res, conn.Query(ctx, kDownChecksumSQL, idArgs(id)));
  return firstText(res, "checksum");
}

// Reads through `tx`, so rows that the same transaction has already added or deleted are taken
// into account. An empty history gives "".
Result<std::string> newestRecordedTx(const Context& ctx, connector::Statements& tx) {
  KS_ASSIGN_OR_RETURN(connector::QueryResult res, tx.Query(ctx, kNewestSQL, {}));
  return firstText(res, "id");
}

// Removes the history row and then the down script's checksum. Both go through `tx`, so within a
// transaction they vanish together or not at all. An id without rows is no error.
Status forgetMigrationTx(const Context& ctx, connector::Statements& tx, std::string_view id) {
  auto res = tx.Execute(ctx, kForgetSQL, idArgs(id));
  if (!res) return std::move(res).error();
  return forgetDown(ctx, tx, id);
}

}  // namespace kestrum::migration
