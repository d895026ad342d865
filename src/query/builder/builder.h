// The SQL builder: turns a model name and the `args` object of a query
// request into one parameterised PostgreSQL statement, and schema objects
// into DDL. Pure: text and argument lists in and out, no IO; the one value
// it makes itself is a fresh id for a field with `@default(cuid())` that a
// created row leaves out (detail::engineDefault).
//
// Every value from a request reaches the database through a numbered
// placeholder ($1, $2, ... counted afresh for every statement); only quoted
// identifiers from the schema, operators and keywords are written into
// statement text. DDL is the one place where values are written into text,
// quoted and escaped.
//
// Key order. Where a JSON object is walked (filters, operator objects,
// `select`, `orderBy` groups, aggregate objects, upsert conflict keys,
// cursor objects), keys are taken in the order of the request object,
// which Boost.JSON preserves; the statement text and the placeholder
// numbering therefore follow the client's key order and are deterministic.
//
// Argument-key lookups ("where", "take", ...) are exact and case-sensitive.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "schema/model.h"

namespace kestrum::builder {

namespace bj = boost::json;

// One built statement. `args[k-1]` is the value of placeholder $k; the
// placeholders are numbered from 1 without gaps, in rising order of their
// position in `sql`. The one exception is the empty statement of an empty
// createMany: `sql` and `args` both empty (the engine runs nothing).
struct BuiltQuery {
  std::string sql;
  std::vector<bj::value> args;
  // "findMany", "findUnique", "count", "create", "createMany", "update",
  // "updateMany", "delete", "deleteMany", "upsert", "aggregate", "groupBy",
  // "relationQuery", "relationCount" or "findManyCursorPaginated".
  std::string action;
};

// --- Table constraints ------------------------------------------------------

enum class ConstraintKind { kPrimaryKey, kUnique, kForeignKey, kIndex };

struct TableConstraint {
  ConstraintKind kind = ConstraintKind::kUnique;
  std::string name;  // database name
  // What follows the name: PRIMARY KEY ("a"), UNIQUE ("a", "b"), FOREIGN
  // KEY ("a") REFERENCES "t" ("id")[ ON DELETE ..][ ON UPDATE ..]; for an
  // index the column list ("a", "b").
  std::string definition;
  // Written as part of a column definition (field @id, field @unique):
  // created and dropped with its column.
  bool onColumn = false;
  bool named = false;  // the schema gives the name
  std::vector<const schema::Field*> fields;  // the model's fields it covers
  // A foreign key's referenced model and its fields, in the order of
  // `fields`; null and empty for the other kinds.
  const schema::Model* target = nullptr;
  std::vector<const schema::Field*> referenced;
};

// One term of a cursor page's total order as the engine reads it from the
// last row of a page: `key` names it in the next cursor object (a field
// name, or a relation path joined by "." as in "author.name" and
// "posts._count"), `field` is the model's own field it orders (nullptr for
// a relation term), `column` the result column holding its value.
struct CursorKey {
  std::string key;
  const schema::Field* field;
  std::string column;
};

// Statement builder over one schema.
//
// Thread safety: every build keeps its own placeholder counter and output
// (a per-build context on the stack), so one Builder may serve any number
// of concurrent builds from many threads. All methods are const, take no
// lock and only read the schema, which must outlive the builder and must
// not change while it is in use.
//
// Every Build* operation taking (model, args) first looks the model up by
// its exact schema name and fails with "model '<name>' not found" when the
// schema lacks it; the errors of the filter compiler ("invalid where clause
// format", "field 'x' not found in model 'M'", "unknown operator 'x'",
// "AND requires an array", "OR requires an array", "'in' requires an
// array", "'notIn' requires an array") are returned unchanged. A JSON array
// given where one column value is expected fails the build with "argument
// $<n>: a JSON array cannot be sent as a statement parameter" (arrays are
// sent as PostgreSQL arrays, which a scalar column must not receive). On
// error no partial statement is returned. Absent args are passed as an
// empty object.
//
// Arguments are checked before a statement is built, so that what the
// engine can judge never reaches the database: values of the wrong kind
// for their field in filters and data (detail::checkFieldValue), orderBy
// entries (detail::parseOrderBy), negative take / skip. These refusals
// are ErrorKind::kInvalidArgument with the path of the fault in args
// (["where", "views", "gt"], ["orderBy", 0, "nope"], ["data", 2, "n"]);
// errors of the filter compiler carry their path too.
//
// A filter key naming a relation field filters by the related records
// (some / every / none, is / isNot; see detail::appendRelationFilter),
// written as correlated EXISTS subqueries; its errors start with
// "relation filter on '<field>' of model '<M>': ".
class Builder {
 public:
  // `dialect` "postgres" or "postgresql" numbers placeholders "$1", "$2",
  // ...; any other dialect writes "?" for each.
  Builder(std::string dialect, const schema::Schema& s);

