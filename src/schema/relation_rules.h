// Whether the key that a `@relation(fields: [...], references: [...])`
// names can be a foreign key: the SQL builder passes over names it cannot
// find and pairs the two lists by position, so a key that names a missing
// field, lists of different lengths, referenced fields that are no key of
// the other model, or pairs of different types fail only when the table
// is created, or join nothing at run time.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "schema/model.h"

namespace kestrum::schema {

// What the key checks read of one model, built once per model so that
// many relations aimed at one large model cost linear, not quadratic,
// time: its fields by name (the first of a name), and its keys (@id,
// @@id, @unique, @@unique), each as its sorted field names.
struct ModelKeys {
  std::unordered_map<std::string_view, const Field*> fields;
  std::vector<std::vector<std::string>> keys;
};
ModelKeys IndexModelKeys(const Model& m);

// What is wrong with the key of a relation field of model `m`, whose
// `@relation` attribute `rel` has both "fields" and "references" and
// whose type names `target`; empty when nothing is. The messages, in this
// order:
//   - a list that is not a non-empty list of names;
//   - each name of "fields" that is no scalar field of `m`, each name of
//     "references" that is no scalar field of `target`;
//   - lists of different lengths;
//   - referenced fields (all found) that are not one of `target`'s keys
//     (compared as sets);
//   - each pair (lists of one length, all found) whose types differ, by
//     type name and list marker.
std::vector<std::string> RelationKeyProblems(const Model& m, const ModelKeys& mKeys,
                                             const FieldAttribute& rel, const Model& target,
                                             const ModelKeys& targetKeys);

}  // namespace kestrum::schema
