/*
 * Writes one record and the related records nested in its data, as a series of statements on one
 * runner. planOf splits the data into the record's own columns and its relation writes, and checks
 * the tree before anything is sent. A relation whose key sits on the record is then resolved
 * first, the record itself is written, and relations whose key sits elsewhere follow, because they
 * need values from the written row. create calls itself for nested creates, so each level repeats
 * this order. Nothing here opens or undoes a transaction: after an error earlier statements may
 * have run, and the caller has to roll them back.
 */
#include "query/engine/nested_writes.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/engine/statement_runner.h"

namespace kestrum::engine {

namespace bj = boost::json;

namespace {

// A write's target record that does not exist, of `model`.
Error notFound(std::string message, const std::string& model) {
  Error e(std::move(message), ErrorKind::kRecordNotFound);
  e.mutableDetails().model = model;
  return e;
}

// Gives null both when "data" is absent and when it is not an object, so callers have a single
// case to handle.
const bj::object* dataOf(const bj::object& args) {
  const bj::value* d = args.if_contains("data");
  return d != nullptr ? d->if_object() : nullptr;
}

std::string relationText(const schema::Model& m, std::string_view field) {
  std::string s = "relation '";
  s.append(field).append("' of model '").append(m.name).append("'");
  return s;
}

// The value of field `name` of model `m` in a row keyed by column.
bj::value columnValue(const schema::Model& m, const bj::object& row, std::string_view name) {
  // Rows are keyed by database column name while requests and relation infos use field names, so
  // the name is translated through the schema first. An unknown field or a column missing from the
  // row gives a null value, not an error.
  const schema::Field* f = m.GetFieldByName(name);
  const bj::value* v = f != nullptr ? row.if_contains(builder::ColumnDBName(*f)) : nullptr;
  return v != nullptr ? *v : bj::value();
}

// `at` followed by `steps`.
ErrorPath pathOf(const ErrorPath& at, std::initializer_list<PathElem> steps) {
  ErrorPath p = at;
  p.insert(p.end(), steps.begin(), steps.end());
  return p;
}

// `e` with the path it has, which starts with `from` (the keys under
// which a statement's args held what the request has at `at`), moved to
// `at`; an error without a path, or with another one, is left as it is.
Error relocated(Error e, const ErrorPath& from, const ErrorPath& at) {
  const ErrorDetails* d = e.details();
  // The size test has to come before std::equal, which reads from.size() elements of the path
  // without a bound of its own.
  if (d == nullptr || !d->path || d->path->size() < from.size() ||
      !std::equal(from.begin(), from.end(), d->path->begin())) {
    return e;
  }
  // With `from` {"where"}, `at` {"data", "author", "connect"} and an error path {"where", "id"},
  // the result is {"data", "author", "connect", "id"}. The new path is complete before
  // mutableDetails is called, so `d` is not read after the details change.
  ErrorPath p = at;
  p.insert(p.end(), d->path->begin() + static_cast<std::ptrdiff_t>(from.size()), d->path->end());
  e.mutableDetails().path = std::move(p);
  return e;
}

// `e` with `at` put before its path, when it has one; a refused argument
// without a path is at `at` itself.
Error prefixed(Error e, const ErrorPath& at) {
  const ErrorDetails* d = e.details();
  if (e.kind() == ErrorKind::kInvalidArgument && (d == nullptr || !d->path)) {
    e.mutableDetails().path = at;
    return e;
  }
  // An empty `from` matches every path, so `at` is simply put in front: {"posts", "create", 1}
  // with `at` {"data"} becomes {"data", "posts", "create", 1}.
  return relocated(std::move(e), {}, at);
}

// `v` itself as a list when it is one, else a list of `v`.
std::vector<const bj::value*> eachOf(const bj::value& v) {
  // The pointers lead into `v`, which must outlive the list. An empty array gives an empty list,
  // so the loops over it write nothing.
  std::vector<const bj::value*> out;
  if (const bj::array* a = v.if_array()) {
    for (const bj::value& e : *a) out.push_back(&e);
  } else {
    out.push_back(&v);
  }
  return out;
}

}  // namespace

// True as soon as one key of "data" names a relation field, whatever its value is; a malformed
// value is left for planOf to refuse. An unknown model or missing data gives false.
bool HasNestedWrites(const schema::Schema& s, std::string_view modelName, const bj::object& args) {
  const schema::Model* m = s.GetModelByName(modelName);
  const bj::object* data = dataOf(args);
  if (m == nullptr || data == nullptr) return false;
  for (const auto& kv : *data) {
    const schema::Field* f = m->GetFieldByName(std::string_view(kv.key().data(), kv.key().size()));
    if (f != nullptr && f->type.isModel) return true;
  }
  return false;
}

// A record's data split into its own columns and its relation writes.
struct NestedWriter::Plan {
  // `target` points into the schema and `ops` into the request's data, so both must outlive the
  // plan.
  struct Relation {
    schema::RelationInfo info;
    const schema::Model* target = nullptr;
    const bj::object* ops = nullptr;
    bool single = false;  // this model holds the key
  };
  // Copied, not pointed to, because writeSingles adds the key values of single relations before
  // the statement is built.
  bj::object scalars;
  std::vector<Relation> relations;
};

namespace {

// The wheres of `op` ("connect", "disconnect") on relation `name`, whose
// target is `target`: each must name one record by a key (a disconnect of
// `true` names the record pointing here). Paths from the record's data.
Status checkTargets(const builder::Builder& b, const schema::Model& target, std::string_view name,
                    std::string_view op, const bj::value& v, bool single) {
  // For a single relation the value is taken as one where even if it is an array, so a list
  // reaches CheckUniqueWhere whole instead of being split up.
  const std::vector<const bj::value*> wheres =
      single ? std::vector<const bj::value*>{&v} : eachOf(v);
  for (std::size_t i = 0; i < wheres.size(); ++i) {
    if (op == "disconnect" && wheres[i]->is_bool()) continue;
    auto set = b.CheckUniqueWhere(op, target, wheres[i]);
    if (set) continue;
    ErrorPath at{std::string(name), std::string(op)};
    // The index is part of the path only when the request gave a list: {"posts", "connect", 2} for
    // the third element, {"posts", "connect"} for a lone where.
    if (v.is_array() && !single) at.emplace_back(static_cast<int64_t>(i));
    return prefixed(std::move(set).error(), at);
  }
  return Ok();
}

// The plan of a record's data; checks what can be checked before writing,
// for the nested creates' data too (so the whole tree is checked before
// the first write). Errors about the arguments carry their path from
// `data`.
Result<NestedWriter::Plan> planOf(const builder::Builder& b, const schema::Model& m,
                                  const bj::object& data, bool update) {
  const schema::Schema& s = b.schema();
  NestedWriter::Plan plan;
  for (const auto& kv : data) {
    std::string_view name(kv.key().data(), kv.key().size());
    const schema::Field* f = m.GetFieldByName(name);
    // Names the model does not know stay among the scalars too; they are not judged here but
    // passed on with the columns.
    if (f == nullptr || !f->type.isModel) {
      plan.scalars.emplace(kv.key(), kv.value());
      continue;
    }
    const bj::object* ops = kv.value().if_object();
    if (ops == nullptr) {
      return InvalidArgument(relationText(m, name) + " takes an object of nested writes", {std::string(name)});
    }
    std::optional<schema::RelationInfo> info = m.GetRelationInfo(name, s);
    const schema::Model* target = info ? s.GetModelByName(info->targetModel) : nullptr;
    // The two key lists are read in step later, refFields[i] for fkFields[i], or through front(),
    // so they must be non-empty and of equal length.
    if (!info || target == nullptr || info->fkFields.empty() ||
        info->fkFields.size() != info->refFields.size()) {
      return InvalidArgument(relationText(m, name) + " cannot be written through", {std::string(name)});
    }
    NestedWriter::Plan::Relation rel;
    // This flag decides the order of writing: a belongs-to relation is settled before the record,
    // since its key is a column of the record; the others wait until the record exists.
    rel.single = info->direction == schema::RelationDirection::kBelongsTo;
    const bool pairs = info->direction == schema::RelationDirection::kManyToMany;
    for (const auto& op : *ops) {
      std::string_view k(op.key().data(), op.key().size());
      // Create data takes 'create' and 'connect'. Update data adds 'disconnect', and for
      // many-to-many relations also 'set', since a new record has no earlier links to remove or
      // replace.
      if (k != "create" && k != "connect" && !(update && k == "disconnect") &&
          !(update && pairs && k == "set")) {
        std::string msg = relationText(m, name);
        msg.append(" does not take '").append(k).append("' in ").append(update ? "update" : "create");
        msg.append(" data");
        return InvalidArgument(std::move(msg), {std::string(name), std::string(k)});
      }
    }
    // The record has one set of key columns for this relation, so two operations would compete for
    // it. An empty object passes and writes nothing.
    if (rel.single && ops->size() > 1) {
      return InvalidArgument(
          relationText(m, name) + " takes one of 'create', 'connect'" + (update ? ", 'disconnect'" : ""),
          {std::string(name)});
    }
    for (std::string_view op :
         {std::string_view("connect"), std::string_view("disconnect"), std::string_view("set")}) {
      const bj::value* v = ops->if_contains(op);
      // 'disconnect' of a single relation carries no where; its value is checked further down.
      if (v == nullptr || (rel.single && op == "disconnect")) continue;
      // Pairs are removed by naming the other record, so a boolean cannot stand for a where here,
      // as it can in a one-to-many disconnect.
      if (pairs && op != "connect" && v->is_bool()) {
        return InvalidArgument(relationText(m, name) + ": '" + std::string(op) +
                                   "' takes a where or a list of them",
                               {std::string(name), std::string(op)});
      }
      KS_TRY(checkTargets(b, *target, name, op, *v, rel.single));
    }
    if (const bj::value* c = ops->if_contains("create")) {
      const std::vector<const bj::value*> creates =
          rel.single ? std::vector<const bj::value*>{c} : eachOf(*c);
      for (std::size_t i = 0; i < creates.size(); ++i) {
        const bj::object* childData = creates[i]->if_object();
        if (childData == nullptr) continue;  // refused when it is written
        // Nested data follows the rules of create even inside an update, hence the false. The
        // child's plan is dropped: this call is made for its errors, and create plans the data
        // again when it writes it.
        auto child = planOf(b, *target, *childData, false);
        if (child) continue;
        ErrorPath at{std::string(name), std::string("create")};
        if (c->is_array() && !rel.single) at.emplace_back(static_cast<int64_t>(i));
        return prefixed(std::move(child).error(), at);
      }
    }
    // The model whose table has the key columns: this one for a belongs-to relation, otherwise the
    // target.
    const schema::Model& holder = rel.single ? m : *target;
    // A pair of a many-to-many relation is removed, not a key nulled.
    if (const bj::value* d = pairs ? nullptr : ops->if_contains("disconnect")) {
      if (rel.single && !(d->is_bool() && d->get_bool())) {
        return InvalidArgument(relationText(m, name) + ": 'disconnect' of a single relation must be true",
                               {std::string(name), std::string("disconnect")});
      }
      // Disconnecting sets every key column to null, so one required column in a compound key is
      // enough to refuse it.
      for (const std::string& key : info->fkFields) {
        const schema::Field* kf = holder.GetFieldByName(key);
        if (kf == nullptr || !kf->isOptional) {
          return InvalidArgument(relationText(m, name) + " cannot be disconnected: '" + key + "' of model '" +
                                     holder.name + "' is required",
                                 {std::string(name), std::string("disconnect")});
        }
      }
    }
    // Moved only now because the checks above still read the key fields from `info`.
    rel.info = std::move(*info);
    rel.target = target;
    rel.ops = ops;
    plan.relations.push_back(std::move(rel));
  }
  // Done after the loop because the keys of the data come in any order: 'authorId' may stand
  // before or after 'author'. Without this check writeSingles would overwrite the value the
  // request gave.
  for (const auto& rel : plan.relations) {
    if (!rel.single) continue;
    for (const std::string& key : rel.info.fkFields) {
      if (plan.scalars.contains(key)) {
        return Error("data of model '" + m.name + "' gives both '" + key + "' and its relation '" +
                     rel.info.fieldName + "'");
      }
    }
  }
  return plan;
}

}  // namespace

Result<bj::value> NestedWriter::firstRow(const Context& ctx, const builder::BuiltQuery& q,
                                         std::string_view prefix) {
  // No row is not an error at this level: it comes back as a null value, and callers test
  // is_object() to decide what an absent record means.
  auto r = runner_.Query(ctx, q.sql, q.args);
  if (!r) return StatementError(runner_, std::move(r).error(), prefix, {});
  if (r->rows.empty()) return bj::value();
  return std::move(r->rows[0]);
}

Status NestedWriter::writeSingles(const Context& ctx, const schema::Model& m, const Plan& plan,
                                  bj::object& scalars, const ErrorPath& at) {
  // Runs before the record's own statement and sends its results through `scalars`, so the insert
  // or update that follows already holds the keys.
  for (const Plan::Relation& rel : plan.relations) {
    if (!rel.single) continue;
    const std::vector<std::string>& keys = rel.info.fkFields;
    if (rel.ops->contains("disconnect")) {
      // No statement is sent here; the nulls become part of the record's own update.
      for (const std::string& key : keys) scalars[key] = nullptr;
      continue;
    }
    bj::object target;
    if (const bj::value* c = rel.ops->if_contains("create")) {
      const bj::object* data = c->if_object();
      if (data == nullptr) return Error(relationText(m, rel.info.fieldName) + ": 'create' takes an object");
      // The target goes in with its whole subtree before this record, because its key may only be
      // known from the row the insert returns.
      auto row = create(ctx, *rel.target, *data, pathOf(at, {rel.info.fieldName, std::string("create")}));
      if (!row) return std::move(row).error().wrap("nested create of relation '" + rel.info.fieldName + "'");
      target = std::move(*row);
    } else if (const bj::value* w = rel.ops->if_contains("connect")) {
      bj::object findArgs;
      // The target is read first because the where may use another unique field than the one the
      // key refers to: a where on 'slug' may find the row with id 7, and 'authorId' then needs the
      // 7.
      findArgs["where"] = *w;
      auto built = builder_.BuildFindUnique(rel.target->name, findArgs);
      if (!built) {
        return relocated(std::move(built).error(), {std::string("where")},
                         pathOf(at, {rel.info.fieldName, std::string("connect")}));
      }
      const builder::BuiltQuery& q = *built;
      KS_ASSIGN_OR_RETURN(bj::value row, firstRow(ctx, q, "connect error"));
      if (!row.is_object()) {
        return notFound("connect: no record of model '" + rel.target->name +
                            "' matches the where of relation '" + rel.info.fieldName + "'",
                        rel.target->name);
      }
      target = std::move(row.as_object());
    } else {
      continue;  // {}: nothing to write
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // With fkFields {"authorId"}, refFields {"id"} and a target row whose id is 7, this sets
      // scalars["authorId"] to 7. Compound keys are filled position by position.
      scalars[keys[i]] = columnValue(*rel.target, target, rel.info.refFields[i]);
    }
  }
  return Ok();
}

Status NestedWriter::pairRecord(const Context& ctx, const schema::RelationInfo& info,
                                const schema::Model& target, const bj::value& self,
                                const bj::object& targetRow, bool add) {
  // For a many-to-many relation fkFields names the target's field and refFields, read in
  // writePairs, this record's field. One column from each side makes the pair.
  const bj::value other = columnValue(target, targetRow, info.fkFields.front());
  KS_ASSIGN_OR_RETURN(builder::BuiltQuery q, add ? builder_.BuildJoinInsert(info, self, other)
                                                 : builder_.BuildJoinDelete(info, self, &other));
  auto r = runner_.Execute(ctx, q.sql, q.args);
  if (!r) {
    return StatementError(runner_, std::move(r).error(), add ? "connect error" : "disconnect error",
                          {});
  }
  return Ok();
}

// set, then create, connect and disconnect: set replaces the record's
// pairs with those it names; every other pair of the record is left.
Status NestedWriter::writePairs(const Context& ctx, const schema::Model& m,
                                const schema::RelationInfo& info, const schema::Model& target,
                                const bj::object& ops, const bj::object& row, const ErrorPath& at) {
  const std::string& name = info.fieldName;
  const bj::value self = columnValue(m, row, info.refFields.front());
  auto elementAt = [&](std::string_view op, const bj::value& given, std::size_t i) {
    ErrorPath p = pathOf(at, {name, std::string(op)});
    if (given.is_array()) p.emplace_back(static_cast<int64_t>(i));
    return p;
  };
  // Clearing has to come before the creates and connects, or the pairs they add would be deleted
  // too. With pairs to 1 and 2, a set of [2, 3] removes both and then adds 2 and 3; an empty list
  // leaves none from before.
  if (ops.contains("set")) {
    KS_ASSIGN_OR_RETURN(builder::BuiltQuery q, builder_.BuildJoinDelete(info, self, nullptr));
    if (auto r = runner_.Execute(ctx, q.sql, q.args); !r) {
      return StatementError(runner_, std::move(r).error(), "set error", {});
    }
  }
  if (const bj::value* c = ops.if_contains("create")) {
    const std::vector<const bj::value*> creates = eachOf(*c);
    for (std::size_t ci = 0; ci < creates.size(); ++ci) {
      const bj::object* data = creates[ci]->if_object();
      if (data == nullptr) return Error(relationText(m, name) + ": 'create' takes objects");
      auto child = create(ctx, target, *data, elementAt("create", *c, ci));
      if (!child) return std::move(child).error().wrap("nested create of relation '" + name + "'");
      // The child must be written first: the pair needs the key value from its returned row.
      KS_TRY(pairRecord(ctx, info, target, self, *child, true));
    }
  }
  // Each where names one record; one that connect or set names must
  // exist, one that disconnect names may be gone or not paired.
  for (std::string_view op :
       {std::string_view("set"), std::string_view("connect"), std::string_view("disconnect")}) {
    // The order settles overlaps: a record named by both 'connect' and 'disconnect' is paired and
    // then unpaired, so it ends up not paired.
    const bj::value* v = ops.if_contains(op);
    if (v == nullptr) continue;
    const bool add = op != "disconnect";
    const std::vector<const bj::value*> wheres = eachOf(*v);
    for (std::size_t wi = 0; wi < wheres.size(); ++wi) {
      bj::object findArgs;
      findArgs["where"] = *wheres[wi];
      auto built = builder_.BuildFindUnique(target.name, findArgs);
      if (!built) {
        return relocated(std::move(built).error(), {std::string("where")}, elementAt(op, *v, wi));
      }
      // The pair holds the target's key value, which the where need not contain, so the record is
      // looked up even for a disconnect.
      KS_ASSIGN_OR_RETURN(bj::value found, firstRow(ctx, *built, std::string(op) + " error"));
      if (!found.is_object()) {
        if (!add) continue;
        return notFound(std::string(op) + ": no record of model '" + target.name +
                            "' matches the where of relation '" + name + "'",
                        target.name);
      }
      KS_TRY(pairRecord(ctx, info, target, self, found.as_object(), add));
    }
  }
  return Ok();
}

Status NestedWriter::writeLists(const Context& ctx, const schema::Model& m, const Plan& plan,
                                const bj::object& row, const ErrorPath& at) {
  for (const Plan::Relation& rel : plan.relations) {
    if (rel.single) continue;
    if (rel.info.direction == schema::RelationDirection::kManyToMany) {
      KS_TRY(writePairs(ctx, m, rel.info, *rel.target, *rel.ops, row, at));
      continue;
    }
    const std::vector<std::string>& keys = rel.info.fkFields;
    const std::string& name = rel.info.fieldName;
    // The values that point at this record, by the target's key fields.
    bj::object pointing;
    // For a record with id 7 and a target key 'authorId' that refers to 'id', this gives
    // {"authorId": 7}. The values come from the written row, so keys made by the database are
    // included.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      pointing[keys[i]] = columnValue(m, row, rel.info.refFields[i]);
    }
    // The path of element i of what `op` was given.
    auto elementAt = [&](std::string_view op, const bj::value& given, std::size_t i) {
      ErrorPath p = pathOf(at, {name, std::string(op)});
      if (given.is_array()) p.emplace_back(static_cast<int64_t>(i));
      return p;
    };
    if (const bj::value* c = rel.ops->if_contains("create")) {
      const std::vector<const bj::value*> creates = eachOf(*c);
      for (std::size_t ci = 0; ci < creates.size(); ++ci) {
        const bj::value* e = creates[ci];
        const bj::object* data = e->if_object();
        if (data == nullptr) return Error(relationText(m, name) + ": 'create' takes objects");
        for (const std::string& key : keys) {
          // The parent supplies this key, and the assignment below would silently replace the
          // request's value, so giving it is refused.
          if (data->contains(key)) {
            return Error(relationText(m, name) + " sets '" + key + "' of its created records");
          }
        }
        // A copy, since the request's data is const. It has to live until create returns, because
        // the child's plan points into it.
        bj::object childData = *data;
        for (const auto& kv : pointing) childData[kv.key()] = kv.value();
        auto child = create(ctx, *rel.target, childData, elementAt("create", *c, ci));
        if (!child) return std::move(child).error().wrap("nested create of relation '" + name + "'");
      }
    }
    // connect points the matching record at this one; disconnect points
    // the matching records that point here at nothing.
    for (std::string_view op : {std::string_view("connect"), std::string_view("disconnect")}) {
      const bj::value* v = rel.ops->if_contains(op);
      if (v == nullptr) continue;
      const bool connect = op == "connect";
      const std::vector<const bj::value*> wheres = eachOf(*v);
      for (std::size_t wi = 0; wi < wheres.size(); ++wi) {
        const bj::value* w = wheres[wi];
        bj::object args;
        bj::object data;
        // The same update serves both operations: {"authorId": 7} to connect, {"authorId": null}
        // to disconnect.
        for (const auto& kv : pointing) data[kv.key()] = connect ? kv.value() : bj::value();
        if (connect) {
          args["where"] = *w;
        } else {
          bj::array both;
          // The second condition limits the update to records that point here; without it,
          // disconnect could detach a record that belongs to another parent. For `true` the first
          // item is an empty object, leaving `pointing` as the filter.
          both.push_back(w->is_bool() ? bj::value(bj::object()) : *w);
          both.push_back(pointing);
          args["where"] = bj::object{{"AND", std::move(both)}};
        }
        args["data"] = std::move(data);
        auto built = builder_.BuildUpdateMany(rel.target->name, args);
        if (!built) {
          // The where was given to the statement as is (connect) or as
          // the first item of an AND (disconnect).
          const ErrorPath from = connect ? ErrorPath{std::string("where")}
                                         : ErrorPath{std::string("where"), std::string("AND"), int64_t{0}};
          return relocated(std::move(built).error(), from, elementAt(op, *v, wi));
        }
        const builder::BuiltQuery& q = *built;
        auto r = runner_.Execute(ctx, q.sql, q.args);
        if (!r) {
          return StatementError(runner_, std::move(r).error(), connect ? "connect error" : "disconnect error", {});
        }
        // The affected count stands in for a lookup: zero means that the where found no record. A
        // disconnect that touches nothing is accepted.
        if (connect && r->rowsAffected == 0) {
          return notFound("connect: no record of model '" + rel.target->name +
                              "' matches the where of relation '" + name + "'",
                          rel.target->name);
        }
      }
    }
  }
  return Ok();
}

