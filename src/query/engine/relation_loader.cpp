#include "query/engine/relation_loader.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "query/engine/engine.h"
#include "query/engine/value_key.h"

namespace kestrum::engine {

namespace bj = boost::json;

namespace {

const bj::object& emptyArgs() {
  static const bj::object kEmpty;
  return kEmpty;
}

// The distinct non-null key values of the parent rows, in first-seen order,
// and each row's matching key (empty when its value is missing or null).
struct ParentKeys {
  std::string rowKey;
  bj::array values;
  std::vector<std::string> keys;
};

ParentKeys collectParentValues(const schema::Model& m, const bj::array& rows,
                               std::string_view fieldName) {
  ParentKeys pk;
  const schema::Field* f = m.GetFieldByName(fieldName);
  pk.rowKey = f != nullptr ? builder::ColumnDBName(*f) : builder::ToSnakeCase(fieldName);
  pk.keys.resize(rows.size());
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bj::object* row = rows[i].if_object();
    if (row == nullptr) continue;
    const bj::value* v = row->if_contains(pk.rowKey);
    if (v == nullptr || v->is_null()) continue;
    pk.keys[i] = ValueKey(*v);
    if (seen.insert(pk.keys[i]).second) pk.values.push_back(*v);
  }
  return pk;
}

// The database column name of `fieldName` in the model `modelName`, under
// which related rows carry their key.
std::string relatedKeyColumn(const schema::Schema& s, std::string_view modelName,
                             std::string_view fieldName) {
  const schema::Model* m = s.GetModelByName(modelName);
  const schema::Field* f = m != nullptr ? m->GetFieldByName(fieldName) : nullptr;
  return f != nullptr ? builder::ColumnDBName(*f) : builder::ToSnakeCase(fieldName);
}

// Calls fn(field, nestedArgs) for each relation that `args` asks to load,
// until fn returns false.
template <class Fn>
void forEachRelationToLoad(const schema::Model& m, const bj::object& args, Fn&& fn) {
  for (std::string_view key : {std::string_view("include"), std::string_view("select")}) {
    const bj::value* v = args.if_contains(key);
    const bj::object* entries = v != nullptr ? v->if_object() : nullptr;
    if (entries == nullptr) continue;
    for (const auto& kv : *entries) {
      std::string_view name(kv.key().data(), kv.key().size());
      const schema::Field* f = m.GetFieldByName(name);
      if (f == nullptr || !f->type.isModel) continue;
      bool more = true;
      if (kv.value().is_bool() && kv.value().get_bool()) {
        more = fn(*f, emptyArgs());
      } else if (const bj::object* nested = kv.value().if_object()) {
        more = fn(*f, *nested);
      }
      if (!more) return;
    }
  }
}

void setMember(bj::value& row, std::string_view field, bj::value v) {
  if (bj::object* o = row.if_object()) o->insert_or_assign(field, std::move(v));
}

}  // namespace

Status Engine::resolveRelationsForRows(const Context& ctx, std::string_view model,
                                       bj::array& rows, const bj::object& args) {
  RelationLoader loader(builder_, pool_);
  return loader.Resolve(ctx, model, rows, args);
}

Status RelationLoader::Resolve(const Context& ctx, std::string_view modelName, bj::array& rows,
                               const bj::object& args) {
  std::vector<int64_t> weights;
  return resolve(ctx, modelName, rows, args, weights);
}

Status RelationLoader::resolve(const Context& ctx, std::string_view modelName, bj::array& rows,
                               const bj::object& args, std::vector<int64_t>& weights) {
  if (rows.empty()) return Ok();
  const schema::Model* m = schema_.GetModelByName(modelName);
  std::vector<RelationRequest> relations;
  if (m != nullptr) relations = RelationsToLoad(*m, args);
  if (relations.empty()) return Ok();
  if (m == nullptr) return Error("model '" + std::string(modelName) + "' not found");
  weights.assign(rows.size(), 1);

  for (const RelationRequest& rel : relations) {
    std::optional<schema::RelationInfo> info = m->GetRelationInfo(rel.fieldName, schema_);
    if (!info) continue;
    if (info->fkFields.empty() || info->refFields.empty()) continue;
    Status st = info->direction == schema::RelationDirection::kBelongsTo
                    ? loadBelongsTo(ctx, *m, rows, weights, *info, *rel.nestedArgs)
                    : loadHasManyOrHasOne(ctx, *m, rows, weights, *info, *rel.nestedArgs);
    if (!st) {
      return std::move(st).error().wrap("error loading relation '" + std::string(rel.fieldName) +
                                        "'");
    }
  }
  return Ok();
}

std::vector<RelationRequest> RelationsToLoad(const schema::Model& m, const bj::object& args) {
  std::vector<RelationRequest> out;
  forEachRelationToLoad(m, args, [&](const schema::Field& f, const bj::object& nested) {
    out.push_back({f.name, &nested});
    return true;
  });
  return out;
}

std::string KeyColumn(const schema::Schema& s, std::string_view modelName,
                      std::string_view fieldName) {
  return relatedKeyColumn(s, modelName, fieldName);
}

bool RequestsRelations(const schema::Schema& s, std::string_view modelName,
                       const bj::object& args) {
  const schema::Model* m = s.GetModelByName(modelName);
  if (m == nullptr) return false;
  bool any = false;
  forEachRelationToLoad(*m, args, [&](const schema::Field&, const bj::object&) {
    any = true;
    return false;
  });
  return any;
}