  const std::string& dialect() const { return dialect_; }
  const schema::Schema& schema() const { return *schema_; }

  // --- Reads ---------------------------------------------------------------
  // SELECT <columns> FROM <table> [WHERE ...] [ORDER BY ...] [LIMIT $n]
  // [OFFSET $m]. Reads "select", "where", "orderBy", "take", "skip". An
  // orderBy by relations reads the rows from detail::appendRowSource (the
  // table LEFT JOINed to the related tables, aliased by the table's name)
  // instead of the table.
  // take/skip values: an int64 is passed as is; a uint64 beyond the int64
  // range becomes INT64_MAX; a double is truncated toward zero and clamped
  // to the int64 range (so 2.9 -> 2, 1e30 -> INT64_MAX); null means no
  // limit/offset; a number negative after truncation is refused
  // (detail::checkedLimit: "'take' must not be negative, got -1", path
  // ["take"]); other kinds are passed unchanged. An orderBy entry naming no
  // field, a relation in a form it does not take, or another direction, is
  // refused (detail::parseOrderBy); {"sort": ..., "nulls": "first" |
  // "last"} writes NULLS FIRST / LAST.
  // A {"_searchRank": {...}} entry orders by ts_rank (text_search.cpp);
  // without distinct only (the other statements refuse it:
  // detail::refuseSearchRank). A String field's {"search": text} filters
  // by full-text search.
  // "distinct" (a field name or a list of them) keeps one row per distinct
  // combination of those fields, the first in the requested order, before
  // take and skip (see detail::appendDistinctSource; errors in
  // detail::readDistinct); without an order, SELECT DISTINCT ON (<cols>)
  // and any one row of each group. The same holds for BuildFindUnique and,
  // the cursor applied after distinct, BuildFindManyCursorPaginated.
  Result<BuiltQuery> BuildFindMany(std::string_view model, const bj::object& args) const;
  // BuildFindMany with " LIMIT 1" and action "findUnique" (also used for
  // findFirst). A "take" in args is ignored: the one LIMIT is LIMIT 1.
  Result<BuiltQuery> BuildFindUnique(std::string_view model, const bj::object& args) const;
  // SELECT COUNT(*) as count FROM <table> [WHERE ...]. Reads "where" and
  // "distinct": with distinct fields it counts their distinct combinations,
  // FROM (SELECT DISTINCT <cols> FROM <table> [WHERE ...]) AS <table>.
  Result<BuiltQuery> BuildCount(std::string_view model, const bj::object& args) const;

