/*
 * Answers questions about a parsed schema by walking its vectors from the front, so names match
 * exactly, case included, and the first of two equal names wins. The lookups return pointers into
 * the vectors of the object they are called on, which stay valid only while that object lives and
 * those vectors do not change.
 */
#include "schema/model.h"

#include <array>

namespace kestrum::schema {

namespace {
constexpr std::array<std::string_view, 9> kScalarTypes = {
    "String", "Int", "Float", "Boolean", "DateTime", "Json", "BigInt", "Bytes", "Decimal"};
}  // namespace

bool IsScalarType(std::string_view name) {
  for (std::string_view s : kScalarTypes) {
    if (s == name) return true;
  }
  return false;
}

bool Field::HasAttribute(std::string_view attr) const {
  for (const FieldAttribute& a : attributes) {
    if (a.name == attr) return true;
  }
  return false;
}

const FieldAttribute* Field::GetRelationAttribute() const {
  for (const FieldAttribute& a : attributes) {
    if (a.name == "relation") return &a;
  }
  return nullptr;
}

const Field* Model::GetFieldByName(std::string_view fieldName) const {
  for (const Field& f : fields) {
    if (f.name == fieldName) return &f;
  }
  return nullptr;
}

// The parser sets only isScalar, so before ResolveFieldTypes has run an enum field is missing from
// the result.
std::vector<const Field*> Model::GetScalarFields() const {
  std::vector<const Field*> out;
  for (const Field& f : fields) {
    if (f.type.isScalar || f.type.isEnum) out.push_back(&f);
  }
  return out;
}

const Model* Schema::GetModelByName(std::string_view modelName) const {
  for (const Model& m : models) {
    if (m.name == modelName) return &m;
  }
  return nullptr;
}

const Enum* Schema::GetEnumByName(std::string_view enumName) const {
  for (const Enum& e : enums) {
    if (e.name == enumName) return &e;
  }
  return nullptr;
}

std::vector<std::string> ToStringSliceAST(const bj::value& v) {
  std::vector<std::string> out;
  if (const bj::array* a = v.if_array()) {
    for (const bj::value& e : *a) {
      // A non-string element is dropped rather than refused: ["a", 1, "b"] gives two strings.
      if (const bj::string* s = e.if_string()) out.emplace_back(s->data(), s->size());
    }
  } else if (const bj::string* s = v.if_string()) {
    out.emplace_back(s->data(), s->size());
  }
  return out;
}

}  // namespace kestrum::schema
