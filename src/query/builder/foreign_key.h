// The foreign key that a to-one relation field declares, shared by the
// table DDL and the ordering of tables for creation.
#pragma once

#include <optional>
#include <vector>

#include "schema/model.h"

namespace kestrum::builder::detail {

struct ForeignKey {
  const schema::Model* target;
  std::vector<const schema::Field*> local;       // fields of the model
  std::vector<const schema::Field*> referenced;  // fields of the target
  const schema::FieldAttribute* relation;        // the @relation it comes from
};

// The foreign key of field `f` of model `m`: a relation to one record (its
// type a model, not a list) whose first @relation has "fields" and
// "references" naming at least one field of each side; names that match no
// field are passed over. nullopt when there is none.
std::optional<ForeignKey> ForeignKeyOf(const schema::Schema& s, const schema::Model& m,
                                       const schema::Field& f);

}  // namespace kestrum::builder::detail