  // --- Writes --------------------------------------------------------------
  // Data objects: only keys naming scalar or enum fields count, taken in the
  // model's declaration order; other keys are ignored; null writes NULL.
  //
  // INSERT INTO <table> (<cols>) VALUES (<$..>) RETURNING <columns>; with no
  // scalar key: INSERT INTO <table> DEFAULT VALUES RETURNING <columns>. A
  // field whose default the database cannot compute (`@default(cuid())`)
  // and that the data leaves out is written with a fresh value
  // (detail::engineDefault), here and in createMany and upsert.
  // "'create' requires a 'data' argument" when data is missing/not an object.
  Result<BuiltQuery> BuildCreate(std::string_view model, const bj::object& args) const;
  // INSERT INTO <table> (<cols>) SELECT * FROM unnest($1::<type>[], ...)
  // [ON CONFLICT DO NOTHING]: one array argument per column (see
  // detail::columnValueType), the rows in list order. The columns are the
  // scalar fields any element gives, in declaration order. A row that
  // leaves a column out gets what a create would: NULL when the field has
  // no default; the expression of its DEFAULT clause when the builder
  // writes one (SELECT ..., CASE WHEN u.g<i> THEN u.c<i> ELSE
  // CAST(<default> AS <type>) END ... FROM unnest(...) AS u(c1, ..., g<i>),
  // with one boolean array per such column telling which rows gave it);
  // and for a default only the database knows (autoincrement,
  // dbgenerated) or a list column, VALUES ($1, ...), (DEFAULT, ...) with a
  // row of parameters per element. Elements after the first that are not
  // objects are skipped; an empty list gives an
  // empty BuiltQuery; elements naming no scalar field give VALUES
  // (DEFAULT), ... in the first scalar column, one per row. Errors:
  // "'createMany' requires a
  // 'data' array argument", "invalid data format in createMany".
  Result<BuiltQuery> BuildCreateMany(std::string_view model, const bj::object& args) const;
  // UPDATE <table> SET a = $1, ... [WHERE ...] RETURNING <columns>. A
  // number field may take {increment|decrement|multiply|divide: n}, written
  // as a = <table>.a + $1 (the server computes it from the current value),
  // and any scalar field but Json {set: v}; see detail::appendAssignedValue
  // for the errors. The same holds for updateMany and the update of upsert.
  // Errors: "'update' requires a 'data' argument", "'update' data has no
  // scalar field of model '<M>'". The where must name one record
  // (CheckUniqueWhere, refused at ["where"]); updateMany takes any where.
  Result<BuiltQuery> BuildUpdate(std::string_view model, const bj::object& args) const;
  // As BuildUpdate without RETURNING; messages say 'updateMany'.
  Result<BuiltQuery> BuildUpdateMany(std::string_view model, const bj::object& args) const;
  // DELETE FROM <table> [WHERE ...] RETURNING <columns>; the where must
  // name one record (CheckUniqueWhere, refused at ["where"]).
  Result<BuiltQuery> BuildDelete(std::string_view model, const bj::object& args) const;
  // DELETE FROM <table> [WHERE ...].
  Result<BuiltQuery> BuildDeleteMany(std::string_view model, const bj::object& args) const;
  // INSERT INTO <table> (<cols>) VALUES (...) ON CONFLICT (<key cols>)
  // DO UPDATE SET ... [WHERE EXISTS (SELECT 1 FROM <table> AS
  // "__kestrum_w" WHERE "__kestrum_w".ctid = <table>.ctid AND <rest>)]
  // RETURNING <columns>. The key is the unique field set that `where`
  // names (CheckUniqueWhere; a compound key may be given by name, see
  // CompoundKeyFields); the where's other conditions (<rest>) narrow the
  // update, so a colliding record they do not hold for is left as it is
  // and nothing is returned; where keys naming neither a field nor a
  // compound key are passed over. Errors: "'upsert' requires a 'create'
  // argument", "... an 'update' argument", "... a 'where' argument",
  // "'upsert' update has no scalar field of model '<M>'", and
  // CheckUniqueWhere's at ["where"]. A create object without scalar
  // fields inserts DEFAULT VALUES.
  Result<BuiltQuery> BuildUpsert(std::string_view model, const bj::object& args) const;

  // --- Aggregates ----------------------------------------------------------
  // SELECT <aggregates> FROM <table> [WHERE ...]; COUNT(*) as "_count__all"
  // when no aggregate is asked for.
  Result<BuiltQuery> BuildAggregate(std::string_view model, const bj::object& args) const;
  // SELECT <by cols>, <aggregates> FROM <table> [WHERE ...] GROUP BY <by
  // cols> [HAVING ...] [ORDER BY ...]. Errors: "'groupBy' requires a 'by'
  // argument", "'groupBy' by names no field of model '<M>'".
  Result<BuiltQuery> BuildGroupBy(std::string_view model, const bj::object& args) const;

