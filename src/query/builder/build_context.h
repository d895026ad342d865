// Internal pieces shared by the statement builders: the per-build context
// (statement text, argument list, placeholder counter) and the helpers that
// write names, column lists, orderings and filters into it.
#pragma once

#include <boost/json.hpp>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "query/builder/builder.h"
#include "schema/model.h"

namespace kestrum::builder::detail {

// The state of one statement build. It lives on the stack of the Build*
// call, so concurrent builds on one Builder never share a counter.
class BuildContext {
 public:
  // `s` is the schema the statement is built over (relation filters look
  // up the related model there); it must outlive the context.
  BuildContext(bool numbered, const schema::Schema& s) : schema(&s), numbered_(numbered) {
    sql.reserve(256);
    args.reserve(8);
  }

  // Writes the next placeholder into `sql` and appends its value, so text
  // and arguments stay in step whatever order the input is walked in.
  //
  // A value here stands for one column value. A JSON array is sent as a
  // PostgreSQL array (addArrayParam), which a scalar column would take as
  // text ('{1,2}') or reject with a confusing message, so the first array
  // met here fails the build, in the words the connector uses for values
  // it cannot send (finish reports it).
  void addParam(const bj::value& v) {
    writePlaceholder();
    if (v.is_array() && refusedArray_ == 0) refusedArray_ = paramIndex_;
    args.push_back(v);
  }
  void addParam(bj::value&& v) {
    writePlaceholder();
    if (v.is_array() && refusedArray_ == 0) refusedArray_ = paramIndex_;
    args.push_back(std::move(v));
  }
  // Writes the next placeholder for a whole list of column values, sent as
  // one PostgreSQL array parameter (any length, one statement text).
  void addArrayParam(bj::array&& list) {
    writePlaceholder();
    args.emplace_back(std::move(list));
  }

  Result<BuiltQuery> finish(std::string_view action) && {
    if (refusedArray_ != 0) {
      return Error("argument $" + std::to_string(refusedArray_) +
                   ": a JSON array cannot be sent as a statement parameter");
    }
    return BuiltQuery{std::move(sql), std::move(args), std::string(action)};
  }

  std::string sql;
  std::vector<bj::value> args;
  const schema::Schema* schema;

 private:
  void writePlaceholder() {
    ++paramIndex_;
    if (!numbered_) {
      sql.push_back('?');
      return;
    }
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, paramIndex_);
    sql.push_back('$');
    sql.append(buf, r.ptr);
  }

  bool numbered_;
  int paramIndex_ = 0;
  int refusedArray_ = 0;  // placeholder of the first array given to addParam
};

// --- Schema lookups (linear, first match in declaration order) -------------

inline std::string_view keyOf(const bj::key_value_pair& kv) {
  return std::string_view(kv.key().data(), kv.key().size());
}

// `st`, its error (if any) put under `step` of the arguments: a check of
// args["data"] reports ["data", ...].
inline Status underArg(Status st, PathElem step) {
  if (st) return st;
  return std::move(st).error().atPath(std::move(step));
}

const schema::Field* findField(const schema::Model& m, std::string_view name);
inline bool isScalarField(const schema::Field& f) { return f.type.isScalar || f.type.isEnum; }
std::string modelNotFound(std::string_view name);

// Checks the values that write data (create data, one createMany row,
// update data) gives the fields of `m`, before anything is built: an enum
// field takes one of its enum's members (or null when optional), a Bytes
// field a string in hex form ("\x00ff"), and an update's {"set": v} is
// checked as v. A list field takes a list of elements of its type, each
// checked likewise (null elements allowed), or {"set": list} or
// {"push": element or list}; a wrong element is named by its index
// ("... got a number (element 2)"). Fails with "invalid value for field
// 'f' of model 'M': expected one of A, B, got \"C\"".
//
// A Json field (not a list) takes any JSON value, which is stored as it
// is, and two write forms, objects whose keys are exactly these:
// {"set": v} writes v (null: SQL NULL, as a plain null does), and
// {"set": v, "json": true} writes v as a JSON value, so that
// {"set": null, "json": true} stores the JSON null. Every other object is
// the value itself; an object of one of those two shapes is stored by
// giving it as the "set" of a write form. A "json" other than true fails
// with InvalidArgument at [field, "json"].
//
// Every value of a scalar field is also checked by checkFieldValue (the
// value of {"set": v} too, and a whole operand of a number operator
// against the field's range). Errors are InvalidArgument at the path of
// the value within `data` ([field], [field, "set"], [field, "set", 2]).
Status checkWriteData(const Builder& b, const schema::Model& m, const bj::object& data);

