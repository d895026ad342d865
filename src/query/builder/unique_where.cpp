// Single-record writes: the `where` of update, delete, upsert and of the
// nested connect / disconnect / update targets must name one record by a
// key, or else one request could change or delete many records.
#include <algorithm>

#include "query/builder/build_context.h"

namespace kestrum::builder {

namespace {

// Whether `v` holds its field by equality with one value: a plain value
// or {"equals": value} (other operators beside equals only narrow it).
// null (IS NULL) does not: a unique column holds any number of NULLs; nor
// does a case-insensitive equals, which is a pattern match.
bool equalityValue(const bj::value& v) {
  const bj::value* e = &v;
  if (const bj::object* ops = v.if_object()) {
    e = ops->if_contains("equals");
    if (e == nullptr) return false;
    if (const bj::value* mode = ops->if_contains("mode")) {
      const bj::string* s = mode->if_string();
      if (s != nullptr && *s == "insensitive") return false;
    }
  }
  return !e->is_null() && !e->is_object() && !e->is_array();
}

// Adds the fields that `where` holds by equality to `held`: its keys, the
// fields of a compound key given as {"a_b": {"a": .., "b": ..}}, and the
// same within the filters of an AND list (which all hold). `keys`, when
// given, collects the top-level keys that held a field.
void heldFields(const schema::Model& m, const bj::object& where,
                std::vector<const schema::Field*>& held, std::vector<std::string_view>* keys) {
  for (const auto& kv : where) {
    const std::string_view key = detail::keyOf(kv);
    if (key == "AND") {
      if (const bj::array* list = kv.value().if_array()) {
        for (const bj::value& item : *list) {
          if (const bj::object* o = item.if_object()) heldFields(m, *o, held, nullptr);
        }
      }
      continue;
    }
    if (const schema::Field* f = detail::findField(m, key)) {
      if (detail::isScalarField(*f) && !f->isList && equalityValue(kv.value())) {
        held.push_back(f);
        if (keys != nullptr) keys->push_back(key);
      }
      continue;
    }
    const bj::object* parts = kv.value().if_object();
    if (parts == nullptr) continue;
    bool any = false;
    for (const schema::Field* f : CompoundKeyFields(m, key)) {
      const bj::value* part = parts->if_contains(f->name);
      if (part != nullptr && equalityValue(*part)) {
        held.push_back(f);
        any = true;
      }
    }
    if (any && keys != nullptr) keys->push_back(key);
  }
}

}  // namespace

std::vector<std::vector<const schema::Field*>> Builder::UniqueFieldSets(const schema::Model& m) const {
  std::vector<std::vector<const schema::Field*>> out;
  for (const TableConstraint& c : TableConstraints(m)) {
    if (c.kind == ConstraintKind::kPrimaryKey || c.kind == ConstraintKind::kUnique) {
      out.push_back(c.fields);
    }
  }
  return out;
}

Result<std::vector<const schema::Field*>> Builder::CheckUniqueWhere(
    std::string_view action, const schema::Model& m, const bj::value* where,
    std::vector<std::string_view>* keys) const {
  const std::vector<std::vector<const schema::Field*>> sets = UniqueFieldSets(m);
  std::vector<const schema::Field*> held;
  std::vector<std::string_view> heldKeys;
  if (where != nullptr) {
    if (const bj::object* w = where->if_object()) heldFields(m, *w, held, &heldKeys);
  }
  auto allHeld = [&](const std::vector<const schema::Field*>& set) {
    for (const schema::Field* f : set) {
      if (std::find(held.begin(), held.end(), f) == held.end()) return false;
    }
    return true;
  };
  // A compound key named as such ({"a_b": {...}}) is the set meant; else
  // the first set held, the primary key first.
  std::vector<const std::vector<const schema::Field*>*> order;
  for (std::string_view key : heldKeys) {
    if (detail::findField(m, key) != nullptr) continue;
    const std::vector<const schema::Field*> named = CompoundKeyFields(m, key);
    for (const auto& set : sets) {
      if (set == named) order.push_back(&set);
    }
  }
  for (const auto& set : sets) order.push_back(&set);
  for (const auto* candidate : order) {
    const auto& set = *candidate;
    if (!allHeld(set)) continue;
    if (keys != nullptr) {
      // The top-level keys that gave this set's fields.
      for (std::string_view key : heldKeys) {
        const schema::Field* f = detail::findField(m, key);
        const bool inSet =
            f != nullptr ? std::find(set.begin(), set.end(), f) != set.end()
                         : CompoundKeyFields(m, key) == set;
        if (inSet) keys->push_back(key);
      }
    }
    return set;
  }
  std::string msg(action);
  msg.append(" on model '").append(m.name).append("' needs a unique where");
  if (sets.empty()) {
    msg.append(", but the model has no primary key or unique constraint");
    return InvalidArgument(std::move(msg));
  }
  msg.append(": give ");
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (i != 0) msg.append(", or ");
    if (sets[i].size() > 1) msg.push_back('(');
    for (std::size_t j = 0; j < sets[i].size(); ++j) {
      if (j != 0) msg.append(", ");
      msg.append(sets[i][j]->name);
    }
    if (sets[i].size() > 1) msg.push_back(')');
  }
  return InvalidArgument(std::move(msg));
}

}  // namespace kestrum::builder
