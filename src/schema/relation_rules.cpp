/*
 * Checks the key of a relation in two stages. IndexModelKeys reduces a model to a field lookup and
 * a list of sorted keys, and RelationKeyProblems then tests one relation against the indexes of
 * its own model and of the target. Problems are collected as text rather than stopping at the
 * first, but a check is skipped once an earlier one has removed what it relies on. The indexes
 * point into the models, so the models must outlive them and their field lists must stay
 * unchanged.
 */
#include "schema/relation_rules.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace kestrum::schema {

namespace {

// The names an argument lists: a list of names or a single name. nullopt
// for an empty list (`[]`) and for anything holding other values.
std::optional<std::vector<std::string>> names(const bj::value& v) {
  // The parser turns `[]` into null, so an empty list written in a schema is no array here and
  // reaches the final nullopt.
  if (const bj::array* list = v.if_array()) {
    std::vector<std::string> out;
    for (const bj::value& e : *list) {
      const bj::string* s = e.if_string();
      if (s == nullptr) return std::nullopt;
      out.emplace_back(s->data(), s->size());
    }
    return out;
  }
  // Bare and quoted names both arrive as strings, so `references: id` reads the same as
  // `references: [id]`.
  if (const bj::string* s = v.if_string()) return std::vector<std::string>{std::string(*s)};
  return std::nullopt;
}

std::string listText(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(list[i]);
  }
  return out + "]";
}

std::string typeText(const Field& f) { return f.type.name + (f.isList ? "[]" : ""); }

// The fields of `m` that `list` names, in order; a name that is no scalar
// field of `m` adds a problem and leaves a nullptr in its place.
std::vector<const Field*> findFields(const Model& m, const ModelKeys& keys,
                                     const std::vector<std::string>& list,
                                     std::string_view argument,
                                     std::vector<std::string>& problems) {
  std::vector<const Field*> out;
  out.reserve(list.size());
  for (const std::string& name : list) {
    auto it = keys.fields.find(name);
    const Field* f = it == keys.fields.end() ? nullptr : it->second;
    if (f == nullptr) {
      problems.push_back("@relation '" + std::string(argument) + "' names '" + name +
                         "', which is not a field of model '" + m.name + "'");
    } else if (f->type.isModel) {
      problems.push_back("@relation '" + std::string(argument) + "' names '" + name +
                         "', which is a relation field of model '" + m.name +
                         "', not a scalar field");
      // Relation fields are dropped like unknown names, so the caller's single search for nullptr
      // catches both.
      f = nullptr;
    }
    // Pushed even when null, so that index i here still matches index i of the list as written.
    out.push_back(f);
  }
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Whether `list` names, in any order and each once, the fields of one of
// the keys.
bool isKey(const ModelKeys& keys, const std::vector<std::string>& list) {
  // Stored keys are sorted, so the list must be too: [b, a] becomes [a, b] and matches
  // @@unique([a, b]).
  const std::vector<std::string> want = sorted(list);
  // A repeated name, as in [a, a], is refused before the lookup; sorting has put equal names side
  // by side.
  if (std::adjacent_find(want.begin(), want.end()) != want.end()) return false;
  return std::find(keys.keys.begin(), keys.keys.end(), want) != keys.keys.end();
}

}  // namespace

ModelKeys IndexModelKeys(const Model& m) {
  ModelKeys out;
  out.fields.reserve(m.fields.size());
  for (const Field& f : m.fields) {
    // try_emplace leaves an existing entry alone, which keeps the first of two fields with one
    // name.
    out.fields.try_emplace(f.name, &f);
    if (f.IsID() || f.IsUnique()) out.keys.push_back({f.name});
  }
  // A compound key lists its fields in its first positional argument or
  // in `fields:`.
  for (const ModelAttribute& a : m.attributes) {
    if (a.name != "id" && a.name != "unique") continue;
    auto it = a.args.find("_0");
    if (it == a.args.end()) it = a.args.find("fields");
    if (it == a.args.end()) continue;
    if (std::optional<std::vector<std::string>> key = names(it->second)) {
      // The names are not looked up in the model here; a key whose argument holds anything but
      // names is left out.
      out.keys.push_back(sorted(std::move(*key)));
    }
  }
  return out;
}

std::vector<std::string> RelationKeyProblems(const Model& m, const ModelKeys& mKeys,
                                             const FieldAttribute& rel, const Model& target,
                                             const ModelKeys& targetKeys) {
  std::vector<std::string> problems;
  // Both arguments must be present, as NamesRelationKey tests, because the iterators are
  // dereferenced unchecked.
  std::optional<std::vector<std::string>> local = names(rel.args.find("fields")->second);
  std::optional<std::vector<std::string>> refs = names(rel.args.find("references")->second);
  if (!local) problems.push_back("@relation 'fields' must be a non-empty list of field names");
  if (!refs) problems.push_back("@relation 'references' must be a non-empty list of field names");
  if (!local || !refs) return problems;

  const std::vector<const Field*> localFields = findFields(m, mKeys, *local, "fields", problems);
  const std::vector<const Field*> refFields =
      findFields(target, targetKeys, *refs, "references", problems);
  const bool allFound =
      std::find(localFields.begin(), localFields.end(), nullptr) == localFields.end() &&
      std::find(refFields.begin(), refFields.end(), nullptr) == refFields.end();
  if (local->size() != refs->size()) {
    problems.push_back("@relation 'fields' names " + std::to_string(local->size()) +
                       (local->size() == 1 ? " field" : " fields") + " but 'references' names " +
                       std::to_string(refs->size()));
  }
  // The checks below need real fields: a null entry would be dereferenced in the pair loop, and an
  // unknown name would be reported a second time as not being a key.
  if (!allFound) return problems;
  if (!isKey(targetKeys, *refs)) {
    problems.push_back("@relation 'references' " + listText(*refs) +
                       " is not the @id or a unique field set of model '" + target.name + "'");
  }
  // The loop indexes both lists with one counter, so they must be equally long. The key check
  // above needs only the referenced list and has already run.
  if (local->size() != refs->size()) return problems;
  for (std::size_t i = 0; i < localFields.size(); ++i) {
    const Field& a = *localFields[i];
    const Field& b = *refFields[i];
    // Optionality is not compared, so a `String?` field may reference a `String` one, while `Int`
    // against `String` or `Int[]` is reported.
    if (a.type.name == b.type.name && a.isList == b.isList) continue;
    problems.push_back("@relation field '" + a.name + "' is of type '" + typeText(a) +
                       "' but references '" + b.name + "' of type '" + typeText(b) +
                       "' in model '" + target.name + "'");
  }
  return problems;
}

}  // namespace kestrum::schema
