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

// One value written to field `f` (not a list field).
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

}  // namespace

Status checkWriteData(const Builder& b, const schema::Model& m, const bj::object& data) {
  for (const schema::Field& f : m.fields) {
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

bj::value boundValue(const schema::Field& f, const bj::value& v) {
  if (f.type.name != "DateTime") return v;
  if (const bj::string* s = v.if_string()) {
    if (std::optional<std::string> utc = DateTimeToUtc(*s)) return bj::string(*utc);
    return v;
  }
  if (const bj::array* list = v.if_array()) {
    bj::array out;
    out.reserve(list->size());
    for (const bj::value& e : *list) out.push_back(boundValue(f, e));
    return out;
  }
  return v;
}

}  // namespace kestrum::builder::detail