// Checks `v` as a value of scalar field `f` of `m` (one element for a list
// field) where the database would refuse it with a conversion error:
// Int takes a whole number from -2^31 to 2^31-1, or a string of digits
// ("-" first allowed) in that range; BigInt the same in the int64 range;
// Float
// a number, a decimal text or NaN / Infinity / -Infinity; Decimal the
// same; Boolean true or false; DateTime an RFC 3339 date or date-time
// (IsDateTimeText). null, a list (refused as one value by
// BuildContext::addParam) and the values of other types pass (the column
// judges them). Fails with InvalidArgument (no path): "invalid value for
// field 'f' of model 'M': expected a whole number from -2147483648 to
// 2147483647 (or its digits as a string), got 3000000000".
Status checkFieldValue(const schema::Model& m, const schema::Field& f, const bj::value& v);

// How an error shows a value it refuses: a string quoted (cut after 64
// bytes), anything else by its JSON kind ("a number", "a list", null).
std::string describeValue(const bj::value& v);
// As describeValue, but numbers and booleans as their text form (3.5,
// true).
std::string shownValue(const bj::value& v);

// The value bound for field `f` of a model of `s`: for a Json field (not
// a list) the JSON text of the value its write data gives (see
// checkWriteData), null for SQL NULL; for a DateTime field a time with an
// offset becomes the same instant in UTC ("2024-01-01T10:00:00+02:00" is
// bound as "2024-01-01T08:00:00Z"; the column has no zone and would drop
// the offset), for an enum field a member's schema name becomes its label
// (enumLabels), also element by element in a list; any other value as it
// is.
bj::value boundValue(const schema::Schema& s, const schema::Field& f, const bj::value& v);

// --- Enum labels (enum_labels.cpp) ------------------------------------------

// The enum of field `f` when it is an enum field and at least one member
// of the enum has a label (@map) other than its name; nullptr otherwise
// (its values need no translation either way).
const schema::Enum* mappedEnum(const schema::Schema& s, const schema::Field& f);
// `v` with a string naming a member of `e` replaced by the member's label,
// element by element in a list; other values (and unknown names)
// unchanged.
bj::value enumLabels(const schema::Enum& e, const bj::value& v);
// Appends CASE <operand> WHEN 'label' THEN 'NAME' ... ELSE <operand> END
// over the members of `e` whose label differs from their name: the schema
// name of the label that `operand` (SQL text) yields.
void appendNameOf(std::string& out, const schema::Enum& e, std::string_view operand);
// Appends the column of field `f` as a statement answers it: the quoted
// column, or for a field of a mappedEnum the expression that turns its
// labels back into schema names (element by element for a list), named
// like the column (CASE "c" WHEN 'label' THEN 'NAME' ... ELSE "c" END AS
// "c").
void appendOutputColumn(std::string& out, const schema::Schema& s, const schema::Field& f);

// The value the engine writes for field `f` when a created row leaves it
// out, for the defaults the database has no function for and that so have
// no column default: a fresh id for `@default(cuid())` (NewCuid). Nothing
// for every other field, whose column default (or NULL) applies. Every
// call makes a new value: a statement built twice differs there.
std::optional<bj::value> engineDefault(const schema::Field& f);

// --- List fields (list_fields.cpp) --------------------------------------------

// Binds `v` (boundValue) as the value of field `f`: a list field's JSON
// array as one array parameter, anything else as one value.
void bindFieldValue(BuildContext& ctx, const schema::Field& f, const bj::value& v);
// `"col" = ...` for list field `f` in an update: a list or {"set": list}
// replaces the list, {"push": value or list} appends to it (NULL taken as
// empty). checkWriteData has checked the value.
void appendListAssignment(BuildContext& ctx, const schema::Field& f, const bj::value& v);
// The condition of operator `name` on list field `f`: has (one element;
// null matches nothing), hasSome and hasEvery (lists), isEmpty (boolean),
// equals (a list, or null for IS NULL). Other operators fail with
// "unknown operator 'x' for list field 'f'".
Status appendListCondition(BuildContext& ctx, const schema::Field& f, std::string_view name,
                           const bj::value& v);

// --- Writers ------------------------------------------------------------------

