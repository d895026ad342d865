// Whether the key that a `@relation(fields: [...], references: [...])`
// names can be a foreign key: the SQL builder passes over names it cannot
// find and pairs the two lists by position, so a key that names a missing
// field, lists of different lengths, referenced fields that are no key of
// the other model, or pairs of different types fail only when the table
// is created, or join nothing at run time.
#pragma once

#include <string>
#include <vector>

#include "schema/model.h"

namespace kestrum::schema {

// What is wrong with the key of relation field `f` of model `m`, whose
// `@relation` attribute `rel` has both "fields" and "references" and
// whose type names `target`; empty when nothing is. The messages, in this
// order:
//   - a list that is not a non-empty list of names;
//   - each name of "fields" that is no scalar field of `m`, each name of
//     "references" that is no scalar field of `target`;
//   - lists of different lengths;
//   - referenced fields (all found) that are not `target`'s @id, an @@id,
//     a @unique field or a @@unique set (compared as sets);
//   - each pair (lists of one length, all found) whose types differ, by
//     type name and list marker.
std::vector<std::string> RelationKeyProblems(const Model& m, const FieldAttribute& rel,
                                             const Model& target);

}  // namespace kestrum::schema
