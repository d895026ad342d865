// Nested writes: a create or update whose data also writes related
// records through relation fields.
//
// In create data a list relation (or a single relation whose key the other
// model holds) takes {"create": obj | [obj, ...], "connect": where |
// [where, ...]}; a single relation whose key this model holds takes
// {"create": obj} or {"connect": where} in place of the key fields. In
// update data both kinds also take "disconnect": a where or a list of them
// for a list, `true` for a single relation (the key fields must be
// optional). A many-to-many relation takes "create", "connect" and, in
// update data, "disconnect" and "set" (a where or a list of them: the
// record's pairs become exactly those), each adding or removing pairs in
// its join table; connecting a pair that is there already, or
// disconnecting one that is not, changes nothing. Creates nest to any
// depth the request's JSON allows.
//
// Records are written in key order: a record a row points at before that
// row (the connected or created target of a single relation first, then
// the record itself, then the rows of its list relations). The caller runs
// the whole write in one transaction and undoes all of it on any error;
// the writer itself only writes.
//
// Errors, before or between the statements: "relation '<f>' of model
// '<M>' takes an object of nested writes", "... does not take '<op>' in
// <create|update> data", "... takes one of 'create', 'connect'..." (two
// operations on a single relation), "data of model '<M>' gives both
// '<key>' and its relation '<f>'", "relation '<f>' of model '<M>' cannot
// be disconnected: '<key>' of model '<T>' is required", "connect: no record
// of model '<T>' matches the where of relation '<f>'", a nested failure
// wrapped as "nested <create|connect|disconnect> of relation '<f>'"; the
// builder's errors and the statements' ("<action> error: ...").
//
// Every target that a where names (the updated record, each connected or
// disconnected one) must be named by a key: Builder::CheckUniqueWhere,
// "connect on model 'User' needs a unique where: give id, or email". All
// of these are checked for the whole tree of nested writes before the
// first statement runs. An error about the arguments carries its path in
// the request's args (["data", "posts", "connect", 1]), also when the
// builder reported it for the statement of a nested record.
#pragma once

#include <boost/json.hpp>
#include <string_view>

#include "common/context.h"
#include "common/result.h"
#include "connector/connector.h"
#include "query/builder/builder.h"
#include "schema/model.h"

namespace kestrum::engine {

// Whether the "data" of `args` names a relation field of `modelName`.
bool HasNestedWrites(const schema::Schema& s, std::string_view modelName,
                     const boost::json::object& args);

class NestedWriter {
 public:
  // A record's data split into its columns and its relation writes.
  struct Plan;

  NestedWriter(const builder::Builder& b, connector::Statements& runner)
      : builder_(b), schema_(b.schema()), runner_(runner) {}

  // Runs the writes of `action` ("create" or "update") on `model` with
  // `args`; returns a where object that names the top record by its
  // primary key.
  Result<boost::json::object> Write(const Context& ctx, std::string_view model,
                                    std::string_view action, const boost::json::object& args);

 private:
  // Creates a record of `m` from `data`, found at `at` in the request's
  // args; its row (columns by name).
  Result<boost::json::object> create(const Context& ctx, const schema::Model& m,
                                     const boost::json::object& data, const ErrorPath& at);
  // Updates the record of `m` that `where` names; its row.
  Result<boost::json::object> update(const Context& ctx, const schema::Model& m,
                                     const boost::json::value& where,
                                     const boost::json::object& data);
  // The single relations' writes: their targets created or found, their
  // key values set (or nulled) in `scalars`. `at` is the path of the
  // record's data.
  Status writeSingles(const Context& ctx, const schema::Model& m, const Plan& plan,
                      boost::json::object& scalars, const ErrorPath& at);
  // The writes `ops` of the many-to-many relation `info` (to `target`) of
  // the record `row` of `m`: the pairs that set, create, connect and
  // disconnect make.
  Status writePairs(const Context& ctx, const schema::Model& m, const schema::RelationInfo& info,
                    const schema::Model& target, const boost::json::object& ops,
                    const boost::json::object& row, const ErrorPath& at);
  // Adds (or, with `add` false, removes) the pair of `self` and the
  // record `targetRow` of `target` in relation `info`.
  Status pairRecord(const Context& ctx, const schema::RelationInfo& info,
                    const schema::Model& target, const boost::json::value& self,
                    const boost::json::object& targetRow, bool add);
  // The list (and other-side single) relations' writes for the record `row`.
  Status writeLists(const Context& ctx, const schema::Model& m, const Plan& plan,
                    const boost::json::object& row, const ErrorPath& at);
  // The first row of `q` (null when there is none).
  Result<boost::json::value> firstRow(const Context& ctx, const builder::BuiltQuery& q,
                                      std::string_view prefix);

  const builder::Builder& builder_;
  const schema::Schema& schema_;
  connector::Statements& runner_;
};

}  // namespace kestrum::engine