Result<bj::object> NestedWriter::create(const Context& ctx, const schema::Model& m,
                                        const bj::object& data, const ErrorPath& at) {
  // Nested data is planned a second time here. For a one-to-many child it now also holds the
  // parent's key fields, so a child that names its parent through its own relation as well is
  // refused at this point.
  auto planned = planOf(builder_, m, data, false);
  if (!planned) return prefixed(std::move(planned).error(), at);
  Plan plan = std::move(*planned);
  // Only the scalars are moved out; plan.relations is still needed by both writeSingles and
  // writeLists.
  bj::object scalars = std::move(plan.scalars);
  KS_TRY(writeSingles(ctx, m, plan, scalars, at));
  bj::object args;
  args["data"] = std::move(scalars);
  auto built = builder_.BuildCreate(m.name, args);
  // The builder saw the columns under "data", while the request may hold them deeper, so the path
  // is moved to where this record's data really stands.
  if (!built) return relocated(std::move(built).error(), {std::string("data")}, at);
  const builder::BuiltQuery& q = *built;
  KS_ASSIGN_OR_RETURN(bj::value row, firstRow(ctx, q, "create error"));
  if (!row.is_object()) return Error("create returned no data", ErrorKind::kInternal);
  // Must follow the insert: the related rows and pairs refer to values of `row`.
  KS_TRY(writeLists(ctx, m, plan, row.as_object(), at));
  return std::move(row.as_object());
}

