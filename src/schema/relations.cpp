#include "schema/model.h"

namespace kestrum::schema {

namespace {

// The foreign-key and referenced field lists of a @relation attribute that
// names both; false when it lacks either.
bool readKeyLists(const FieldAttribute* rel, RelationInfo& info) {
  if (rel == nullptr) return false;
  auto fields = rel->args.find("fields");
  auto refs = rel->args.find("references");
  if (fields == rel->args.end() || refs == rel->args.end()) return false;
  info.fkFields = ToStringSliceAST(fields->second);
  info.refFields = ToStringSliceAST(refs->second);
  return true;
}

// The many-to-many relation of list field `fieldName` of `m`, through the
// join model that stores it; false when there is none.
bool readJoin(const Model& m, std::string_view fieldName, const Schema& s, RelationInfo& info) {
  for (const Model& j : s.models) {
    if (!j.join) continue;
    const JoinSides& sides = *j.join;
    const bool a = sides.modelA == m.name && sides.fieldA == fieldName;
    if (!a && !(sides.modelB == m.name && sides.fieldB == fieldName)) continue;
    const Field* selfKey = j.GetFieldByName(a ? "A" : "B");
    const Field* otherKey = j.GetFieldByName(a ? "B" : "A");
    const Model* target = s.GetModelByName(info.targetModel);
    const Field* selfId = nullptr;
    const Field* otherId = nullptr;
    for (const Field& f : m.fields) {
      if (f.IsID()) selfId = &f;
    }
    if (target != nullptr) {
      for (const Field& f : target->fields) {
        if (f.IsID()) otherId = &f;
      }
    }
    if (selfKey == nullptr || otherKey == nullptr || selfId == nullptr || otherId == nullptr) {
      return false;
    }
    info.direction = RelationDirection::kManyToMany;
    info.refFields = {selfId->name};
    info.fkFields = {otherId->name};
    info.joinModel = j.name;
    info.joinSelf = selfKey->name;
    info.joinOther = otherKey->name;
    return true;
  }
  return false;
}

}  // namespace

std::string_view RelationName(const FieldAttribute* rel) {
  if (rel == nullptr) return {};
  for (const char* key : {"_0", "name"}) {
    auto it = rel->args.find(key);
    if (it != rel->args.end() && it->second.is_string()) return it->second.get_string();
  }
  return {};
}

bool NamesRelationKey(const FieldAttribute* rel) {
  return rel != nullptr && rel->args.count("fields") != 0 && rel->args.count("references") != 0;
}

// The key is looked for on this side first (belongs-to), then on the
// fields of the target model that point back at this model and name both
// lists (has-one or has-many, by this field's list marker): the first
// whose relation has this field's relation name, else the first of them,
// so that two relations between the same models (author and editor) each
// find their own key. A list field that no key of its relation name
// serves is looked for among the many-to-many relations before the first
// key is taken.
std::optional<RelationInfo> Model::GetRelationInfo(std::string_view fieldName,
                                                   const Schema& s) const {
  const Field* f = GetFieldByName(fieldName);
  if (f == nullptr || !f->type.isModel) return std::nullopt;
  const Model* target = s.GetModelByName(f->type.name);
  if (target == nullptr) return std::nullopt;

  RelationInfo info;
  info.fieldName = std::string(fieldName);
  info.targetModel = f->type.name;
  info.isList = f->isList;

  if (readKeyLists(f->GetRelationAttribute(), info)) {
    info.direction = RelationDirection::kBelongsTo;
    return info;
  }
  const std::string_view wanted = RelationName(f->GetRelationAttribute());
  const FieldAttribute* first = nullptr;
  const FieldAttribute* named = nullptr;
  for (const Field& back : target->fields) {
    if (!back.type.isModel || back.type.name != name || &back == f) continue;
    const FieldAttribute* rel = back.GetRelationAttribute();
    RelationInfo probe;
    if (!readKeyLists(rel, probe)) continue;
    if (first == nullptr) first = rel;
    if (RelationName(rel) == wanted) {
      named = rel;
      break;
    }
  }
  if (named == nullptr && f->isList && readJoin(*this, fieldName, s, info)) return info;
  if (readKeyLists(named != nullptr ? named : first, info)) {
    info.direction = f->isList ? RelationDirection::kHasMany : RelationDirection::kHasOne;
    return info;
  }
  return std::nullopt;
}

}  // namespace kestrum::schema