// Appends the snake case of `s`; with `doubleQuotes` every '"' is doubled.
void appendSnakeCase(std::string& out, std::string_view s, bool doubleQuotes);
// The "_0" text of the field's first "map" attribute whose "_0" is a
// string; `found` tells whether there is one.
std::string_view mapName(const schema::Field& f, bool& found);
// Appends ColumnName(f) / TableName(m) without temporaries.
void appendColumnName(std::string& out, const schema::Field& f);
void appendTableName(std::string& out, const schema::Model& m);
// Appends `s` with every '"' doubled (the inside of a quoted identifier).
void appendEscapedIdent(std::string& out, std::string_view s);
// Appends the text form of `v`.
void appendTextForm(std::string& out, const bj::value& v);
// The string argument `name` of attribute `a`; "" when absent or no string.
std::string_view stringArg(const schema::FieldAttribute& a, std::string_view name);
// "DO <tag> BEGIN<body><tag>": a dollar-quoted block whose tag ($$, else
// $ks0$, $ks1$, ...) does not occur in the body, so that the body cannot end
// the quoting early and let its rest run as SQL.
std::string doBlock(std::string_view body);

// The fields chosen by args["select"] (true entries naming scalar fields,
// in key order), or every scalar field when none qualifies.
void selectedFields(const schema::Model& m, const bj::object& args,
                    std::vector<const schema::Field*>& out);
// Appends the output columns (appendOutputColumn) of the selected fields
// of `m`, a model of `s`.
void appendSelectColumns(std::string& out, const schema::Schema& s, const schema::Model& m,
                         const bj::object& args);

// --- Orderings (order_by.cpp) -------------------------------------------------

// Where the NULLs of an order term sort: kDefault is PostgreSQL's own
// placement, last ascending and first descending.
enum class NullsPlacement { kDefault, kFirst, kLast };

// An orderBy {_searchRank: {...}} entry (text_search.cpp): the String
// fields whose words are ranked, the search text and the configuration.
struct SearchRank {
  std::vector<const schema::Field*> fields;
  bj::string text;
  std::string config;  // empty: searchConfigDefault of the statement's schema
};

// One term of an ordering: what it orders by, its direction, and where
// its NULLs go.
struct OrderTerm {
  // The scalar field whose values are ordered: a column of the
  // statement's own model, the field of a related record, or the field an
  // aggregate reads; nullptr for a count of records.
  const schema::Field* field = nullptr;
  bool desc = false;
  NullsPlacement nulls = NullsPlacement::kDefault;
  // The SQL expression ordered by when it is not `field`'s own column:
  // the quoted valueColumn of a relation term, an aggregate. Empty for the
  // column.
  std::string expr;
  // The quoted table that qualifies the column of a term without `expr`,
  // or empty: set for a field of a mappedEnum, whose bare name in ORDER BY
  // would be the statement's output column of that name (schema names)
  // rather than the stored label that filters and cursors compare.
  std::string table;
  // A relation term's value as the row source computes it (a joined
  // column, a count), the column of the source holding it
  // ("__kestrum_o<n>") and the LEFT JOINs it needs; all empty for other
  // terms. See appendRowSource.
  std::string value;
  std::string valueColumn;
  std::string joins;
  // The term's name in a cursor object: the field name for a column,
  // else the entry's path joined by "." ("author.name", "posts._count",
  // "_sum.views").
  std::string key;
  // Whether the term's value may be NULL: an optional column, or a value
  // of a related record, which a row may lack.
  bool nullable = false;
  // The text search rank of a _searchRank entry (no field, no expr): it
  // has parameters, so it is written only where the statement's context
  // is at hand (appendOrderByClause with a BuildContext).
  std::shared_ptr<const SearchRank> rank = nullptr;

  // The term of column `f` of the statement's own model.
  static OrderTerm Column(const schema::Field& f, bool desc);

  // Whether NULLs come before every value in this term's order.
  bool nullsFirst() const {
    return nulls == NullsPlacement::kDefault ? desc : nulls == NullsPlacement::kFirst;
  }
};

