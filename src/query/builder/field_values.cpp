// What a write may give a field, beyond what its column refuses by itself.
#include <string>

#include "common/civil_time.h"
#include "common/text.h"
#include "query/builder/build_context.h"

namespace kestrum::builder::detail {

namespace {

constexpr std::size_t kMaxQuotedValue = 64;

// How an error shows the value it refuses: a string quoted (cut after 64
// bytes), anything else by its JSON kind.
std::string describeValue(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string: {
      std::string_view s = v.get_string();
      std::string out = "\"";
      if (s.size() > kMaxQuotedValue) out.append(s.substr(0, kMaxQuotedValue)).append("...");
      else out.append(s);
      return out.append("\"");
    }
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "a boolean";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "a number";
    case bj::kind::array: return "a list";
    case bj::kind::object: return "an object";
  }
  return "a value";
}

Error invalidValue(const schema::Model& m, const schema::Field& f, std::string_view expected,
                   const bj::value& got) {
  std::string msg = "invalid value for field '";
  msg.append(f.name).append("' of model '").append(m.name).append("': expected ");
  msg.append(expected).append(", got ").append(describeValue(got));
  return Error(std::move(msg));
}

// "one of A, B" for the members of enum `e`.
std::string members(const schema::Enum& e) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < e.values.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(e.values[i].name);
  }
  return out;
}

// Whether `v` is a value of scalar type `type` as a list element holds
// it: numbers for Int, BigInt (whole) and Float, Decimal (or its text),
// strings for String and DateTime, anything for Json. Enums and Bytes are
// checked by checkScalar.
bool elementOfType(std::string_view type, const bj::value& v) {
  if (type == "String" || type == "DateTime") return v.is_string();
  if (type == "Int" || type == "BigInt") {
    if (v.is_int64() || v.is_uint64()) return true;
    const double* d = v.if_double();
    return d != nullptr && *d == static_cast<double>(static_cast<int64_t>(*d));
  }
  if (type == "Float") return v.is_number();
  if (type == "Decimal") return v.is_number() || v.is_string();
  if (type == "Boolean") return v.is_bool();
  return true;
}

// One value written to field `f`, or one element of a list field.
Status checkScalar(const Builder& b, const schema::Model& m, const schema::Field& f,
                   const bj::value& v) {
  if (v.is_null()) {
    // A required field's column refuses null by itself, except that an
    // enum's refusal must name the members.
    if (f.isOptional || !f.type.isEnum) return Ok();
  }
  if (f.type.isEnum) {
    const schema::Enum* e = b.getEnum(f.type.name);
    if (e == nullptr) return Ok();
    if (const bj::string* s = v.if_string()) {
      for (const schema::EnumValue& ev : e->values) {
        if (ev.name == std::string_view(*s)) return Ok();
      }
    }
    std::string expected = members(*e);
    if (f.isOptional) expected.append(" or null");
    return invalidValue(m, f, expected, v);
  }
  if (f.type.name == "Bytes") {
    const bj::string* s = v.if_string();
    if (s == nullptr || !IsByteaHexText(*s)) {
      return invalidValue(m, f, R"(bytes in hex form ("\x" and two hex digits a byte))", v);
    }
  }
  return Ok();
}

// A list written to list field `f`: a JSON array whose elements are of the
// field's type (null elements allowed). A `push` may give one element.
Status checkList(const Builder& b, const schema::Model& m, const schema::Field& f,
                 const bj::value& v, bool elementAllowed) {
  const bj::array* list = v.if_array();
  if (list == nullptr) {
    if (elementAllowed) return checkList(b, m, f, bj::array{v}, false);
    return invalidValue(m, f, "a list of " + f.type.name, v);
  }
  schema::Field element = f;
  element.isList = false;
  element.isOptional = true;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const bj::value& e = (*list)[i];
    if (e.is_null()) continue;
    Status st = elementOfType(f.type.name, e) ? checkScalar(b, m, element, e)
                                               : invalidValue(m, f, f.type.name + " elements", e);
    if (!st) {
      return Error(std::string(st.error().message()) + " (element " + std::to_string(i) + ")");
    }
  }
  return Ok();
}

// The value of a list field in write data: a list, or an update's
// {"set": list} or {"push": element or list}.
Status checkListWrite(const Builder& b, const schema::Model& m, const schema::Field& f,
                      const bj::value& v) {
  const bj::object* op = v.if_object();
  if (op == nullptr) return checkList(b, m, f, v, false);
  if (op->size() == 1) {
    if (const bj::value* set = op->if_contains("set")) return checkList(b, m, f, *set, false);
    if (const bj::value* push = op->if_contains("push")) return checkList(b, m, f, *push, true);
  }
  return invalidValue(m, f,
                      "a list of " + f.type.name + R"(, {"set": list} or {"push": value or list})",
                      v);
}

}  // namespace

Status checkWriteData(const Builder& b, const schema::Model& m, const bj::object& data) {
  for (const schema::Field& f : m.fields) {
    if (f.isList && isScalarField(f)) {
      auto it = data.find(f.name);
      if (it != data.end()) KS_TRY(checkListWrite(b, m, f, it->value()));
      continue;
    }
    if (!f.type.isEnum && f.type.name != "Bytes") continue;
    auto it = data.find(f.name);
    if (it == data.end()) continue;
    const bj::value* v = &it->value();
    // An update's {"set": v} writes v; other operations check their own
    // operands.
    if (const bj::object* op = v->if_object()) {
      auto set = op->find("set");
      if (set == op->end()) continue;
      v = &set->value();
    }
    KS_TRY(checkScalar(b, m, f, *v));
  }
  return Ok();
}

bj::value boundValue(const schema::Schema& s, const schema::Field& f, const bj::value& v) {
  if (const schema::Enum* e = mappedEnum(s, f)) return enumLabels(*e, v);
  if (f.type.name != "DateTime") return v;
  if (const bj::string* text = v.if_string()) {
    if (std::optional<std::string> utc = DateTimeToUtc(*text)) return bj::string(*utc);
    return v;
  }
  if (const bj::array* list = v.if_array()) {
    bj::array out;
    out.reserve(list->size());
    for (const bj::value& e : *list) out.push_back(boundValue(s, f, e));
    return out;
  }
  return v;
}

}  // namespace kestrum::builder::detail
