/*
 * Compares two schemas and lists their differences in a fixed order. DiffSchemas first gives a
 * copy of the old schema the model and table names of the new one, then matches models, columns,
 * constraints and enums by name. Defaults and constraints are compared as rendered by a builder
 * over each side's schema, not field by field. The name indexes hold views and pointers into the
 * schemas they were made from, so those must stay in place and unmodified while an index is in
 * use.
 */
#include "migration/diff.h"

#include <unordered_map>
#include <utility>
#include <vector>

#include "query/builder/builder.h"

namespace kestrum::migration {

namespace {

// Name index in which a later declaration replaces an earlier one.
template <class T>
std::unordered_map<std::string_view, const T*> indexByName(const std::vector<T>& items) {
  std::unordered_map<std::string_view, const T*> index;
  index.reserve(items.size());
  // For a repeated name the assignment overwrites the pointer, so the index points at the last
  // declaration. Nothing is copied: keys and values refer to the elements of `items`.
  for (const T& item : items) index[item.name] = &item;
  return index;
}

// Whether `item` is the declaration that `index` keeps for its name.
template <class T>
bool isIndexed(const std::unordered_map<std::string_view, const T*>& index, const T& item) {
  auto it = index.find(item.name);
  // This compares addresses, not contents, so `item` must be an element of the very vector that
  // was indexed; an equal copy gives false. Loops over declarations use it to handle a repeated
  // name once, at its last place.
  return it != index.end() && it->second == &item;
}

template <class T>
const T* lookup(const std::unordered_map<std::string_view, const T*>& index,
                std::string_view name) {
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// Relation fields are left out before names are entered, so a relation field cannot replace a
// column field of the same name.
std::unordered_map<std::string_view, const schema::Field*> indexColumnFields(
    const schema::Model& m) {
  std::unordered_map<std::string_view, const schema::Field*> index;
  for (const auto& f : m.fields) {
    if (isSchemaColumnField(f)) index[f.name] = &f;
  }
  return index;
}

// Each default is rendered by the builder of the schema its field belongs to. The isEnum and
// isScalar flags are compared beside the type name, so a type that keeps its name but turns from
// scalar to enum counts as a change.
bool columnChanged(const builder::Builder& oldB, const schema::Field& a,
                   const builder::Builder& newB, const schema::Field& b) {
  return a.type.name != b.type.name || a.type.isEnum != b.type.isEnum ||
         a.type.isScalar != b.type.isScalar ||
         builder::IsNotNullColumn(a) != builder::IsNotNullColumn(b) ||
         a.isList != b.isList || oldB.BuildColumnDefault(a) != newB.BuildColumnDefault(b);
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

// Makes three passes so that entries come out grouped. With `a` changed in type, `b` removed and
// `c` new, the result is ADD_FIELD c, DROP_FIELD b, ALTER_FIELD a, wherever they are declared.
void diffModelFields(const builder::Builder& oldB, const schema::Model& oldModel,
                     const builder::Builder& newB, const schema::Model& newModel,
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
    // A field without an old counterpart was already reported as added by the first pass.
    if (old == nullptr || !columnChanged(oldB, *old, newB, f)) continue;
    out.push_back(makeDiff(DiffType::kAlterField, m, f.name,
                           "Alter field '" + f.name + "' in model '" + m + "'"));
  }
}

// The name alone does not make two constraints equal. An index that keeps its name but covers
// other columns matches nothing on the other side, which yields both a drop and an add.
bool sameConstraint(const builder::TableConstraint& a, const builder::TableConstraint& b) {
  return a.kind == b.kind && a.name == b.name && a.definition == b.definition;
}

bool hasConstraint(const std::vector<builder::TableConstraint>& list,
                   const builder::TableConstraint& c) {
  for (const auto& other : list) {
    if (sameConstraint(other, c)) return true;
  }
  return false;
}

// Whether every column of `c` exists in `m` too (as a column field of the
// same name); a constraint over a column that is not there comes or goes
// with that column.
bool columnsIn(const builder::TableConstraint& c,
               const std::unordered_map<std::string_view, const schema::Field*>& cols) {
  // The fields of `c` may belong to the other schema's model, so they are looked up by name and
  // not by address.
  for (const schema::Field* f : c.fields) {
    if (!cols.count(f->name)) return false;
  }
  return true;
}

// Drops are listed before adds, so a constraint whose definition changed has given up its name by
// the time the new one is added under it.
void diffModelConstraints(const builder::Builder& oldB, const schema::Model& oldModel,
                          const builder::Builder& newB, const schema::Model& newModel,
                          std::vector<Diff>& out) {
  const auto oldList = oldB.TableConstraints(oldModel);
  const auto newList = newB.TableConstraints(newModel);
  const auto oldCols = indexColumnFields(oldModel);
  const auto newCols = indexColumnFields(newModel);
  const std::string& m = newModel.name;
  auto entry = [&](bool add, const builder::TableConstraint& c) {
    const bool index = c.kind == builder::ConstraintKind::kIndex;
    out.push_back(makeDiff(add ? (index ? DiffType::kAddIndex : DiffType::kAddConstraint)
                          : (index ? DiffType::kDropIndex : DiffType::kDropConstraint),
                      m, c.name,
                      std::string(add ? "Add " : "Drop ") + (index ? "index '" : "constraint '") +
                          c.name + (add ? "' to model '" : "' from model '") + m + "'"));
  };
  for (const auto& c : oldList) {
    // With an index over (a, b) and `b` gone from the new model, no drop entry is made: the
    // DROP_FIELD entry for `b` takes the index along.
    if (!hasConstraint(newList, c) && columnsIn(c, newCols)) entry(false, c);
  }
  for (const auto& c : newList) {
    if (hasConstraint(oldList, c)) continue;
    // A column added with the key or unique in its definition brings it.
    if (c.onColumn && !columnsIn(c, oldCols)) continue;
    // A constraint that is not part of a column's definition gets its entry even when it covers a
    // newly added column, since adding the column alone would not create it.
    entry(true, c);
  }
}

// Values are compared by database name and position. Changing only a value's schema name while its
// database name stays is no difference, but turning (A, B) into (B, A) is one, found at the first
// position.
bool sameEnumValues(const schema::Enum& a, const schema::Enum& b) {
  if (a.values.size() != b.values.size()) return false;
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    if (builder::EnumValueDBName(a.values[i]) != builder::EnumValueDBName(b.values[i])) return false;
  }
  return true;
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
    case DiffType::kAlterEnum: return "ALTER_ENUM";
    case DiffType::kAddConstraint: return "ADD_CONSTRAINT";
    case DiffType::kDropConstraint: return "DROP_CONSTRAINT";
    case DiffType::kAddIndex: return "ADD_INDEX";
    case DiffType::kDropIndex: return "DROP_INDEX";
    case DiffType::kRenameModel: return "RENAME_MODEL";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "UNKNOWN";
}

bool isSchemaColumnField(const schema::Field& f) { return f.type.isScalar || f.type.isEnum; }

void WriteDiffJSON(json::JsonWriter& w, const Diff& d) {
  w.BeginObject();
  w.Field("type", DiffTypeText(d.type));
  if (!d.model.empty()) w.Field("model", d.model);
  if (!d.field.empty()) w.Field("field", d.field);
  w.Field("details", d.details);
  // Unlike model and field, details and sql are written even when empty, so an entry straight from
  // DiffSchemas has "sql": "".
  w.Field("sql", d.sql);
  w.EndObject();
}

// Works on a copy, while the indexes point into `from` and `to`, so renaming models in `out` does
// not disturb the lookups. Example: the old model User and the new model Person both have the
// table "users"; User becomes Person in the copy, and a relation field of type User becomes one of
// type Person.
schema::Schema WithModelNamesOf(const schema::Schema& from, const schema::Schema& to) {
  schema::Schema out = from;
  const auto oldModels = indexByName(from.models);
  const auto newModels = indexByName(to.models);
  // The tables of the models that are new by name.
  std::unordered_map<std::string, const schema::Model*> newTables;
  for (const auto& m : to.models) {
    if (isIndexed(newModels, m) && !oldModels.count(m.name)) {
      // When several new models share a table, emplace keeps the first of them.
      newTables.emplace(builder::TableDBName(m), &m);
    }
  }
  std::vector<std::pair<std::string, std::string>> renamed;
  for (std::size_t i = 0; i < out.models.size(); ++i) {
    schema::Model& m = out.models[i];
    // The index was built over `from`, so the element of `from` at the same position is tested;
    // the copy in `out` has another address.
    if (!isIndexed(oldModels, from.models[i]) || newModels.count(m.name)) continue;
    auto it = newTables.find(builder::TableDBName(m));
    if (it == newTables.end()) continue;
    // The old name has to be saved before the next line overwrites it, because the relation fields
    // are matched by it afterwards.
    renamed.emplace_back(m.name, it->second->name);
    m.name = it->second->name;
    m.dbName = it->second->dbName;
    // Each new model is taken at most once; a second old model on the same table keeps its name
    // and counts as dropped.
    newTables.erase(it);
  }
  // The pairs cannot chain: `now` is a name the old schema lacks and `was` is one it has, so a
  // field renamed by one pair is never picked up by another.
  for (const auto& [was, now] : renamed) {
    for (auto& m : out.models) {
      for (auto& f : m.fields) {
        if (f.type.isModel && f.type.name == was) f.type.name = now;
      }
    }
  }
  return out;
}

schema::Schema WithTableNamesOf(const schema::Schema& from, const schema::Schema& to) {
  // Model names must be settled first, since they are matched through the old table names that the
  // loop below replaces.
  schema::Schema out = WithModelNamesOf(from, to);
  const auto newModels = indexByName(to.models);
  for (auto& m : out.models) {
    if (const schema::Model* next = lookup(newModels, m.name)) m.dbName = next->dbName;
  }
  return out;
}

// From here on `old` is the adjusted copy, or an empty schema when `from` is nullptr, in which
// case each model and enum of `to` comes out as created.
std::vector<Diff> DiffSchemas(const schema::Schema* from, const schema::Schema& to) {
  static const schema::Schema kEmpty;
  const schema::Schema renamed = from ? WithTableNamesOf(*from, to) : kEmpty;
  const schema::Schema& old = renamed;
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
  if (from != nullptr) {
    // The original `from` is needed here because `old` already carries the new table names. For a
    // model Post moved from table "post" to "posts", `from` still says "post" while `old` and `to`
    // both say "posts".
    const auto before = indexByName(from->models);
    for (const auto& m : to.models) {
      if (!isIndexed(newModels, m)) continue;
      const schema::Model* prev = lookup(before, m.name);
      if (prev == nullptr) continue;
      const std::string was = builder::TableDBName(*prev);
      const std::string now = builder::TableDBName(m);
      if (was == now) continue;
      out.push_back(makeDiff(DiffType::kRenameModel, m.name, "",
                             "Rename the table of model '" + m.name + "' from '" + was + "' to '" +
                                 now + "'"));
    }
  }
  // Both builders use the same dialect, so their rendered texts differ only through the schemas.
  const builder::Builder oldB{"postgresql", old};
  const builder::Builder newB{"postgresql", to};
  for (const auto& m : to.models) {
    if (!isIndexed(newModels, m)) continue;
    if (const schema::Model* prev = lookup(oldModels, m.name)) diffModelFields(oldB, *prev, newB, m, out);
  }
  // A separate loop, so the column entries of all models come before any constraint entry. A
  // foreign key to a column added in a later model is thus listed after that column.
  for (const auto& m : to.models) {
    if (!isIndexed(newModels, m)) continue;
    if (const schema::Model* prev = lookup(oldModels, m.name)) {
      diffModelConstraints(oldB, *prev, newB, m, out);
    }
  }

  // Enum entries carry the enum's name in the `model` member and leave `field` empty.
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
  for (const auto& e : to.enums) {
    if (!isIndexed(newEnums, e)) continue;
    const schema::Enum* prev = lookup(oldEnums, e.name);
    if (prev == nullptr || sameEnumValues(*prev, e)) continue;
    out.push_back(makeDiff(DiffType::kAlterEnum, e.name, "", "Alter values of enum '" + e.name + "'"));
  }
  return out;
}

}  // namespace kestrum::migration
