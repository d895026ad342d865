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

}  // namespace

// The key is looked for on this side first (belongs-to), then on the first
// field of the target model that points back at this model and names both
// lists (has-one or has-many, by this field's list marker). Relation names
// are not consulted.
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
  for (const Field& back : target->fields) {
    if (!back.type.isModel || back.type.name != name) continue;
    if (readKeyLists(back.GetRelationAttribute(), info)) {
      info.direction = f->isList ? RelationDirection::kHasMany : RelationDirection::kHasOne;
      return info;
    }
  }
  return std::nullopt;
}

}  // namespace kestrum::schema
