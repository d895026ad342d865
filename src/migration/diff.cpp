#include "migration/diff.h"

#include <unordered_map>

namespace kestrum::migration {

namespace {

// Name index in which a later declaration replaces an earlier one.
template <class T>
std::unordered_map<std::string_view, const T*> indexByName(const std::vector<T>& items) {
  std::unordered_map<std::string_view, const T*> index;
  index.reserve(items.size());
  for (const T& item : items) index[item.name] = &item;
  return index;
}

// Whether `item` is the declaration that `index` keeps for its name.
template <class T>
bool isIndexed(const std::unordered_map<std::string_view, const T*>& index, const T& item) {
  auto it = index.find(item.name);
  return it != index.end() && it->second == &item;
}

template <class T>
const T* lookup(const std::unordered_map<std::string_view, const T*>& index,
                std::string_view name) {
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

std::unordered_map<std::string_view, const schema::Field*> indexColumnFields(
    const schema::Model& m) {
  std::unordered_map<std::string_view, const schema::Field*> index;
  for (const auto& f : m.fields) {
    if (isSchemaColumnField(f)) index[f.name] = &f;
  }
  return index;
}

bool columnChanged(const schema::Field& a, const schema::Field& b) {
  return a.type.name != b.type.name || a.type.isEnum != b.type.isEnum ||
         a.type.isScalar != b.type.isScalar || a.isOptional != b.isOptional ||
         a.isList != b.isList;
}

Diff makeDiff(DiffType type, std::string_view model, std::string_view field,
              std::string details) {
  Diff d;
  d.type = type;
  d.model = model;
  d.field = field;
  d.details = std::move(details);
  return d;
}

void diffModelFields(const schema::Model& oldModel, const schema::Model& newModel,
                     std::vector<Diff>& out) {
  auto oldCols = indexColumnFields(oldModel);
  auto newCols = indexColumnFields(newModel);
  const std::string& m = newModel.name;
  for (const auto& f : newModel.fields) {
    if (!isSchemaColumnField(f) || !isIndexed(newCols, f) || oldCols.count(f.name)) continue;
    out.push_back(makeDiff(DiffType::kAddField, m, f.name,
                           "Add field '" + f.name + "' (" + f.type.name + ") to model '" + m +
                               "'"));
  }
  for (const auto& f : oldModel.fields) {
    if (!isSchemaColumnField(f) || !isIndexed(oldCols, f) || newCols.count(f.name)) continue;
    out.push_back(makeDiff(DiffType::kDropField, m, f.name,
                           "Drop field '" + f.name + "' from model '" + m + "'"));
  }
  for (const auto& f : newModel.fields) {
    if (!isSchemaColumnField(f) || !isIndexed(newCols, f)) continue;
    const schema::Field* old = lookup(oldCols, f.name);
    if (old == nullptr || !columnChanged(*old, f)) continue;
    out.push_back(makeDiff(DiffType::kAlterField, m, f.name,
                           "Alter field '" + f.name + "' in model '" + m + "'"));
  }
}

}  // namespace

std::string_view DiffTypeText(DiffType t) {
  switch (t) {
    case DiffType::kCreateModel: return "CREATE_MODEL";
    case DiffType::kDropModel: return "DROP_MODEL";
    case DiffType::kAddField: return "ADD_FIELD";
    case DiffType::kDropField: return "DROP_FIELD";
    case DiffType::kAlterField: return "ALTER_FIELD";
    case DiffType::kCreateEnum: return "CREATE_ENUM";
    case DiffType::kDropEnum: return "DROP_ENUM";
    case DiffType::kAddIndex: return "ADD_INDEX";
    case DiffType::kDropIndex: return "DROP_INDEX";
  }
  return "UNKNOWN";
}

bool isSchemaColumnField(const schema::Field& f) { return f.type.isScalar || f.type.isEnum; }

void WriteDiffJSON(json::JsonWriter& w, const Diff& d) {
  w.BeginObject();
  w.Field("type", DiffTypeText(d.type));
  if (!d.model.empty()) w.Field("model", d.model);
  if (!d.field.empty()) w.Field("field", d.field);
  w.Field("details", d.details);
  w.Field("sql", d.sql);
  w.EndObject();
}

std::vector<Diff> DiffSchemas(const schema::Schema* from, const schema::Schema& to) {
  static const schema::Schema kEmpty;
  const schema::Schema& old = from ? *from : kEmpty;
  std::vector<Diff> out;

  auto oldModels = indexByName(old.models);
  auto newModels = indexByName(to.models);
  for (const auto& m : to.models) {
    if (!isIndexed(newModels, m) || oldModels.count(m.name)) continue;
    out.push_back(makeDiff(DiffType::kCreateModel, m.name, "",
                           "Create model '" + m.name + "' with " +
                               std::to_string(m.fields.size()) + " fields"));
  }
  for (const auto& m : old.models) {
    if (!isIndexed(oldModels, m) || newModels.count(m.name)) continue;
    out.push_back(makeDiff(DiffType::kDropModel, m.name, "", "Drop model '" + m.name + "'"));
  }
  for (const auto& m : to.models) {
    if (!isIndexed(newModels, m)) continue;
    if (const schema::Model* prev = lookup(oldModels, m.name)) diffModelFields(*prev, m, out);
  }

  auto oldEnums = indexByName(old.enums);
  auto newEnums = indexByName(to.enums);
  for (const auto& e : to.enums) {
    if (!isIndexed(newEnums, e) || oldEnums.count(e.name)) continue;
    out.push_back(makeDiff(DiffType::kCreateEnum, e.name, "", "Create enum '" + e.name + "'"));
  }
  for (const auto& e : old.enums) {
    if (!isIndexed(oldEnums, e) || newEnums.count(e.name)) continue;
    out.push_back(makeDiff(DiffType::kDropEnum, e.name, "", "Drop enum '" + e.name + "'"));
  }
  return out;
}

}  // namespace kestrum::migration
