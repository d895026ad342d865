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

// The name a @relation attribute gives its relation: its first positional
// argument or its "name" argument when that is a string, else "".
std::string_view relationName(const FieldAttribute* rel) {
  if (rel == nullptr) return {};
  for (const char* key : {"_0", "name"}) {
    auto it = rel->args.find(key);
    if (it != rel->args.end() && it->second.is_string()) return it->second.get_string();
  }
  return {};
}

}  // namespace

// The key is looked for on this side first (belongs-to), then on the
// fields of the target model that point back at this model and name both
// lists (has-one or has-many, by this field's list marker): the first
// whose relation has this field's relation name, else the first of them,
// so that two relations between the same models (author and editor) each
// find their own key.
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
  const std::string_view wanted = relationName(f->GetRelationAttribute());
  const FieldAttribute* first = nullptr;
  const FieldAttribute* named = nullptr;
  for (const Field& back : target->fields) {
    if (!back.type.isModel || back.type.name != name || &back == f) continue;
    const FieldAttribute* rel = back.GetRelationAttribute();
    RelationInfo probe;
    if (!readKeyLists(rel, probe)) continue;
    if (first == nullptr) first = rel;
    if (relationName(rel) == wanted) {
      named = rel;
      break;
    }
  }
  if (readKeyLists(named != nullptr ? named : first, info)) {
    info.direction = f->isList ? RelationDirection::kHasMany : RelationDirection::kHasOne;
    return info;
  }
  return std::nullopt;
}

}  // namespace kestrum::schema