Result<bj::object> NestedWriter::update(const Context& ctx, const schema::Model& m,
                                        const bj::value& where, const bj::object& data) {
  const ErrorPath at{std::string("data")};
  // Checked ahead of the planning and of writeSingles, which may already create records, so a
  // where that names no single record fails with nothing written.
  if (auto key = builder_.CheckUniqueWhere("update", m, &where); !key) {
    return std::move(key).error().atPath(std::string("where"));
  }
  auto planned = planOf(builder_, m, data, true);
  if (!planned) return prefixed(std::move(planned).error(), at);
  Plan plan = std::move(*planned);
  bj::object scalars = std::move(plan.scalars);
  KS_TRY(writeSingles(ctx, m, plan, scalars, at));
  // Data such as {"posts": {"create": {}}} leaves no column to set. A belongs-to write does count,
  // because writeSingles has put its key fields into `scalars`.
  bool anyColumn = false;
  for (const auto& kv : scalars) {
    const schema::Field* f = m.GetFieldByName(std::string_view(kv.key().data(), kv.key().size()));
    anyColumn = anyColumn || (f != nullptr && !f->type.isModel);
  }
  bj::object args;
  args["where"] = where;
  builder::BuiltQuery q;
  if (anyColumn) {
    args["data"] = std::move(scalars);
    KS_ASSIGN_OR_RETURN(q, builder_.BuildUpdate(m.name, args));
  } else {
    // With nothing to update the record is read instead: this proves that it exists and gives
    // writeLists the row it takes key values from.
    KS_ASSIGN_OR_RETURN(q, builder_.BuildFindUnique(m.name, args));
  }
  KS_ASSIGN_OR_RETURN(bj::value row, firstRow(ctx, q, "update error"));
  // writeSingles may have created records by now, so this error too relies on the caller to undo
  // the transaction or savepoint.
  if (!row.is_object()) {
    return notFound("record not found for update in model '" + m.name + "'", m.name);
  }
  KS_TRY(writeLists(ctx, m, plan, row.as_object(), at));
  return std::move(row.as_object());
}

