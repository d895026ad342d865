#include "query/engine/nested_writes.h"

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
  const schema::Field* f = m.GetFieldByName(name);
  const bj::value* v = f != nullptr ? row.if_contains(builder::ColumnDBName(*f)) : nullptr;
  return v != nullptr ? *v : bj::value();
}

// `v` itself as a list when it is one, else a list of `v`.
std::vector<const bj::value*> eachOf(const bj::value& v) {
  std::vector<const bj::value*> out;
  if (const bj::array* a = v.if_array()) {
    for (const bj::value& e : *a) out.push_back(&e);
  } else {
    out.push_back(&v);
  }
  return out;
}

}  // namespace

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
  struct Relation {
    schema::RelationInfo info;
    const schema::Model* target = nullptr;
    const bj::object* ops = nullptr;
    bool single = false;  // this model holds the key
  };
  bj::object scalars;
  std::vector<Relation> relations;
};

namespace {

// The plan of a record's data; checks what can be checked before writing.

Result<NestedWriter::Plan> planOf(const schema::Schema& s, const schema::Model& m,
                                  const bj::object& data, bool update) {
  NestedWriter::Plan plan;
  for (const auto& kv : data) {
    std::string_view name(kv.key().data(), kv.key().size());
    const schema::Field* f = m.GetFieldByName(name);
    if (f == nullptr || !f->type.isModel) {
      plan.scalars.emplace(kv.key(), kv.value());
      continue;
    }
    const bj::object* ops = kv.value().if_object();
    if (ops == nullptr) return Error(relationText(m, name) + " takes an object of nested writes");
    std::optional<schema::RelationInfo> info = m.GetRelationInfo(name, s);
    const schema::Model* target = info ? s.GetModelByName(info->targetModel) : nullptr;
    if (!info || target == nullptr || info->fkFields.empty() ||
        info->fkFields.size() != info->refFields.size()) {
      return Error(relationText(m, name) + " cannot be written through");
    }
    NestedWriter::Plan::Relation rel;
    rel.single = info->direction == schema::RelationDirection::kBelongsTo;
    for (const auto& op : *ops) {
      std::string_view k(op.key().data(), op.key().size());
      if (k != "create" && k != "connect" && !(update && k == "disconnect")) {
        std::string msg = relationText(m, name);
        msg.append(" does not take '").append(k).append("' in ").append(update ? "update" : "create");
        msg.append(" data");
        return Error(std::move(msg));
      }
    }
    if (rel.single && ops->size() > 1) {
      return Error(relationText(m, name) + " takes one of 'create', 'connect'" +
                   (update ? ", 'disconnect'" : ""));
    }
    const schema::Model& holder = rel.single ? m : *target;
    if (const bj::value* d = ops->if_contains("disconnect")) {
      if (rel.single && !(d->is_bool() && d->get_bool())) {
        return Error(relationText(m, name) + ": 'disconnect' of a single relation must be true");
      }
      for (const std::string& key : info->fkFields) {
        const schema::Field* kf = holder.GetFieldByName(key);
        if (kf == nullptr || !kf->isOptional) {
          return Error(relationText(m, name) + " cannot be disconnected: '" + key + "' of model '" +
                       holder.name + "' is required");
        }
      }
    }
    rel.info = std::move(*info);
    rel.target = target;
    rel.ops = ops;
    plan.relations.push_back(std::move(rel));
  }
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
  auto r = runner_.Query(ctx, q.sql, q.args);
  if (!r) return StatementError(runner_, std::move(r).error(), prefix, {});
  if (r->rows.empty()) return bj::value();
  return std::move(r->rows[0]);
}

Status NestedWriter::writeSingles(const Context& ctx, const schema::Model& m, const Plan& plan,
                                  bj::object& scalars) {
  for (const Plan::Relation& rel : plan.relations) {
    if (!rel.single) continue;
    const std::vector<std::string>& keys = rel.info.fkFields;
    if (rel.ops->contains("disconnect")) {
      for (const std::string& key : keys) scalars[key] = nullptr;
      continue;
    }
    bj::object target;
    if (const bj::value* c = rel.ops->if_contains("create")) {
      const bj::object* data = c->if_object();
      if (data == nullptr) return Error(relationText(m, rel.info.fieldName) + ": 'create' takes an object");
      auto row = create(ctx, *rel.target, *data);
      if (!row) return std::move(row).error().wrap("nested create of relation '" + rel.info.fieldName + "'");
      target = std::move(*row);
    } else if (const bj::value* w = rel.ops->if_contains("connect")) {
      bj::object findArgs;
      findArgs["where"] = *w;
      KS_ASSIGN_OR_RETURN(builder::BuiltQuery q, builder_.BuildFindUnique(rel.target->name, findArgs));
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
      scalars[keys[i]] = columnValue(*rel.target, target, rel.info.refFields[i]);
    }
  }
  return Ok();
}

Status NestedWriter::writeLists(const Context& ctx, const schema::Model& m, const Plan& plan,
                                const bj::object& row) {
  for (const Plan::Relation& rel : plan.relations) {
    if (rel.single) continue;
    const std::vector<std::string>& keys = rel.info.fkFields;
    const std::string& name = rel.info.fieldName;
    // The values that point at this record, by the target's key fields.
    bj::object pointing;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      pointing[keys[i]] = columnValue(m, row, rel.info.refFields[i]);
    }
    if (const bj::value* c = rel.ops->if_contains("create")) {
      for (const bj::value* e : eachOf(*c)) {
        const bj::object* data = e->if_object();
        if (data == nullptr) return Error(relationText(m, name) + ": 'create' takes objects");
        for (const std::string& key : keys) {
          if (data->contains(key)) {
            return Error(relationText(m, name) + " sets '" + key + "' of its created records");
          }
        }
        bj::object childData = *data;
        for (const auto& kv : pointing) childData[kv.key()] = kv.value();
        auto child = create(ctx, *rel.target, childData);
        if (!child) return std::move(child).error().wrap("nested create of relation '" + name + "'");
      }
    }
    // connect points the matching record at this one; disconnect points
    // the matching records that point here at nothing.
    for (std::string_view op : {std::string_view("connect"), std::string_view("disconnect")}) {
      const bj::value* v = rel.ops->if_contains(op);
      if (v == nullptr) continue;
      const bool connect = op == "connect";
      for (const bj::value* w : eachOf(*v)) {
        bj::object args;
        bj::object data;
        for (const auto& kv : pointing) data[kv.key()] = connect ? kv.value() : bj::value();
        if (connect) {
          args["where"] = *w;
        } else {
          bj::array both;
          both.push_back(w->is_bool() ? bj::value(bj::object()) : *w);
          both.push_back(pointing);
          args["where"] = bj::object{{"AND", std::move(both)}};
        }
        args["data"] = std::move(data);
        KS_ASSIGN_OR_RETURN(builder::BuiltQuery q, builder_.BuildUpdateMany(rel.target->name, args));
        auto r = runner_.Execute(ctx, q.sql, q.args);
        if (!r) {
          return StatementError(runner_, std::move(r).error(), connect ? "connect error" : "disconnect error", {});
        }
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
                                        const bj::object& data) {
  KS_ASSIGN_OR_RETURN(Plan plan, planOf(schema_, m, data, false));
  bj::object scalars = std::move(plan.scalars);
  KS_TRY(writeSingles(ctx, m, plan, scalars));
  bj::object args;
  args["data"] = std::move(scalars);
  KS_ASSIGN_OR_RETURN(builder::BuiltQuery q, builder_.BuildCreate(m.name, args));
  KS_ASSIGN_OR_RETURN(bj::value row, firstRow(ctx, q, "create error"));
  if (!row.is_object()) return Error("create returned no data", ErrorKind::kInternal);
  KS_TRY(writeLists(ctx, m, plan, row.as_object()));
  return std::move(row.as_object());
}

Result<bj::object> NestedWriter::update(const Context& ctx, const schema::Model& m,
                                        const bj::value& where, const bj::object& data) {
  KS_ASSIGN_OR_RETURN(Plan plan, planOf(schema_, m, data, true));
  bj::object scalars = std::move(plan.scalars);
  KS_TRY(writeSingles(ctx, m, plan, scalars));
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
    KS_ASSIGN_OR_RETURN(q, builder_.BuildFindUnique(m.name, args));
  }
  KS_ASSIGN_OR_RETURN(bj::value row, firstRow(ctx, q, "update error"));
  if (!row.is_object()) {
    return notFound("record not found for update in model '" + m.name + "'", m.name);
  }
  KS_TRY(writeLists(ctx, m, plan, row.as_object()));
  return std::move(row.as_object());
}

Result<bj::object> NestedWriter::Write(const Context& ctx, std::string_view model,
                                       std::string_view action, const bj::object& args) {
  const schema::Model* m = schema_.GetModelByName(model);
  if (m == nullptr) return Error("model '" + std::string(model) + "' not found");
  const bj::object* data = dataOf(args);
  if (data == nullptr) return Error("'" + std::string(action) + "' requires a 'data' argument");
  bj::object row;
  if (action == "create") {
    KS_ASSIGN_OR_RETURN(row, create(ctx, *m, *data));
  } else {
    const bj::value* where = args.if_contains("where");
    KS_ASSIGN_OR_RETURN(row, update(ctx, *m, where != nullptr ? *where : bj::value(bj::object()), *data));
  }
  // The top record by its primary key.
  bj::object key;
  for (const builder::TableConstraint& c : builder_.TableConstraints(*m)) {
    if (c.kind != builder::ConstraintKind::kPrimaryKey) continue;
    for (const schema::Field* f : c.fields) key[f->name] = columnValue(*m, row, f->name);
    break;
  }
  if (key.empty()) return Error("model '" + m->name + "' has no primary key to answer with");
  return key;
}

}  // namespace kestrum::engine