// The aggregate keys (of aggregate, groupBy and a groupBy's orderBy), in
// the order their parts are written, with their SQL functions.
struct AggregateKey {
  std::string_view key;
  std::string_view function;
};
inline constexpr AggregateKey kAggregates[] = {
    {"_count", "COUNT"}, {"_avg", "AVG"}, {"_sum", "SUM"}, {"_min", "MIN"}, {"_max", "MAX"},
};
// Whether aggregate `agg` can be taken of field `name` of `m` (`f`: that
// field, nullptr when `m` has none): `_count` of any scalar field, `_sum`
// and `_avg` of a number field (Int, BigInt, Float, Decimal; not a list),
// `_min` and `_max` of a field whose values order (not a Boolean, Json or
// Bytes; a list orders). Otherwise InvalidArgument at `at`: "_sum: field
// 'x' not found in model 'M'", "_sum: field 'x' of model 'M' is a
// relation", "_avg: field 'x' of model 'M' is String; _avg takes a number
// field (Int, BigInt, Float, Decimal)", "_min: field 'x' of model 'M' is
// Boolean; _min takes a field whose values order".
Status checkAggregateField(const schema::Model& m, const AggregateKey& agg, std::string_view name,
                           const schema::Field* f, ErrorPath at);

// What an orderBy orders: the rows of a model (find actions, pages,
// relation loading), or the groups of a groupBy, which also takes
// aggregate entries ({"_sum": {"views": "desc"}}, {"_count": {"_all":
// "asc"}}) and no relation entries.
enum class OrderSource { kRows, kGroups };

// The terms of args["orderBy"] in order: an object of entries, or a list
// of such objects (elements that are not objects are passed over; any
// other value orders nothing). An entry names a scalar field and its
// direction: "asc" or "desc" in any letter case, or {"sort": direction,
// "nulls": "first" | "last"}. Over rows, an entry may name a to-one
// relation with an object of entries of the related model (to any depth:
// {"post": {"author": {"email": "desc"}}}), or a to-many relation with
// {"_count": direction}; see order_by.cpp for the SQL. Over groups, an
// entry may name an aggregate (_count, _avg, _sum, _min, _max) with an
// object of field names (and "_all" for _count) and directions. Refused
// with InvalidArgument at the entry's path ("orderBy", [index,] name...[,
// "sort" | "nulls" | key]): "orderBy: field 'x' not found in model 'M'",
// "orderBy: field 'x' of model 'M' is a relation; ordering by a relation
// is not supported" (over groups), "orderBy: invalid direction for field
// 'x' of model 'M': expected \"asc\" or \"desc\", got <value>",
// "orderBy: invalid nulls for field 'x' of model 'M': expected \"first\"
// or \"last\", got <value>", "orderBy: unknown key 'k' for field 'x' of
// model 'M': expected sort, nulls", "orderBy: field 'x' of model 'M' needs
// a \"sort\" direction", "orderBy: relation 'r' of model 'M' takes an
// object naming fields of model 'T' ...", "orderBy: relation 'r' of model
// 'M' is a list of records; order by its _count ...", "orderBy: _count
// applies to a list of records; relation 'r' of model 'M' is one record".
Status parseOrderBy(const schema::Schema& s, const schema::Model& m, const bj::value& orderBy,
                    std::vector<OrderTerm>& out, OrderSource source = OrderSource::kRows);
// Appends the rows of `m` that a statement ordered by `orderBy` reads:
// the table name, or when the orderBy has relation terms, a subquery
// aliased by the table name giving the table's columns and the value of
// each relation term under its valueColumn (see order_by.cpp). An orderBy
// that cannot be read (or none) gives the table name: the ORDER BY's build
// reports the error.
void appendRowSource(std::string& out, const schema::Schema& s, const schema::Model& m,
                     const bj::value* orderBy);
// Appends what term `t` orders by: its column or its expression.
void appendOrderValue(std::string& out, const OrderTerm& t);
// Appends `<value> ASC|DESC[ NULLS FIRST| NULLS LAST]`.
void appendOrderTerm(std::string& out, const OrderTerm& t);
// Appends " ORDER BY <terms>" when orderBy yields at least one term; with
// `fields`, appends the field of each column term to it (not those of
// relation or aggregate terms). Errors of parseOrderBy.
// A _searchRank entry is refused here (InvalidArgument at ["orderBy"]):
// only the find statements take it, through the overload below.
Status appendOrderByClause(std::string& out, const schema::Schema& s, const schema::Model& m,
                           const bj::value& orderBy,
                           std::vector<const schema::Field*>* fields = nullptr,
                           OrderSource source = OrderSource::kRows);
