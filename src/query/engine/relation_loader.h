// The relation step: loads the related records that a query's args ask
// for ("include", relation entries of "select") for all parent rows at
// once and attaches them to the rows in place, nested to any depth.
//
// One statement per relation and nesting level, over the distinct non-null
// key values of all rows of the level above; related rows are grouped in
// memory by their key value and moved into their parent rows. A related
// row is copied only when several parents share it (a belongs-to target,
// or parents with equal key values).
//
// Bound: nested relations can repeat the same rows under many parents, so
// that the answer grows with the product of the fan-outs of the levels
// (users -> posts -> author -> posts -> ...). Every copy is counted with
// everything nested in it, and a request whose copies exceed
// kMaxRepeatedRelationRecords fails with
// "relation result too large: more than N repeated related records"
// instead of exhausting memory. Rows placed once are not counted: they are
// bounded by what the statements return.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/result.h"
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
// relation entries of "select"), in request order.
std::vector<RelationRequest> RelationsToLoad(const schema::Model& m,
                                             const boost::json::object& args);

// Whether `args` asks for any relation of the model `modelName` to be
// loaded; false for an unknown model.
bool RequestsRelations(const schema::Schema& s, std::string_view modelName,
                       const boost::json::object& args);

// The database column of `fieldName` in the model `modelName` (the field's
// column name, or the snake_case form of the name when the field is
// unknown): the key under which rows carry the field's value.
std::string KeyColumn(const schema::Schema& s, std::string_view modelName,
                      std::string_view fieldName);

// One relation step of one request. Not shared between requests.
class RelationLoader {
 public:
  RelationLoader(const builder::Builder& b, StatementRunner& runner,
                 int64_t maxRepeated = kMaxRepeatedRelationRecords)
      : builder_(b), schema_(b.schema()), runner_(runner), maxRepeated_(maxRepeated) {}

  // Loads and attaches the relations of `args` to `rows` (rows of
  // `modelName`). Errors: "model '<M>' not found", "error loading relation
  // '<f>': <cause>", the cause being a builder error, "relation query
  // error: ...", "relation scan error: ...", a nested "error loading
  // relation", or the bound above.
  Status Resolve(const Context& ctx, std::string_view modelName, boost::json::array& rows,
                 const boost::json::object& args);

 private:
  // `weights[i]` is the number of records row i holds, itself included;
  // loading adds the weight of what is attached to it.
  Status resolve(const Context& ctx, std::string_view modelName, boost::json::array& rows,
                 const boost::json::object& args, std::vector<int64_t>& weights);
  Status loadHasManyOrHasOne(const Context& ctx, const schema::Model& m,
                             boost::json::array& rows, std::vector<int64_t>& weights,
                             const schema::RelationInfo& info,
                             const boost::json::object& nestedArgs);
  Status loadBelongsTo(const Context& ctx, const schema::Model& m, boost::json::array& rows,
                       std::vector<int64_t>& weights, const schema::RelationInfo& info,
                       const boost::json::object& nestedArgs);
  // Runs a relation statement and loads the related rows' own relations;
  // `weights` receives their weights.
  Result<boost::json::array> fetchRelated(const Context& ctx, const builder::BuiltQuery& q,
                                          std::string_view targetModel,
                                          const boost::json::object& nestedArgs,
                                          std::vector<int64_t>& weights);
  // Counts a copy of `weight` records against the bound.
  Status chargeCopy(int64_t weight);

  const builder::Builder& builder_;
  const schema::Schema& schema_;
  StatementRunner& runner_;
  int64_t maxRepeated_;
  int64_t repeated_ = 0;
};

}  // namespace kestrum::engine