  // --- Relations -----------------------------------------------------------
  // SELECT <columns, key column first if missing> FROM <target> WHERE <fk>
  // = ANY($1) [AND <where>] [ORDER BY ...], the parent values being one
  // array argument, $1; nestedArgs may hold "select", "where", "orderBy",
  // "take", "skip". An empty parentIDs list gives "FALSE" in place of the
  // key test. Action "relationQuery".
  //
  // With a compound key (several fkFields, matched in order to the
  // parent's key fields) every parent value is a list of one value per
  // field, and the key test reads ("a", "b") IN (SELECT * FROM
  // unnest($1::<type of a>[], $2::<type of b>[])); the key columns are
  // then fetched, grouped and partitioned by together. Error for a parent
  // value of another shape: "a compound key value must be a list of <n>
  // values".
  //
  // "take" and "skip" count per parent: with either (not null), the rows
  // are numbered per parent in the order of "orderBy" followed by the
  // primary key columns it lacks (a total order), and the statement reads
  // SELECT <columns> FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY <fk>
  // ORDER BY ...) AS "__kestrum_rn" FROM <target> WHERE <fk> = ANY($1)
  // [AND <where>]) AS <target> [WHERE "__kestrum_rn" > $skip] [AND
  // "__kestrum_rn" <= $skip+take] ORDER BY "__kestrum_rn" (skip + take
  // saturating at INT64_MAX). Their values are read as BuildFindMany reads
  // them and must then be whole numbers of 0 or more.
  //
  // Errors: "relation target model '<M>' not found", "FK field '<f>' not
  // found in model '<M>'", "'take' of a relation must be a whole number of
  // 0 or more" (likewise 'skip').
  Result<BuiltQuery> BuildRelationQuery(std::string_view targetModel,
                                        const std::vector<std::string>& fkFields,
                                        const bj::array& parentIDs,
                                        const bj::object& nestedArgs) const;
  // Checks, before anything runs, the arguments of every relation that
  // `args` asks to load for rows of `m` (the object entries of "include"
  // and "select" naming a relation), to any depth: the where compiles, the
  // orderBy is one (detail::parseOrderBy), take and skip are whole numbers
  // of 0 or more (not read for a belongs-to relation). Their errors as the
  // loading of that relation gives them ("error loading relation 'posts':
  // ..." for each level), at the path in `args` (["include", "posts",
  // "orderBy", "nope"]).
  // The where of every relation that the `_count` entry counts is checked
  // too ("error counting relation 'posts': ...", at ["select", "_count",
  // "select", "posts", "where", ...]).
  Status CheckRelationArgs(const schema::Model& m, const bj::object& args) const;
  // As BuildRelationQuery over the referenced field, without take/skip.
  // Error for a missing field: "reference field '<f>' not found in model
  // '<M>'".
  Result<BuiltQuery> BuildBelongsToQuery(std::string_view targetModel,
                                         const std::vector<std::string>& refFields,
                                         const bj::array& parentFKValues,
                                         const bj::object& nestedArgs) const;

  // SELECT <fk>, COUNT(*) AS "_count" FROM <target> WHERE <fk> = ANY($1)
  // [AND <where>] GROUP BY <fk>: the number of related rows of every
  // parent that has any, for the `_count` of a list relation. countArgs
  // is read for "where" alone. Action "relationCount"; errors as
  // BuildRelationQuery's.
  Result<BuiltQuery> BuildRelationCount(std::string_view targetModel,
                                        const std::vector<std::string>& fkFields,
                                        const bj::array& parentIDs,
                                        const bj::object& countArgs) const;

  // As BuildRelationQuery and BuildRelationCount for a many-to-many
  // relation (info.direction kManyToMany), through its join table: the
  // related rows joined to their pairs, whose parent column ("A" or "B")
  // comes first in each row and keys the per-parent take/skip and the
  // counts. Errors as theirs, and "join model '<J>' not found".
  Result<BuiltQuery> BuildManyToManyQuery(const schema::RelationInfo& info,
                                          const bj::array& parentIDs,
                                          const bj::object& nestedArgs) const;
  Result<BuiltQuery> BuildManyToManyCount(const schema::RelationInfo& info,
                                          const bj::array& parentIDs,
                                          const bj::object& countArgs) const;
  // The pair (`self` on this side, `other` on the target's) of the
  // many-to-many relation `info` added to its join table, a pair already
  // there left as it is (INSERT ... ON CONFLICT DO NOTHING; action
  // "joinInsert"); and removed (DELETE, action "joinDelete"), every pair
  // of `self` when `other` is nullptr.
  Result<BuiltQuery> BuildJoinInsert(const schema::RelationInfo& info, const bj::value& self,
                                     const bj::value& other) const;
  Result<BuiltQuery> BuildJoinDelete(const schema::RelationInfo& info, const bj::value& self,
                                     const bj::value* other) const;