// InvalidArgument at ["orderBy"] when `terms` hold a _searchRank entry:
// for the statements that do not take one.
Status refuseSearchRank(const std::vector<OrderTerm>& terms);
// The same into ctx.sql over the rows of `m`, _searchRank entries
// included (their parameters taken from ctx).
Status appendOrderByClause(BuildContext& ctx, const schema::Model& m, const bj::value& orderBy);

// --- Full-text search (text_search.cpp) ---------------------------------------

// The configuration of a search that names none: the first datasource's
// "searchConfig" property, else "simple".
std::string searchConfigDefault(const schema::Schema& s);
// Appends `to_tsvector($a::regconfig, "col") @@ websearch_to_tsquery(
// $b::regconfig, $c)` for {search: text} in the operator object `ops` of
// String field `f` (the configuration from ops["searchConfig"], else
// searchConfigDefault). InvalidArgument at ["search"] for a field that is
// not a String (or is a list) and for a text that is not a string; at
// ["searchConfig"] for a configuration that is not a non-empty string.
Status appendSearchCondition(BuildContext& ctx, const schema::Model& m, const schema::Field& f,
                             const bj::object& ops, const bj::value& text);
// Reads {fields: [...], search: "text", sort: "asc" | "desc",
// searchConfig?: "..."}; sets `desc`. InvalidArgument with the path within
// the entry for an unknown or non-String field, a missing or non-string
// search, a missing or bad sort, an unknown key.
Result<std::shared_ptr<const SearchRank>> readSearchRank(const schema::Model& m,
                                                         const bj::value& v, bool& desc);
// Appends ts_rank(coalesce(<vector of field 1>, ''::tsvector) || ...,
// websearch_to_tsquery(...)), each vector the filter's expression.
void appendSearchRank(BuildContext& ctx, const SearchRank& r);
// to_tsvector('<config>'::regconfig, "col"), the configuration an escaped
// literal: the expression a @@searchIndex holds for `f`.
std::string searchVectorDDL(std::string_view config, const schema::Field& f);

// The key column pairs (related side, this side) that match the records
// of relation field `f` of `m` to a row of `m`, and the related model.
// Fails (a plain message, the caller names the relation) with "the
// relation declares no fields and references on either side" or "key
// field 'k' not found in model 'M'".
struct RelationJoin {
  const schema::Model* target = nullptr;
  std::vector<std::pair<const schema::Field*, const schema::Field*>> keys;
  // A many-to-many relation: the keys' related side is the join model's
  // column of this side (the related records are reached through the
  // pairs); `throughOther` is its column holding `targetKey`, the related
  // model's @id.
  const schema::Model* through = nullptr;
  const schema::Field* throughOther = nullptr;
  const schema::Field* targetKey = nullptr;
};
Result<RelationJoin> relationJoin(const schema::Schema& s, const schema::Model& m,
                                  const schema::Field& f);

// Compiles a filter object and appends its condition to ctx.sql (nothing
// when it is empty); errors as the filter language defines them.
Status compileWhere(BuildContext& ctx, const schema::Model& m, const bj::value& where);

// Where a filter is compiled: over the rows of `model`, named in the
// statement by `self` (the quoted table of the statement's own model when
// empty, else the quoted alias of a relation filter's subquery), `depth`
// relation filters deep below the statement's own model `top`. Columns in
// the filter stay unqualified: the innermost FROM that has the column is
// the model's own, as the field is looked up there.
struct FilterScope {
  const schema::Model* model;
  const schema::Model* top;
  std::string self;
  int depth = 0;
};
Status compileFilter(BuildContext& ctx, const FilterScope& scope, const bj::value& where);
// The condition of a filter on relation field `f` of scope.model
// (relation_filter.cpp): some / every / none for a list relation, is /
// isNot (or a filter of the related model directly, as is; null as is
// null) for a single one, each a correlated EXISTS / NOT EXISTS over the
// relation's key columns. Appends nothing for a filter that holds for
// every row (every: {}).
Status appendRelationFilter(BuildContext& ctx, const FilterScope& scope, const schema::Field& f,
                            const bj::value& v);
