#include "schema/many_to_many.h"

#include <unordered_map>

namespace kestrum::schema {

namespace {

bool namesKey(const Field& f) { return NamesRelationKey(f.GetRelationAttribute()); }

// Whether `f` (a list field of `m` aimed at `target`) is the list side of
// a one-to-many: `target` has a single relation field back to `m` of the
// same relation name that names the key.
bool isOneToManyList(const Model& m, const Field& f, const Model& target) {
  const std::string_view name = RelationName(f.GetRelationAttribute());
  for (const Field& g : target.fields) {
    if (&g == &f || !g.type.isModel || g.type.name != m.name || g.isList || !namesKey(g)) continue;
    if (RelationName(g.GetRelationAttribute()) == name) return true;
  }
  return false;
}

// Whether `f` of `m` can be a side of a many-to-many relation: a list of
// another (or its own) declared model that names no key and is no list
// side of a one-to-many. Sets `target`.
bool isCandidate(const Schema& s, const Model& m, const Field& f, const Model*& target) {
  if (!f.type.isModel || !f.isList || namesKey(f)) return false;
  target = s.GetModelByName(f.type.name);
  if (target == nullptr || target->IsJoinModel()) return false;
  return !isOneToManyList(m, f, *target);
}

// The candidate fields of `target` that point back at `m` under the
// relation name of `f`.
std::vector<const Field*> partners(const Schema& s, const Model& m, const Field& f,
                                   const Model& target) {
  const std::string_view name = RelationName(f.GetRelationAttribute());
  std::vector<const Field*> out;
  for (const Field& g : target.fields) {
    const Model* back = nullptr;
    if (&g == &f || !isCandidate(s, target, g, back) || back != &m) continue;
    if (RelationName(g.GetRelationAttribute()) == name) out.push_back(&g);
  }
  return out;
}

std::string fieldList(const std::vector<const Field*>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append("'").append(fields[i]->name).append("'");
  }
  return out;
}

// Whether side (m, f) comes first: by model name, then by field name.
bool firstSide(const Model& m, const Field& f, const Model& o, const Field& g) {
  if (m.name != o.name) return m.name < o.name;
  return f.name < g.name;
}

FieldAttribute attribute(std::string name, Args args) {
  FieldAttribute a;
  a.name = std::move(name);
  a.args = std::move(args);
  return a;
}

bj::value nameList(std::initializer_list<std::string_view> names) {
  bj::array a;
  for (std::string_view n : names) a.emplace_back(bj::string(n));
  return a;
}

// The key column `column` ("A" or "B") of a join model, of the type of `id`.
Field keyField(std::string_view column, const Field& id) {
  Field f;
  f.name = std::string(column);
  f.type.name = id.type.name;
  f.type.isScalar = id.type.isScalar;
  f.type.isEnum = id.type.isEnum;
  f.attributes.push_back(attribute("map", Args{{"_0", bj::string(column)}}));
  return f;
}

// The relation field holding the foreign key of column `column` to `m`.
Field foreignKeyField(std::string_view column, const Model& m, const Field& id) {
  Field f;
  f.name = "record" + std::string(column);
  f.type.name = m.name;
  f.type.isModel = true;
  f.attributes.push_back(attribute("relation", Args{{"fields", nameList({column})},
                                                    {"references", nameList({id.name})},
                                                    {"onDelete", bj::string("Cascade")}}));
  return f;
}

}  // namespace

const Field* SingleIdField(const Model& m) {
  for (const ModelAttribute& a : m.attributes) {
    if (a.name == "id") return nullptr;
  }
  for (const Field& f : m.fields) {
    if (f.IsID()) return &f;
  }
  return nullptr;
}

std::vector<ManyToManyPair> FindManyToMany(const Schema& s,
                                           std::vector<ManyToManyProblem>* problems) {
  std::vector<ManyToManyPair> out;
  std::unordered_map<std::string, std::size_t> tables;
  auto report = [problems](const Model& m, const Field& f, std::string message) {
    if (problems != nullptr) problems->push_back({&m, &f, std::move(message)});
  };
  for (const Model& m : s.models) {
    if (m.IsJoinModel()) continue;
    for (const Field& f : m.fields) {
      const Model* target = nullptr;
      if (!isCandidate(s, m, f, target)) continue;
      const std::vector<const Field*> back = partners(s, m, f, *target);
      if (back.size() > 1) {
        report(m, f,
               "ambiguous many-to-many relation: fields " + fieldList(back) + " of model '" +
                   target->name +
                   "' could each be its other side; give each pair its own @relation name");
        continue;
      }
      if (back.empty()) continue;
      const Field& g = *back.front();
      // Each relation once, from its first side, and only when that side
      // is the only partner of its partner too.
      if (!firstSide(m, f, *target, g)) continue;
      if (partners(s, *target, g, m).size() != 1) continue;
      ManyToManyPair p{&m, &f, target, &g, {}};
      const std::string_view name = RelationName(f.GetRelationAttribute());
      p.table = name.empty() ? "_" + m.name + "To" + target->name : "_" + std::string(name);
      auto [it, inserted] = tables.try_emplace(p.table, out.size());
      if (!inserted) {
        const ManyToManyPair& other = out[it->second];
        report(m, f,
               "its join table '" + p.table + "' is already the join table of field '" +
                   other.fieldA->name + "' of model '" + other.modelA->name + "'");
        continue;
      }
      out.push_back(std::move(p));
    }
  }
  return out;
}

void AddJoinModels(Schema& s) {
  for (const Model& m : s.models) {
    if (m.IsJoinModel()) return;
  }
  std::vector<Model> added;
  for (const ManyToManyPair& p : FindManyToMany(s, nullptr)) {
    const Field* idA = SingleIdField(*p.modelA);
    const Field* idB = SingleIdField(*p.modelB);
    if (idA == nullptr || idB == nullptr || s.GetModelByName(p.table) != nullptr) continue;
    Model j;
    j.name = p.table;
    j.dbName = p.table;
    j.join = JoinSides{p.modelA->name, p.fieldA->name, p.modelB->name, p.fieldB->name};
    j.fields.push_back(keyField("A", *idA));
    j.fields.push_back(keyField("B", *idB));
    j.fields.push_back(foreignKeyField("A", *p.modelA, *idA));
    j.fields.push_back(foreignKeyField("B", *p.modelB, *idB));
    j.attributes.push_back(attribute("id", Args{{"_0", nameList({"A", "B"})}}));
    j.attributes.push_back(attribute("index", Args{{"_0", nameList({"B"})}}));
    j.attributes.push_back(attribute("map", Args{{"_0", bj::string(p.table)}}));
    added.push_back(std::move(j));
  }
  for (Model& j : added) s.models.push_back(std::move(j));
}

}  // namespace kestrum::schema