  // --- Pagination ----------------------------------------------------------
  // SELECT <columns> FROM <table> [WHERE <where> AND <cursor condition>]
  // ORDER BY <CursorOrderKeys, each in its direction> [LIMIT $n].
  // A cursor naming exactly the fields of that order seeks past its values
  // in that order: a row comparison ("rank", "id") > ($1, $2) when all
  // terms sort one way over required columns and no value is NULL, else
  // the expanded form ("rank" > $1 OR ("rank" = $2 AND "id" < $3)), with
  // NULLs where each term sorts them (last ascending, first descending).
  // Any other cursor gives "<col> > $k" for each key ("<" when
  // extractCursorDirection says DESC). Error: "cursor field '<f>' not
  // found in model '<M>'". Action "findManyCursorPaginated".
  Result<BuiltQuery> BuildFindManyCursorPaginated(std::string_view model,
                                                  const bj::object& args) const;
  // The terms of the total order of a cursor page over `m`, in order: the
  // terms of args["orderBy"] (each field or relation path once; nothing
  // when it cannot be read), then, unless a primary key or unique
  // constraint whose fields are all required is wholly among its columns,
  // the primary key fields they lack, sorting in the direction of the last
  // orderBy term (ascending without one). A relation term's value is read
  // from a result column of its own, which the statement adds after the
  // selected columns.
  std::vector<CursorKey> CursorOrderKeys(const schema::Model& m, const bj::object& args) const;

  // --- DDL (never fails, no placeholders) ----------------------------------
  // CREATE TABLE IF NOT EXISTS "t" (\n  <col defs and foreign keys>\n):
  // one BuildColumnDefinition per scalar or enum field, in declaration
  // order, then the foreign keys. Migrations create tables with it too, so
  // a pushed table and a migrated one are the same.
  std::string BuildCreateTable(const schema::Model& m) const;
  // One column as table DDL and ALTER TABLE ... ADD COLUMN declare it:
  // "<ColumnName> <ColumnType>[ NOT NULL][ PRIMARY KEY][ UNIQUE][ DEFAULT
  // ...]". NOT NULL for every required field, with or without a default
  // (IsNotNullColumn); SERIAL and BIGSERIAL carry it by themselves and are
  // written without the clause. Defaults: now()
  // CURRENT_TIMESTAMP, uuid() gen_random_uuid(), other functions none;
  // numbers and booleans bare, a non-finite number as the quoted special
  // value ('NaN', 'Infinity', '-Infinity'), an absent value NULL, a string
  // or a list/object (its compact JSON text) as an escaped quoted literal;
  // an enum value as its quoted label. Schema text never reaches the
  // statement unquoted.
  std::string BuildColumnDefinition(const schema::Field& f) const;
  // The expression of the column's DEFAULT clause as BuildColumnDefinition
  // writes it ("CURRENT_TIMESTAMP", "'it''s'", "0", "NULL"); "" for none.
  std::string BuildColumnDefault(const schema::Field& f) const;
  // DO $$ BEGIN\n  CREATE TYPE "e" AS ENUM ('A', 'B');\nEXCEPTION\n  WHEN
  // duplicate_object THEN null;\nEND $$
  std::string BuildCreateEnum(const schema::Enum& e) const;

  // --- Constraints and indexes (never fail, no placeholders) ----------------
  // The keys, unique constraints, foreign keys and indexes that model `m`
  // declares, in this order: the primary key (field @id, or @@id), the
  // unique constraints (field @unique in field order, then @@unique), the
  // foreign keys (as BuildCreateTable writes them), the indexes (@@index,
  // then @@searchIndex: "USING gin ((to_tsvector('cfg'::regconfig,
  // \"a\")), ...)", named <table>_<cols>_search_idx unless given).
  // Names are the schema's when it gives one (`map:`; for @@index `map:`,
  // else `name:`), else PostgreSQL's own: <table>_pkey,
  // <table>_<cols>_key, <table>_<cols>_fkey, <table>_<cols>_idx, cut to 63
  // bytes as the server cuts them.
  std::vector<TableConstraint> TableConstraints(const schema::Model& m) const;
  // ALTER TABLE "t" ADD CONSTRAINT "n" <definition>, or for an index
  // CREATE INDEX IF NOT EXISTS "n" ON "t" <definition>.
  std::string BuildAddConstraint(const schema::Model& m, const TableConstraint& c) const;
  // BuildAddConstraint inside a DO block that runs it only when the table
  // has no constraint of that name (for a primary key: no primary key at
  // all); an index is created if absent. Push runs these after creating
  // tables, so a push over an existing database adds what is missing.
  std::string BuildEnsureConstraint(const schema::Model& m, const TableConstraint& c) const;
  // ALTER TABLE "t" DROP CONSTRAINT IF EXISTS "n", or DROP INDEX IF EXISTS
  // "n".
  std::string BuildDropConstraint(const schema::Model& m, const TableConstraint& c) const;

