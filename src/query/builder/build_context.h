// Internal pieces shared by the statement builders: the per-build context
// (statement text, argument list, placeholder counter) and the helpers that
// write names, column lists, orderings and filters into it.
#pragma once

#include <boost/json.hpp>
#include <charconv>
#include <string>
#include <string_view>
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
Status checkWriteData(const Builder& b, const schema::Model& m, const bj::object& data);

// The value bound for field `f` of a model of `s`: for a DateTime field a
// time with an offset becomes the same instant in UTC
// ("2024-01-01T10:00:00+02:00" is bound as "2024-01-01T08:00:00Z"; the
// column has no zone and would drop the offset), for an enum field a
// member's schema name becomes its label (enumLabels), also element by
// element in a list; any other value as it is.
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
// Appends " ORDER BY <terms>" when orderBy yields at least one term; with
// `fields`, appends the field of each term to it.
void appendOrderByClause(std::string& out, const schema::Schema& s, const schema::Model& m,
                         const bj::value& orderBy,
                         std::vector<const schema::Field*>* fields = nullptr);

// Where the NULLs of an order term sort: kDefault is PostgreSQL's own
// placement, last ascending and first descending.
enum class NullsPlacement { kDefault, kFirst, kLast };

// One term of an ordering, as orderBy gives it.
struct OrderTerm {
  const schema::Field* field = nullptr;
  bool desc = false;
  NullsPlacement nulls = NullsPlacement::kDefault;

  // Whether NULLs come before every value in this term's order.
  bool nullsFirst() const {
    return nulls == NullsPlacement::kDefault ? desc : nulls == NullsPlacement::kFirst;
  }
};

// The terms of orderBy (an object, or a list of objects, of field name to
// direction) in order; keys naming no field of `m` are passed over, as
// appendOrderByClause passes them over.
void readOrderTerms(const schema::Model& m, const bj::value& orderBy, std::vector<OrderTerm>& out);
// Appends one term of an ordering of the rows of `m`, a model of `s`:
// "<col> ASC" or "<col> DESC", with " NULLS FIRST" or " NULLS LAST" when
// the term places its NULLs explicitly. The column of a mappedEnum field
// is qualified by the table ("t"."c"): the statement answers an output
// column of that name holding schema names, and a bare name in ORDER BY
// would sort by it rather than by the stored label that filters and
// cursors compare.
void appendOrderTerm(std::string& out, const schema::Schema& s, const schema::Model& m,
                     const OrderTerm& t);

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
// Appends `keyword` (" WHERE ", " HAVING ", " AND ") and the compiled
// condition, or nothing when the condition is empty.
Status appendCondition(BuildContext& ctx, const schema::Model& m, const bj::value& where,
                       std::string_view keyword);

// Writes the value side of the assignment of data value `v` to field `f`
// of `m` (update_operators.cpp): a placeholder for a plain value; for an
// object with exactly one of set / increment / decrement / multiply /
// divide, the placeholder of `set`, or "<table>.<col> <op> $n" for the
// others, which take a number (a whole one for Int and BigInt) and only
// Int, BigInt, Float and Decimal fields. Json and list fields take their
// object as a plain value. Errors name the field and the model.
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
// DISTINCT ON (<cols>) * FROM <table> [WHERE <where>] ORDER BY <cols>[,
// <orderTerms>]) AS <table>", so that the first row of each group in the
// requested order is kept and the outer statement may order, limit and
// filter what the subquery gives.
Status appendDistinctSource(BuildContext& ctx, const schema::Model& m,
                            const std::vector<const schema::Field*>& distinct,
                            const bj::value* where, std::string_view orderTerms);
// The ORDER BY terms of `orderBy` without the keyword ("" for none).
std::string orderTerms(const schema::Schema& s, const schema::Model& m, const bj::value* orderBy);

// The type of the values of a field's column: ColumnType without the
// serial pseudo-types (SERIAL -> INTEGER, BIGSERIAL -> BIGINT).
std::string_view columnValueType(const schema::Field& f);

// The value given to LIMIT or OFFSET for a "take" or "skip" value: int64
// unchanged; uint64 above the int64 range -> INT64_MAX; a double truncated
// toward zero and clamped to the int64 range; anything else unchanged.
bj::value limitValue(const bj::value& v);

// Appends the LIKE-escaped form of `text` (backslash, '%' and '_' escaped
// with a backslash, the default LIKE escape character).
void appendLikeEscaped(std::string& out, std::string_view text);

}  // namespace kestrum::builder::detail
