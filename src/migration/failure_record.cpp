/*
 * Stores, lists and deletes failure rows through the Statements the caller passes in, and turns
 * such a row into advice for a person. loadFailures and removeFailure ask failuresTableExists
 * first, because their SQL would raise an error on a missing table; recordFailure creates the
 * table instead. failureResolution touches no database: it works from a FailedMigration and a list
 * of index names such as invalidIndexes returns. No state is kept between calls, and no function
 * here begins a transaction or takes the history lock.
 */
#include "migration/failure_record.h"

#include <boost/json.hpp>

namespace kestrum::migration {

namespace {

// to_regclass answers NULL for an unknown table where a ::regclass cast would raise an error,
// which inside a transaction would also abort it.
constexpr std::string_view kFailuresExistSQL =
    "SELECT to_regclass('\"_kestrum_migration_failures\"') IS NOT NULL AS \"exists\"";
constexpr std::string_view kCreateFailuresSQL =
    "CREATE TABLE IF NOT EXISTS \"_kestrum_migration_failures\" (\n"
    "  \"id\" TEXT PRIMARY KEY,\n"
    "  \"failed_at\" TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "  \"checksum\" TEXT NOT NULL,\n"
    "  \"statement\" INTEGER NOT NULL,\n"
    "  \"statements\" INTEGER NOT NULL,\n"
    "  \"error\" TEXT NOT NULL\n"
    ")";
// ORDER BY takes the output column "failed_at", so it sorts the formatted text; the fixed-width,
// year-first format keeps that in time order. The id settles ties within one millisecond.
constexpr std::string_view kLoadFailuresSQL =
    "SELECT \"id\", to_char(\"failed_at\", 'YYYY-MM-DD\"T\"HH24:MI:SS.MS') AS \"failed_at\", "
    "\"checksum\", \"statement\", \"statements\", \"error\" FROM \"_kestrum_migration_failures\" "
    "ORDER BY \"failed_at\", \"id\"";
// The column default for failed_at applies only to a fresh insert, so the conflict branch sets the
// time itself; a migration that fails again then moves to its new place in the list.
constexpr std::string_view kRecordFailureSQL =
    "INSERT INTO \"_kestrum_migration_failures\" (\"id\", \"checksum\", \"statement\", "
    "\"statements\", \"error\") VALUES ($1, $2, $3, $4, $5) ON CONFLICT (\"id\") DO UPDATE SET "
    "\"failed_at\" = CURRENT_TIMESTAMP, \"checksum\" = EXCLUDED.\"checksum\", \"statement\" = "
    "EXCLUDED.\"statement\", \"statements\" = EXCLUDED.\"statements\", \"error\" = "
    "EXCLUDED.\"error\"";
constexpr std::string_view kRemoveFailureSQL =
    "DELETE FROM \"_kestrum_migration_failures\" WHERE \"id\" = $1";
// The query is not tied to a migration: it lists each invalid index of the current schema,
// whatever left it so.
constexpr std::string_view kInvalidIndexesSQL =
    "SELECT c.relname AS \"name\" FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
    "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = current_schema() "
    "AND NOT i.indisvalid ORDER BY c.relname";

Result<bool> failuresTableExists(const Context& ctx, connector::Statements& st) {
  auto res = st.Query(ctx, kFailuresExistSQL, {});
  if (!res) return std::move(res).error();
  // A missing row or a value that is not a boolean counts as "no table"; only a failed query
  // becomes an error.
  const auto* row = res->rows.empty() ? nullptr : res->rows.front().if_object();
  const auto* v = row ? row->if_contains("exists") : nullptr;
  return v != nullptr && v->is_bool() && v->get_bool();
}

// Gives "" when the column is absent, null or not a string, so a caller cannot tell these from an
// empty text.
std::string text(const boost::json::object& row, std::string_view key) {
  const auto* v = row.if_contains(key);
  const auto* s = v ? v->if_string() : nullptr;
  return s ? std::string(*s) : std::string();
}

// Reads only values held as signed 64-bit integers; other kinds, and a missing column, give 0.
int64_t number(const boost::json::object& row, std::string_view key) {
  const auto* v = row.if_contains(key);
  const auto* n = v ? v->if_int64() : nullptr;
  return n ? *n : 0;
}

std::string quotedList(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes in before name i: for a, b and c, i = 1 adds a comma and i = 2, the last,
    // adds "and", giving "a", "b" and "c".
    if (i > 0) out.append(i + 1 == names.size() ? " and " : ", ");
    out.append("\"").append(names[i]).append("\"");
  }
  return out;
}

}  // namespace

