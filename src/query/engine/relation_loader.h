// The relation step: loads the related records that a query's args ask
// for ("include", relation entries of "select") for all parent rows at
// once and writes the rows with them attached as JSON text, nested to any
// depth.
//
// One statement per relation and nesting level, over the distinct non-null
// key values of all rows of the level above. Every level's rows come from
// the statement runner as JSON text cut where the relation members go
// (connector::RowPieces), together with the key values that the grouping
// needs; related rows are grouped by their key value, attached by index,
// and the answer is written once, at the end, by splicing each row's
// pieces with the text of its related rows. A belongs-to relation takes
// the last related row of a key, a single has-one the first, a list all of
// them in statement order.
//
// Counts: a `_count` entry of "include" or "select" (at any level; the
// later of the two wins) adds to every row a member "_count" holding one
// number per counted list relation, keys in ascending byte order:
// `true` counts every list relation of the model, {"select": {"<list
// relation>": true | false | {"where": {...}}}} the ones named (false
// leaves one out), `false` asks for nothing. One grouped statement per
// counted relation and level, over the same parent keys as a relation;
// rows without related rows count 0. Errors (nothing is run): "_count:
// unknown relation '<f>' of model '<M>'", "_count: relation '<f>' of model
// '<M>' is not a list", "_count: the value of '<f>' must be true, false or
// an object", "_count must be true, false or an object with a 'select'
// object"; a failed count reads "error counting relation '<f>': <cause>".
//
// Keys: rows are matched to their related rows by key columns (a
// belongs-to relation's foreign key, otherwise the referenced key; all
// columns of a compound key, a key with a null column matching nothing). When
// a level's "select" leaves out a key that its relations or counts need,
// the statement reads it all the same and the answer leaves it out, so
// that {"select": {"title": true, "author": true}} gets the author and no
// more members than it asked for. (The related rows' own key to their
// parent is written, as it always has been.)
//
// Bound: nested relations can repeat the same rows under many parents, so
// that the answer grows with the product of the fan-outs of the levels
// (users -> posts -> author -> posts -> ...). A related row shared by
// several parents is written once per parent; every copy after the first
// is counted with everything nested in it, and a request whose copies
// exceed kMaxRepeatedRelationRecords fails with
// "relation result too large: more than N repeated related records"
// instead of exhausting memory. Rows placed once are not counted: they are
// bounded by what the statements return.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "connector/connector.h"
#include "query/builder/builder.h"
#include "query/engine/statement_runner.h"
#include "schema/model.h"

namespace kestrum::engine {

inline constexpr int64_t kMaxRepeatedRelationRecords = 1'000'000;

// A relation that a request's args ask to load: a relation field of the
// model with the args for its records ({} for `true`).
struct RelationRequest {
  std::string_view fieldName;
  const boost::json::object* nestedArgs;  // never null
};

// The relations `args` asks to load for rows of `m` ("include", then the
// relation entries of "select"), in request order; `_count` is not one.
std::vector<RelationRequest> RelationsToLoad(const schema::Model& m,
                                             const boost::json::object& args);

// Whether `args` asks for any relation of the model `modelName` to be
// loaded or counted (a `_count` entry); false for an unknown model.
bool RequestsRelations(const schema::Schema& s, std::string_view modelName,
                       const boost::json::object& args);

// The database column of `fieldName` in the model `modelName` (the field's
// column name, or the snake_case form of the name when the field is
// unknown): the key under which rows carry the field's value.
std::string KeyColumn(const schema::Schema& s, std::string_view modelName,
                      std::string_view fieldName);

// One request's rows with their relations. Not shared between requests.
class RelationLoader {
 public:
  RelationLoader(const builder::Builder& b, connector::Statements& runner,
                 int64_t maxRepeated = kMaxRepeatedRelationRecords)
      : builder_(b), schema_(b.schema()), runner_(runner), maxRepeated_(maxRepeated) {}