// The condition of a filter on Json field `f` of `m` (not a list;
// json_filter.cpp): a value that is no object is `equals` (null: IS NULL);
// an object of operators equals, not (the whole value; a missing one or
// SQL NULL never matches `not`), gt, gte, lt, lte (a number, string or
// boolean, compared only with a value of that JSON type), contains,
// startsWith, endsWith (a string, matching only a JSON string; mode
// insensitive as for String fields), arrayContains (an array holding the
// element, or every element of a list), hasKey (an object with that key),
// all applied to the value at `path` (a list of keys and integer indexes)
// when given. Bad input fails with InvalidArgument at [field, operator...].
Status appendJsonCondition(BuildContext& ctx, const schema::Model& m, const schema::Field& f,
                           const bj::value& v);
// Appends `keyword` (" WHERE ", " HAVING ", " AND ") and the compiled
// condition, or nothing when the condition is empty. Errors are put under
// the argument the filter came from: "having" for " HAVING ", else
// "where" (a relation's nested where is joined with " AND ").
Status appendCondition(BuildContext& ctx, const schema::Model& m, const bj::value& where,
                       std::string_view keyword);

// Writes the value side of the assignment of data value `v` to field `f`
// of `m` (update_operators.cpp): a placeholder for a plain value; for an
// object with exactly one of set / increment / decrement / multiply /
// divide, the placeholder of `set`, or "<table>.<col> <op> $n" for the
// others, which take a number (a whole one for Int and BigInt) and only
// Int, BigInt, Float and Decimal fields. A Json field takes any object as
// its value (boundValue reads its write forms); list fields have their own
// update forms. Errors name the field and the model.
Status appendAssignedValue(BuildContext& ctx, const schema::Model& m, const schema::Field& f,
                           const bj::value& v);

// --- Distinct reads (distinct.cpp) --------------------------------------------

// The fields that args["distinct"] names (one name or a list of names), in
// its order; empty when absent or an empty list. Errors: "distinct takes a
// field name or a list of field names", "distinct: field 'x' not found in
// model 'M'", "distinct: field 'x' is a relation of model 'M'".
Status readDistinct(const schema::Model& m, const bj::object& args,
                    std::vector<const schema::Field*>& out);
// Appends "DISTINCT ON (<cols>) ".
void appendDistinctOn(std::string& sql, const std::vector<const schema::Field*>& distinct);
// Appends the row source of a distinct read with an order: "(SELECT
// DISTINCT ON (<cols>) * FROM <rows> [WHERE <where>] ORDER BY <cols>[,
// <orderTerms>]) AS <table>", so that the first row of each group in the
// requested order is kept and the outer statement may order, limit and
// filter what the subquery gives. <rows> is appendRowSource of `orderBy`
// (the terms of relations read its value columns, which the subquery
// passes on).
Status appendDistinctSource(BuildContext& ctx, const schema::Model& m,
                            const std::vector<const schema::Field*>& distinct,
                            const bj::value* where, const bj::value* orderBy,
                            std::string_view orderTerms);
// The ORDER BY terms of `orderBy` without the keyword ("" for none, and for
// a null `orderBy`); errors of parseOrderBy.
Result<std::string> orderTerms(const schema::Schema& s, const schema::Model& m,
                               const bj::value* orderBy);

// The type of the values of a field's column: ColumnType without the
// serial pseudo-types (SERIAL -> INTEGER, BIGSERIAL -> BIGINT).
std::string_view columnValueType(const schema::Field& f);

// The value given to LIMIT or OFFSET for a "take" or "skip" value: int64
// unchanged; uint64 above the int64 range -> INT64_MAX; a double truncated
// toward zero and clamped to the int64 range; anything else unchanged.
bj::value limitValue(const bj::value& v);
// limitValue of the "take" or "skip" value `v` (`key`), refused with
// InvalidArgument at [key] when it is a negative number after truncation:
// "'take' must not be negative, got -1". A value that is not a number
// (null, a string, a boolean, an object, a list) is ignored: nullopt.
Result<std::optional<int64_t>> checkedLimit(std::string_view key, const bj::value& v);

// The per-parent value of "take" or "skip" (`name`) in a relation's args:
// nullopt when absent or not a number (ignored, as at the top level), else
// a whole number of 0 or more (as limitValue reads it); a negative one is
// InvalidArgument at [name]: "'take' of a relation must be a whole number
// of 0 or more".
Result<std::optional<int64_t>> perParentBound(const bj::object& args, std::string_view name);

// Appends the LIKE-escaped form of `text` (backslash, '%' and '_' escaped
// with a backslash, the default LIKE escape character).
void appendLikeEscaped(std::string& out, std::string_view text);

}  // namespace kestrum::builder::detail
