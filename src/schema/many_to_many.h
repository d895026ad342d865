// Implicit many-to-many relations: two list relation fields that point at
// each other and name no key ("tags Tag[]" in Post, "posts Post[]" in Tag;
// a self-relation when both are in one model), paired by their @relation
// name ("" when they give none). A list field whose target model has a
// field of the same relation name that names a key is the list side of a
// one-to-many instead.
//
// Each such relation is stored in a join table, named by one rule:
//   - "_<name>" when the pair gives a relation name,
//   - else "_<A>To<B>", A and B the two model names in byte order;
// with column "A" holding the @id of a record of side A and "B" that of
// side B, where side A is the model first in byte order (in a
// self-relation: the field first in byte order). Its key is (A, B), B has
// an index of its own, and both foreign keys delete the pairs of a
// deleted record (ON DELETE CASCADE).
#pragma once

#include <string>
#include <vector>

#include "schema/model.h"

namespace kestrum::schema {

// One relation found: its two sides and its join table.
struct ManyToManyPair {
  const Model* modelA = nullptr;
  const Field* fieldA = nullptr;  // the field of modelA, listing records of modelB
  const Model* modelB = nullptr;
  const Field* fieldB = nullptr;
  std::string table;
};

// One list field that cannot be a side of a relation as written.
struct ManyToManyProblem {
  const Model* model = nullptr;
  const Field* field = nullptr;
  std::string message;
};

// The relations of `s` (declared models only), each once, in the order of
// the first side's declaration; fields that would pair with more than one
// field (ambiguous) pair with none and are reported in `problems` when it
// is given, as are relations whose two sides give one join table name.
std::vector<ManyToManyPair> FindManyToMany(const Schema& s,
                                           std::vector<ManyToManyProblem>* problems);

// The single @id field of `m`; nullptr when its key is compound (@@id) or
// it has none.
const Field* SingleIdField(const Model& m);

// Appends to `s.models` one join model (isJoinTable) per relation whose
// two sides have a single @id field and whose table no model has yet, so
// that table DDL, migrations and drift handle join tables as tables:
// fields "A" and "B" (columns "A" and "B", of the two @id types), the
// relation fields that hold their foreign keys, @@id([A, B]),
// @@index([B]) and its table name (as dbName and as @@map). Running it
// again adds nothing.
void AddJoinModels(Schema& s);

}  // namespace kestrum::schema