  // Builds with `build` the statement returning the rows of `modelName`
  // that `args` asks for (with the keys its relations need), runs it,
  // loads the relations `args` asks for, and appends the rows as JSON text
  // to `out`: kAll an array of every row, kFirst the first row (its
  // relations alone loaded) or null. Returns the number of rows written.
  // Errors: the builder's, unchanged; the statement's own with `prefix`
  // ("scan error" for a conversion fault on the pool); "relation resolve
  // error: error loading relation '<f>': <cause>", the cause being a
  // builder error, "relation query error: ...", "relation scan error:
  // ...", a nested "error loading relation", or the bound above. On error
  // `out` may hold part of the text.
  Result<int64_t> Write(const Context& ctx, std::string_view modelName, builder::BuildRows build,
                        const boost::json::object& args, connector::RowShape shape,
                        std::string_view prefix, std::string& out);
  // As above over the given statement `q` (no builder error), which must
  // read the keys the relations of `args` need.
  Result<int64_t> Write(const Context& ctx, std::string_view modelName,
                        const builder::BuiltQuery& q, const boost::json::object& args,
                        connector::RowShape shape, std::string_view prefix, std::string& out);

 private:
  struct Level;
  struct Relation;
  struct Count;

  // Write over `q` for the planned top `level`.
  Result<int64_t> write(const Context& ctx, std::unique_ptr<Level> level,
                        const builder::BuiltQuery& q, connector::RowShape shape,
                        std::string_view prefix, std::string& out);
  // Plans a level of rows of `m` for `args`: the relations and counts it
  // loads, and its RowTextSpec: the key columns its rows keep (`groupKeys`,
  // the columns the parent level groups by, first; none at the top), cut
  // at the added members. Errors: those of `_count`.
  Result<std::unique_ptr<Level>> plan(const schema::Model* m, const boost::json::object& args,
                                      const std::vector<std::string>& groupKeys) const;
  // The args to build the statement of the planned `level` of `m` with:
  // `args`, or, when its "select" leaves out keys that the level's
  // relations and counts need, `keyed` (a copy selecting them too), their
  // columns then left out of the rows' text (level.spec.omit). The first
  // `shown` key columns are written anyway (a related level's key to its
  // parent).
  const boost::json::object& withKeys(Level& level, const schema::Model* m,
                                      const boost::json::object& args, std::size_t shown,
                                      boost::json::object& keyed) const;
  // Runs the statement of the planned `level`. At most `maxRows` rows are
  // kept.
  Status fetch(const Context& ctx, Level& level, const builder::BuiltQuery& q,
               std::size_t maxRows, std::string_view prefix, std::string_view scanPrefix);
  // Loads the relations of `level` (planned, fetched), nested first.
  Status loadRelations(const Context& ctx, Level& level);
  Status load(const Context& ctx, Level& level, Relation& rel);
  // Attaches the rows of rel.child, loaded, to the rows of `level`.
  template <class Keys>
  Status attach(Keys, Level& level, Relation& rel, bool belongsTo);
  // Counts the related rows of `count` for the rows of `level`.
  Status loadCount(const Context& ctx, Level& level, Count& count);
  // Whether the key of `width` columns from key column `k` of `level` is
  // one column whose non-null values are all int64s.
  static bool intKeys(const Level& level, std::size_t k, std::size_t width);
  // The distinct keys of `width` columns from key column `k` of `level`, in
  // first-seen order, passing over keys with a null column: values for
  // one column, lists of `width` values for a compound key.
  static boost::json::array distinctKeys(const Level& level, std::size_t k, std::size_t width);
  // Counts a copy of `weight` records against the bound.
  Status chargeCopy(int64_t weight);
  void writeRow(const Level& level, std::size_t row, std::string& out) const;
  // The "_count" member of a row.
  static void writeCounts(const Level& level, std::size_t row, std::string& out);

  const builder::Builder& builder_;
  const schema::Schema& schema_;
  connector::Statements& runner_;
  int64_t maxRepeated_;
  int64_t repeated_ = 0;
};

}  // namespace kestrum::engine