Result<bj::array> RelationLoader::fetchRelated(const Context& ctx, const builder::BuiltQuery& q,
                                               std::string_view targetModel,
                                               const bj::object& nestedArgs,
                                               std::vector<int64_t>& weights) {
  auto r = runner_.Query(ctx, q.sql, q.args);
  if (!r) {
    return StatementError(runner_, std::move(r).error(), "relation query error",
                          "relation scan error");
  }
  bj::array related = std::move(r->rows);
  KS_TRY(resolve(ctx, targetModel, related, nestedArgs, weights));
  weights.resize(related.size(), 1);
  return related;
}

Status RelationLoader::chargeCopy(int64_t weight) {
  repeated_ += weight;
  if (repeated_ > maxRepeated_) {
    return Error("relation result too large: more than " + std::to_string(maxRepeated_) +
                 " repeated related records");
  }
  return Ok();
}

Status RelationLoader::loadHasManyOrHasOne(const Context& ctx, const schema::Model& m,
                                           bj::array& rows, std::vector<int64_t>& weights,
                                           const schema::RelationInfo& info,
                                           const bj::object& nestedArgs) {
  const bool list = info.direction == schema::RelationDirection::kHasMany;
  std::string_view field = info.fieldName;
  ParentKeys pk = collectParentValues(m, rows, info.refFields[0]);
  if (pk.values.empty()) {
    for (bj::value& row : rows) setMember(row, field, list ? bj::value(bj::array()) : nullptr);
    return Ok();
  }

  KS_ASSIGN_OR_RETURN(builder::BuiltQuery q,
                      builder_.BuildRelationQuery(info.targetModel, info.fkFields[0], pk.values,
                                                  nestedArgs));
  std::vector<int64_t> relatedWeights;
  KS_ASSIGN_OR_RETURN(bj::array related,
                      fetchRelated(ctx, q, info.targetModel, nestedArgs, relatedWeights));

  // Groups in the statement's row order; a single relation keeps only the
  // first row of its group.
  struct Group {
    bj::array rows;
    int64_t weight = 0;
    int64_t uses = 0;
  };
  const std::string key = relatedKeyColumn(schema_, info.targetModel, info.fkFields[0]);
  std::unordered_map<std::string, Group> groups;
  for (std::size_t i = 0; i < related.size(); ++i) {
    const bj::object* row = related[i].if_object();
    const bj::value* v = row != nullptr ? row->if_contains(key) : nullptr;
    if (v == nullptr || v->is_null()) continue;
    Group& g = groups[ValueKey(*v)];
    if (!list && !g.rows.empty()) continue;
    g.rows.push_back(std::move(related[i]));
    g.weight += relatedWeights[i];
  }

  for (const std::string& k : pk.keys) {
    if (k.empty()) continue;
    if (auto it = groups.find(k); it != groups.end()) ++it->second.uses;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto it = pk.keys[i].empty() ? groups.end() : groups.find(pk.keys[i]);
    if (it == groups.end()) {
      setMember(rows[i], field, list ? bj::value(bj::array()) : nullptr);
      continue;
    }
    Group& g = it->second;
    bj::value attached;
    if (--g.uses > 0) {
      KS_TRY(chargeCopy(g.weight));
      attached = list ? bj::value(g.rows) : g.rows[0];
    } else {
      attached = list ? bj::value(std::move(g.rows)) : std::move(g.rows[0]);
    }
    weights[i] += g.weight;
    setMember(rows[i], field, std::move(attached));
  }
  return Ok();
}

Status RelationLoader::loadBelongsTo(const Context& ctx, const schema::Model& m, bj::array& rows,
                                     std::vector<int64_t>& weights,
                                     const schema::RelationInfo& info,
                                     const bj::object& nestedArgs) {
  std::string_view field = info.fieldName;
  ParentKeys pk = collectParentValues(m, rows, info.fkFields[0]);
  if (pk.values.empty()) {
    for (bj::value& row : rows) setMember(row, field, nullptr);
    return Ok();
  }

  KS_ASSIGN_OR_RETURN(builder::BuiltQuery q,
                      builder_.BuildBelongsToQuery(info.targetModel, info.refFields[0],
                                                   pk.values, nestedArgs));
  std::vector<int64_t> relatedWeights;
  KS_ASSIGN_OR_RETURN(bj::array related,
                      fetchRelated(ctx, q, info.targetModel, nestedArgs, relatedWeights));

  // Index by key value; a later row with the same value replaces an
  // earlier one.
  const std::string key = relatedKeyColumn(schema_, info.targetModel, info.refFields[0]);
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < related.size(); ++i) {
    const bj::object* row = related[i].if_object();
    const bj::value* v = row != nullptr ? row->if_contains(key) : nullptr;
    if (v == nullptr || v->is_null()) continue;
    index.insert_or_assign(ValueKey(*v), i);
  }

  std::vector<int64_t> uses(related.size(), 0);
  std::vector<std::size_t> target(rows.size(), related.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (pk.keys[i].empty()) continue;
    if (auto it = index.find(pk.keys[i]); it != index.end()) {
      target[i] = it->second;
      ++uses[it->second];
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::size_t t = target[i];
    if (t == related.size()) {
      setMember(rows[i], field, nullptr);
      continue;
    }
    bj::value attached;
    if (--uses[t] > 0) {
      KS_TRY(chargeCopy(relatedWeights[t]));
      attached = related[t];
    } else {
      attached = std::move(related[t]);
    }
    weights[i] += relatedWeights[t];
    setMember(rows[i], field, std::move(attached));
  }
  return Ok();
}

}  // namespace kestrum::engine