Result<std::vector<FailedMigration>> loadFailures(const Context& ctx, connector::Statements& st) {
  KS_ASSIGN_OR_RETURN(const bool exists, failuresTableExists(ctx, st));
  std::vector<FailedMigration> out;
  if (!exists) return out;
  auto res = st.Query(ctx, kLoadFailuresSQL, {});
  if (!res) return std::move(res).error().wrap("failed to query failed migrations");
  for (const auto& r : res->rows) {
    const auto& row = r.as_object();
    // The fields are filled by position, so this order must follow the declaration of
    // FailedMigration; statement and statements have the same type, and swapping them would still
    // compile.
    out.push_back({text(row, "id"), text(row, "failed_at"), text(row, "checksum"),
                   number(row, "statement"), number(row, "statements"), text(row, "error")});
  }
  return out;
}

Status recordFailure(const Context& ctx, connector::Statements& st, const FailedMigration& f) {
  // There is no retry for a lost creation race as in createIfAbsent (history.cpp); the history
  // lock held by the caller keeps other recorders away.
  if (auto made = st.Execute(ctx, kCreateFailuresSQL, {}); !made) return std::move(made).error();
  connector::Args args;
  // The arguments follow $1 to $5. f.failedAt is not sent, since the server sets the time.
  args.emplace_back(boost::json::string(f.id));
  args.emplace_back(boost::json::string(f.checksum));
  args.emplace_back(f.statement);
  args.emplace_back(f.statements);
  args.emplace_back(boost::json::string(f.error));
  if (auto res = st.Execute(ctx, kRecordFailureSQL, args); !res) return std::move(res).error();
  return Ok();
}

Result<bool> removeFailure(const Context& ctx, connector::Statements& st, std::string_view id) {
  KS_ASSIGN_OR_RETURN(const bool exists, failuresTableExists(ctx, st));
  if (!exists) return false;
  connector::Args args;
  args.emplace_back(boost::json::string(id));
  auto res = st.Execute(ctx, kRemoveFailureSQL, args);
  if (!res) return std::move(res).error();
  // The id is the primary key, so at most one row goes; false covers both a missing table and a
  // missing row.
  return res->rowsAffected > 0;
}

Result<std::vector<std::string>> invalidIndexes(const Context& ctx, connector::Statements& st) {
  auto res = st.Query(ctx, kInvalidIndexesSQL, {});
  if (!res) return std::move(res).error();
  std::vector<std::string> out;
  for (const auto& r : res->rows) out.push_back(text(r.as_object(), "name"));
  return out;
}

std::string failureResolution(const FailedMigration& f, const std::vector<std::string>& invalid) {
  std::string left;
  if (!invalid.empty()) {
    left = (invalid.size() == 1 ? "the invalid index " : "the invalid indexes ") +
           quotedList(invalid) + (invalid.size() == 1 ? " was" : " were") +
           " left behind (drop " + (invalid.size() == 1 ? "it" : "them") +
           " with DROP INDEX CONCURRENTLY)";
  }
  const std::string rerun = "run migrate.markRolledBack so that migrate.deploy runs it again";
  // Statements before the failed one are taken as applied, so a failure at statement 1 leaves
  // none; a record whose number read as 0 lands here too.
  if (f.statement <= 1) {
    return "none of its statements stayed applied" + (left.empty() ? "" : ", but " + left) +
           ": fix the cause, then " + rerun;
  }
  // A failure at statement 2 of 5 reads "statement 1 of 5 stayed applied"; at statement 4 of 6 it
  // reads "statements 1 to 3 of 6 stayed applied".
  const std::string before =
      f.statement == 2 ? std::string("statement 1")
                       : "statements 1 to " + std::to_string(f.statement - 1);
  return before + " of " + std::to_string(f.statements) + " stayed applied" +
         (left.empty() ? "" : " and " + left) +
         ": either finish the rest by hand and run migrate.markApplied, or undo " +
         (f.statement == 2 ? "it" : "them") + " and " + rerun;
}

}  // namespace kestrum::migration