  // --- Single-record writes (unique_where.cpp) -------------------------------
  // The field sets that name at most one record of `m`: the primary key,
  // then every unique constraint, in TableConstraints order.
  std::vector<std::vector<const schema::Field*>> UniqueFieldSets(const schema::Model& m) const;
  // The first of UniqueFieldSets whose every field `where` (nullptr:
  // absent) holds by equality: a plain value other than null, or
  // {"equals": value} (not case-insensitive), as a key of `where`, within
  // a compound key's {"a_b": {...}}, or within an item of its AND list.
  // Other conditions may stand beside them and narrow the match. With
  // `keys`, also the top-level keys of `where` that gave the set's fields.
  // Otherwise InvalidArgument (no path; the caller knows where `where`
  // is): "update on model 'Post' needs a unique where: give id, or slug,
  // or (authorId, title)", or "..., but the model has no primary key or
  // unique constraint" (`action` first).
  Result<std::vector<const schema::Field*>> CheckUniqueWhere(
      std::string_view action, const schema::Model& m, const bj::value* where,
      std::vector<std::string_view>* keys = nullptr) const;

  // --- Lookups and shared pieces --------------------------------------------
  // First model / enum with exactly that name, or nullptr.
  const schema::Model* getModel(std::string_view name) const;
  const schema::Enum* getEnum(std::string_view name) const;
  // Database name of the enum value whose schema name is the text form of
  // `value`; the text form itself when the enum or the value is unknown.
  std::string resolveEnumValueDBName(std::string_view enumName, const bj::value& value) const;
  // Column list: the quoted columns of args["select"] entries that are
  // exactly true and name scalar/enum fields, in select key order; all
  // scalar columns in declaration order when none qualifies.
  std::string buildSelectColumns(const schema::Model& m, const bj::object& args) const;
  // ORDER BY terms without the keywords ("\"a\" DESC, \"b\" ASC NULLS
  // LAST"); empty when there are none. Relation terms are the value
  // columns of detail::appendRowSource ("\"__kestrum_o1\" ASC"). Entries
  // parseOrderBy refuses are refused.
  Result<std::string> buildOrderBy(const schema::Model& m, const bj::value& orderBy) const;

 private:
  void appendColumnDefinition(std::string& out, const schema::Field& f) const;
  // The count wheres of CheckRelationArgs, for one level.
  Status checkCountWheres(const schema::Model& m, const bj::object& args) const;

