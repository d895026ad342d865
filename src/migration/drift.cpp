/*
 * Finds structural differences by running one catalog query twice: in a scratch schema where the
 * expected tables were just built, and on the connection's own schema. Each result becomes a map
 * from a line naming a thing to its table and a text describing it. SchemaDrift joins the two maps
 * by that line and compares the texts, so both sides must come from the same query.
 */
#include "migration/drift.h"

#include <map>
#include <utility>

#include "migration/migration_sql.h"

namespace kestrum::migration {

namespace {

// One row per table, column, constraint and index (other than those that
// back a constraint) of the current schema: the table ("t"), what the
// line names ("k") and how it is ("v"; an index by its access method and
// key expressions, which do not name the schema).
constexpr std::string_view kCatalogSQL = R"sql(
WITH rel AS (
  SELECT c.oid, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
  WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p')
    AND c.relname NOT IN ('_kestrum_migrations', '_kestrum_migration_failures',
                          '_kestrum_migration_downs'))
SELECT rel.relname AS t, 'table "' || rel.relname || '"' AS k, '' AS v FROM rel
UNION ALL
SELECT rel.relname, 'column "' || rel.relname || '"."' || a.attname || '"',
       format_type(a.atttypid, a.atttypmod) || CASE WHEN a.attnotnull THEN ' NOT NULL' ELSE ' NULL' END
         || COALESCE(' DEFAULT ' || pg_get_expr(d.adbin, d.adrelid), '')
FROM rel JOIN pg_attribute a ON a.attrelid = rel.oid AND a.attnum > 0 AND NOT a.attisdropped
LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
UNION ALL
SELECT rel.relname, 'constraint "' || con.conname || '" on "' || rel.relname || '"',
       pg_get_constraintdef(con.oid)
FROM rel JOIN pg_constraint con ON con.conrelid = rel.oid
UNION ALL
SELECT rel.relname, 'index "' || ic.relname || '" on "' || rel.relname || '"',
       am.amname || ' (' || (SELECT string_agg(pg_get_indexdef(i.indexrelid, k, true), ', ' ORDER BY k)
                            FROM generate_series(1, i.indnkeyatts) AS k) || ')'
FROM rel JOIN pg_index i ON i.indrelid = rel.oid
JOIN pg_class ic ON ic.oid = i.indexrelid JOIN pg_am am ON am.oid = ic.relam
WHERE NOT EXISTS (SELECT 1 FROM pg_constraint con
                  WHERE con.conrelid = rel.oid AND con.conindid = i.indexrelid)
)sql";

// Already quoted, since it is spliced into the setup statements as it stands.
constexpr std::string_view kScratchSchema = "\"_kestrum_drift\"";

// `table` is the table that owns the thing and lets its line be left out when the whole table is
// on one side only; `value` is the text that is compared.
struct Entry {
  std::string table;
  std::string value;
};
using Catalog = std::map<std::string, Entry>;

// A template so that the same query runs on a connection and on a transaction. It reads whatever
// current_schema() means there, which is how one text serves both the live and the scratch schema.
template <class Source>
Result<Catalog> readCatalog(const Context& ctx, Source& source) {
  auto res = source.Query(ctx, kCatalogSQL, {});
  if (!res) return std::move(res).error();
  Catalog out;
  for (const auto& row : res->rows) {
    const auto* obj = row.if_object();
    auto text = [obj](std::string_view key) {
      const auto* v = obj ? obj->if_contains(key) : nullptr;
      const auto* s = v ? v->if_string() : nullptr;
      return s ? std::string(*s) : std::string();
    };
    out.emplace(text("k"), Entry{text("t"), text("v")});
  }
  return out;
}

// The catalog of `expected` built in the scratch schema of a transaction
// that is rolled back on every path (by the Tx's destructor on errors).
Result<Catalog> expectedCatalog(const Context& ctx, connector::Connector& conn,
                                const schema::Schema& expected) {
  KS_ASSIGN_OR_RETURN(std::unique_ptr<connector::Tx> tx, conn.BeginTx(ctx, connector::TxOptions{}));
  // SET LOCAL lasts until the transaction ends, so the connection's search path is unaffected
  // afterwards. With the scratch schema as the path, unqualified names are created there, and
  // format_type prints its enum types without a schema prefix, as it does for types on the live
  // path.
  const std::string setup = "CREATE SCHEMA " + std::string(kScratchSchema) +
                            "; SET LOCAL search_path TO " + std::string(kScratchSchema);
  if (auto r = tx->Execute(ctx, setup, {}); !r) return std::move(r).error();
  const std::string script = buildFullSchemaSQL(expected, conn.GetDialect());
  if (!script.empty()) {
    if (auto r = tx->Execute(ctx, script, {}); !r) {
      return std::move(r).error().wrap("the schema snapshot could not be built");
    }
  }
  // The catalog has to be read before the rollback, which removes the scratch schema and its
  // tables. A failed read is also carried past the rollback and returned.
  auto catalog = readCatalog(ctx, *tx);
  (void)tx->Rollback();
  return catalog;
}

}  // namespace

Result<std::vector<std::string>> SchemaDrift(const Context& ctx, connector::Connector& conn,
                                             const schema::Schema& expected) {
  // The scratch transaction has ended by the time this returns, so the read of the live database
  // below sees none of its tables.
  auto want = expectedCatalog(ctx, conn, expected);
  if (!want) return std::move(want).error().wrap("failed to read the schema snapshot's structure");
  auto have = readCatalog(ctx, conn);
  if (!have) return std::move(have).error().wrap("failed to read the database's structure");

  auto tableOnOneSide = [&](const std::string& table) {
    // Must match the key that the catalog query builds for a table, character for character.
    const std::string key = "table \"" + table + "\"";
    return have->count(key) == 0 || want->count(key) == 0;
  };
  std::vector<std::string> lines;
  // For each key, first is the database's entry and second the snapshot's, with nullptr where a
  // side lacks it. The pointers refer into `have` and `want`. The map's key order is what sorts
  // the lines.
  std::map<std::string, std::pair<const Entry*, const Entry*>> all;
  for (const auto& [k, e] : *have) all[k].first = &e;
  for (const auto& [k, e] : *want) all[k].second = &e;
  for (const auto& [key, sides] : all) {
    const auto [db, snap] = sides;
    // Every key came from at least one side, so one of the two pointers is set.
    const Entry& any = db ? *db : *snap;
    const bool isTable = key.rfind("table ", 0) == 0;
    // When table "T" is missing on one side, its own line says so, and its columns, constraints
    // and indexes are skipped.
    if (!isTable && tableOnOneSide(any.table)) continue;
    // Tables have an empty value, so they get no parentheses; a column gets, for example, "
    // (integer NOT NULL)".
    auto detail = [isTable](const Entry& e) { return isTable ? "" : " (" + e.value + ")"; };
    if (snap == nullptr) {
      lines.push_back(key + " is in the database but not in the schema snapshot" + detail(*db));
    } else if (db == nullptr) {
      // The value shown comes from the side that has the thing, here the snapshot.
      lines.push_back(key + " is missing from the database" + detail(*snap));
    } else if (db->value != snap->value) {
      lines.push_back(key + " differs: database " + db->value + ", schema snapshot " + snap->value);
    }
  }
  return lines;
}

}  // namespace kestrum::migration