Result<bj::object> NestedWriter::Write(const Context& ctx, std::string_view model,
                                       std::string_view action, const bj::object& args) {
  const schema::Model* m = schema_.GetModelByName(model);
  if (m == nullptr) return Error("model '" + std::string(model) + "' not found");
  const bj::object* data = dataOf(args);
  if (data == nullptr) return Error("'" + std::string(action) + "' requires a 'data' argument");
  bj::object row;
  // Every action other than "create" takes the update path, so the caller must pass only actions
  // that fit one of the two.
  if (action == "create") {
    KS_ASSIGN_OR_RETURN(row, create(ctx, *m, *data, ErrorPath{std::string("data")}));
  } else {
    // An absent where names no record (CheckUniqueWhere refuses it).
    const bj::value* where = args.if_contains("where");
    KS_ASSIGN_OR_RETURN(row, update(ctx, *m, where != nullptr ? *where : bj::value(), *data));
  }
  // The top record by its primary key.
  bj::object key;
  // The key is taken from the written row and not from the request, since a create has no where
  // and an update's where may use another unique field. The result is keyed by field name, such as
  // {"id": 7}, so the caller can use it as a where to read the answer.
  for (const builder::TableConstraint& c : builder_.TableConstraints(*m)) {
    if (c.kind != builder::ConstraintKind::kPrimaryKey) continue;
    // A compound primary key puts each of its fields into the same object.
    for (const schema::Field* f : c.fields) key[f->name] = columnValue(*m, row, f->name);
    break;
  }
  // This shows only after the writes have run, so here as well the caller has to undo them.
  if (key.empty()) return Error("model '" + m->name + "' has no primary key to answer with");
  return key;
}

}  // namespace kestrum::engine