  std::string dialect_;
  const schema::Schema* schema_;
  bool numbered_;  // "$n" placeholders rather than "?"
};

// A builder operation answering rows of a model (BuildFindMany,
// BuildCreate, ...).
using BuildRows = Result<BuiltQuery> (Builder::*)(std::string_view, const bj::object&) const;

// The scalar fields whose columns a statement over `m` returns for `args`:
// those of args["select"] entries that are exactly true, in select key
// order, or every scalar field in declaration order when none qualifies.
std::vector<const schema::Field*> SelectedFields(const schema::Model& m, const bj::object& args);

// Args whose statement also reads the scalar `fields` of `m`: `args` when
// its "select" is absent, not an object, or already shows them all;
// otherwise `extended`, a copy of `args` whose "select" names them too,
// with the columns it adds appended to `added` (for a caller that leaves
// them out of its answer: columns read only to match rows or to page).
const bj::object& SelectingAlso(const schema::Model& m, const bj::object& args,
                                const std::vector<const schema::Field*>& fields,
                                bj::object& extended, std::vector<std::string>& added);

// The fields of a compound key of `m` (@@id or @@unique) that `key`
// names: its `name:` argument when given, else its field names joined by
// "_" (authorId_title). Empty when no compound key has that name.
std::vector<const schema::Field*> CompoundKeyFields(const schema::Model& m, std::string_view key);

// PostgreSQL's name for an object of `table` over the columns `columns`
// with suffix `label` (pkey, key, fkey, idx): "<table>_<col>_..._<label>",
// the longer of the table and column parts shortened first (at a UTF-8
// character boundary) until it fits in 63 bytes.
std::string PostgresObjectName(std::string_view table, const std::vector<std::string>& columns,
                               std::string_view label);

// --- Naming (free functions, shared by the engine and the migrations) -------

// Snake case: an underscore before every ASCII capital that is not the first
// code point, then Unicode lower-casing (simple per-code-point mapping).
// UserProfile -> user_profile, userID -> user_i_d, Order2Item -> order2_item.
std::string ToSnakeCase(std::string_view s);
// Quoted identifier: inner double quotes doubled, wrapped in double quotes.
std::string Quote(std::string_view name);
// Appends Quote(name) to out.
void AppendQuoted(std::string& out, std::string_view name);
// Table name: the model's dbName if set, else the snake case of its name;
// TableName is the quoted form.
std::string TableDBName(const schema::Model& m);
std::string TableName(const schema::Model& m);
// Column name: the "_0" text of the field's first "map" attribute whose
// "_0" is a non-empty string (unchanged), else the snake case of its name,
// as for tables and enums (an empty quoted identifier is no valid column);
// ColumnName is quoted.
std::string ColumnDBName(const schema::Field& f);
std::string ColumnName(const schema::Field& f);
// Enum type name: dbName if set, else the snake case of the name.
std::string EnumDBName(const schema::Enum& e);
// Enum value label: dbName (@map) if set, else the name unchanged.
std::string EnumValueDBName(const schema::EnumValue& v);
// Single quotes doubled, for text between single quotes in DDL.
std::string EscapeStringLiteral(std::string_view s);
// Text form of a JSON value: a string is itself; "true"/"false"; null is
// "<nil>"; an int64/uint64 in plain decimal; a double in the shortest form
// that reads back the same, plain when its decimal exponent is in [-4, 6)
// and otherwise as 1e+06, 1.5e-05; a list or object as its compact JSON
// text (object keys in ascending byte order).
std::string TextForm(const bj::value& v);
// A list gives the text form of each element; a string a one-element list;
// anything else an empty list.
std::vector<std::string> ToStringSlice(const bj::value& v);
// Whether `v` is a JSON object.
inline bool IsMap(const bj::value& v) { return v.is_object(); }

// Direction of cursor comparisons: "DESC" when any entry of args["orderBy"]
// (an object, or the first element of a list when it is an object) has a
// value whose upper-cased text form is "DESC", or a {"sort": ...} object
// whose sort has; "ASC" otherwise.
std::string_view extractCursorDirection(const bj::object& args);

// --- DDL helpers ----------------------------------------------------------

// Column type of a field in table DDL: SERIAL/BIGSERIAL for an
// autoincrement() default, TEXT for enum fields, the scalar type's mapping
// (String TEXT, Int INTEGER, Float DOUBLE PRECISION, Boolean BOOLEAN,
// DateTime TIMESTAMP(3), Json JSONB, BigInt BIGINT, Bytes BYTEA, Decimal
// DECIMAL(65,30)), TEXT for anything else; a list field (`String[]`,
// enum lists too) is an array of that type ("TEXT[]", "TIMESTAMP(3)[]").
std::string_view ColumnType(const schema::Field& f);

// Whether the field's column is NOT NULL: every required field is, whether
// or not it has a default (a default fills a value left out; it does not
// make NULL a value the schema allows).
bool IsNotNullColumn(const schema::Field& f);

// The models of `s` in an order in which every table comes after the tables
// its foreign keys (to-one @relation with fields/references) point at;
// declaration order otherwise. Self-references are ignored; models on a
// reference cycle keep declaration order among themselves (their tables
// cannot all be created with inline foreign keys in any order).
std::vector<const schema::Model*> OrderModelsForCreate(const schema::Schema& s);

}  // namespace kestrum::builder
