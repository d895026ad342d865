// Relation loading for answers written as JSON text.
//
// The same statements, grouping, attachment rules, errors and bound as
// RelationLoader (relation_loader.h), without building rows as values:
// every level's rows come from the connector as JSON text cut where the
// relation members go (connector::RowPieces), together with the key values
// that the grouping needs; related rows are attached by index, and the
// answer is written once, at the end, by splicing each row's pieces with
// the text of its related rows.
//
// A related row shared by several parents is written once per parent; the
// copies count against kMaxRepeatedRelationRecords exactly as in
// RelationLoader.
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
#include "query/engine/relation_loader.h"
#include "query/engine/statement_runner.h"
#include "schema/model.h"

namespace kestrum::engine {

// One request's rows with their relations. Not shared between requests.
class JsonRelationLoader {
 public:
  JsonRelationLoader(const builder::Builder& b, PoolRunner& runner,
                     int64_t maxRepeated = kMaxRepeatedRelationRecords)
      : builder_(b), schema_(b.schema()), runner_(runner), maxRepeated_(maxRepeated) {}

  // Runs `q`, a statement returning rows of `modelName`, loads the
  // relations `args` asks for, and appends the rows as JSON text to `out`:
  // kAll an array of every row, kFirst the first row (its relations alone
  // loaded) or null. Returns the number of rows written. Errors: the
  // statement's own with `prefix` ("scan error" for a conversion fault);
  // relation errors as RelationLoader's, wrapped in
  // "relation resolve error". On error `out` may hold part of the text.
  Result<int64_t> Write(const Context& ctx, std::string_view modelName,
                        const builder::BuiltQuery& q, const boost::json::object& args,
                        connector::JsonRows shape, std::string_view prefix, std::string& out);

 private:
  struct Level;
  struct Relation;

  // Runs a statement of rows of `m`; `groupKey`, when not empty, is kept as
  // the first key column (the column the parent level groups by). At most
  // `maxRows` rows are kept.
  Result<std::unique_ptr<Level>> fetch(const Context& ctx, const schema::Model* m,
                                       const boost::json::object& args,
                                       const builder::BuiltQuery& q, const std::string& groupKey,
                                       std::size_t maxRows, std::string_view prefix,
                                       std::string_view scanPrefix);
  // Loads the relations of `level` (planned by fetch), nested first.
  Status loadRelations(const Context& ctx, Level& level);
  Status load(const Context& ctx, Level& level, Relation& rel);
  // Attaches the rows of rel.child, loaded, to the rows of `level`.
  template <class Keys>
  Status attach(Keys, Level& level, Relation& rel, bool belongsTo);
  // Whether every non-null value of key column `k` of `level` is an int64.
  static bool intKeys(const Level& level, std::size_t k);
  Status chargeCopy(int64_t weight);
  void writeRow(const Level& level, std::size_t row, std::string& out) const;

  const builder::Builder& builder_;
  const schema::Schema& schema_;
  PoolRunner& runner_;
  int64_t maxRepeated_;
  int64_t repeated_ = 0;
};

}  // namespace kestrum::engine
