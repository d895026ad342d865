#include "migration/history_tx.h"

#include <boost/json.hpp>

namespace kestrum::migration {

namespace {
// High half of the advisory lock key ("kest"), low half the history
// table's oid.
constexpr std::string_view kLockHistorySQL =
    "SELECT pg_advisory_xact_lock((x'6b657374'::bigint << 32) | "
    "'\"_kestrum_migrations\"'::regclass::oid::bigint)";
constexpr std::string_view kIsRecordedSQL =
    "SELECT 1 AS \"found\" FROM \"_kestrum_migrations\" WHERE \"id\" = $1";
}  // namespace

Status lockHistoryTx(const Context& ctx, connector::Tx& tx) {
  auto res = tx.Query(ctx, kLockHistorySQL, {});
  if (!res) return std::move(res).error();
  return Ok();
}

Result<bool> isRecordedTx(const Context& ctx, connector::Tx& tx, std::string_view id) {
  connector::Args args;
  args.emplace_back(boost::json::string(id));
  auto res = tx.Query(ctx, kIsRecordedSQL, args);
  if (!res) return std::move(res).error();
  return !res->rows.empty();
}

Status executeScriptTx(const Context& ctx, connector::Tx& tx, std::string_view script) {
  if (script.find('\0') != std::string_view::npos) {
    return Error("the script holds a NUL byte, which cannot be sent to the server");
  }
  auto res = tx.ExecuteRaw(ctx, script, {});
  if (!res) return std::move(res).error();
  return Ok();
}

}  // namespace kestrum::migration
