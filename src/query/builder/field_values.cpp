// What a write or a filter may give a field, beyond what its column
// refuses by itself.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/civil_time.h"
#include "common/cuid.h"
#include "common/json.h"
#include "common/text.h"
#include "query/builder/build_context.h"

namespace kestrum::builder::detail {

namespace {

constexpr std::size_t kMaxQuotedValue = 64;

}  // namespace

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

std::string shownValue(const bj::value& v) {
  if (v.is_number() || v.is_bool()) return TextForm(v);
  return describeValue(v);
}

namespace {

Error invalidValue(const schema::Model& m, const schema::Field& f, std::string_view expected,
                   const bj::value& got) {
  std::string msg = "invalid value for field '";
  msg.append(f.name).append("' of model '").append(m.name).append("': expected ");
  msg.append(expected).append(", got ").append(describeValue(got));
  return InvalidArgument(std::move(msg));
}

// As invalidValue, numbers and booleans shown as they are (a number out of
// range reads better as itself than as "a number").
Error invalidKind(const schema::Model& m, const schema::Field& f, std::string_view expected,
                  const bj::value& got) {
  std::string msg = "invalid value for field '";
  msg.append(f.name).append("' of model '").append(m.name).append("': expected ");
  msg.append(expected).append(", got ").append(shownValue(got));
  return InvalidArgument(std::move(msg));
}

// Whether JSON number `v` is whole and within [lo, hi]. Doubles are
// compared as doubles: 2^63 itself is out of the int64 range.
bool wholeIn(const bj::value& v, int64_t lo, int64_t hi) {
  if (v.is_int64()) return v.get_int64() >= lo && v.get_int64() <= hi;
  if (v.is_uint64()) return hi >= 0 && v.get_uint64() <= static_cast<uint64_t>(hi);
  if (!v.is_double()) return false;
  const double d = v.get_double();
  return std::isfinite(d) && std::trunc(d) == d && d >= static_cast<double>(lo) &&
         d < static_cast<double>(hi) + 1.0;
}

// Whether `v` is a JSON number without a fraction.
bool isWhole(const bj::value& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  const double* d = v.if_double();
  return d != nullptr && std::isfinite(*d) && std::trunc(*d) == *d;
}

// "-"? digits, within [lo, hi].
bool isWholeText(std::string_view s, int64_t lo, int64_t hi) {
  std::size_t at = !s.empty() && s[0] == '-' ? 1 : 0;
  if (at == s.size()) return false;
  for (std::size_t i = at; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  const std::string text(s);
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  return errno != ERANGE && v >= lo && v <= hi;
}

// The special values the database reads for Float and Decimal.
bool isSpecialNumberText(std::string_view s) {
  for (std::string_view name : {"NaN", "Infinity", "-Infinity", "+Infinity", "inf", "-inf", "+inf"}) {
    if (EqualFoldAscii(s, name)) return true;
  }
  return false;
}

// [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
bool isDecimalText(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const bool whole = digits();
  bool fraction = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (!whole && !fraction) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

constexpr int64_t kInt32Min = -2147483648LL;
constexpr int64_t kInt32Max = 2147483647LL;
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

}  // namespace

Status checkFieldValue(const schema::Model& m, const schema::Field& f, const bj::value& v) {
  // A list where one value is expected is refused by the statement's
  // arguments already ("a JSON array cannot be sent ...").
  if (v.is_null() || v.is_array() || !f.type.isScalar) return Ok();
  const std::string& t = f.type.name;
  const bj::string* s = v.if_string();
  const std::string_view text = s != nullptr ? std::string_view(s->data(), s->size()) : "";
  if (t == "Int") {
    if (!(s != nullptr ? isWholeText(text, kInt32Min, kInt32Max) : wholeIn(v, kInt32Min, kInt32Max))) {
      return invalidKind(m, f, "a whole number from -2147483648 to 2147483647 (or its digits as a string)", v);
    }
  } else if (t == "BigInt") {
    if (!(s != nullptr ? isWholeText(text, kInt64Min, kInt64Max) : wholeIn(v, kInt64Min, kInt64Max))) {
      return invalidKind(
          m, f, "a whole number from -9223372036854775808 to 9223372036854775807 (or its digits as a string)",
          v);
    }
  } else if (t == "Float") {
    if (!v.is_number() && !(s != nullptr && (isDecimalText(text) || isSpecialNumberText(text)))) {
      return invalidKind(m, f, "a number", v);
    }
  } else if (t == "Decimal") {
    if (!v.is_number() && !(s != nullptr && (isDecimalText(text) || isSpecialNumberText(text)))) {
      return invalidKind(m, f, "a number (or its digits as a string)", v);
    }
  } else if (t == "Boolean") {
    if (!v.is_bool()) return invalidKind(m, f, "true or false", v);
  } else if (t == "DateTime") {
    if (s == nullptr || !IsDateTimeText(text)) {
      return invalidKind(m, f, R"(an RFC 3339 date-time ("2024-01-01T10:00:00Z") or date)", v);
    }
  }
  return Ok();
}

namespace {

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
bool elementOfType(const schema::Model& m, const schema::Field& element, const bj::value& v) {
  const std::string& type = element.type.name;
  if (type == "String") return v.is_string();
  if (type == "Float") return v.is_number();
  // A list's whole numbers are numbers, not their digits.
  if ((type == "Int" || type == "BigInt") && !v.is_number()) return false;
  return checkFieldValue(m, element, v).has_value();
}

// One value written to field `f`, or one element of a list field.
Status checkScalar(const Builder& b, const schema::Model& m, const schema::Field& f,
                   const bj::value& v) {
  // A required field's column refuses null by itself: the client gets the
  // database's not-null violation, naming the field, for every type.
  if (v.is_null()) return Ok();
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
    if (!elementAllowed) return invalidValue(m, f, "a list of " + f.type.name, v);
    Status one = checkList(b, m, f, bj::array{v}, false);
    if (one) return one;
    // One element given alone: the fault is the value itself, not an
    // element of a list.
    return InvalidArgument(std::string(one.error().message()));
  }
  schema::Field element = f;
  element.isList = false;
  element.isOptional = true;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const bj::value& e = (*list)[i];
    if (e.is_null()) continue;
    Status st = elementOfType(m, element, e) ? checkScalar(b, m, element, e)
                                              : invalidValue(m, f, f.type.name + " elements", e);
    if (!st) {
      return InvalidArgument(std::string(st.error().message()) + " (element " + std::to_string(i) + ")",
                             {static_cast<int64_t>(i)});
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
    if (const bj::value* set = op->if_contains("set")) {
      Status st = checkList(b, m, f, *set, false);
      if (!st) return std::move(st).error().atPath(std::string("set"));
      return st;
    }
    if (const bj::value* push = op->if_contains("push")) {
      Status st = checkList(b, m, f, *push, true);
      if (!st) return std::move(st).error().atPath(std::string("push"));
      return st;
    }
  }
  return invalidValue(m, f,
                      "a list of " + f.type.name + R"(, {"set": list} or {"push": value or list})",
                      v);
}

bool isJsonValueField(const schema::Field& f) { return f.type.name == "Json" && !f.isList; }

// The write form of a Json field's data value, when `v` is one: an object
// whose keys are exactly "set", or exactly "set" and "json". Any other
// value (every other object included) is the JSON value itself.
const bj::object* jsonWriteForm(const bj::value& v) {
  const bj::object* o = v.if_object();
  if (o == nullptr || !o->contains("set")) return nullptr;
  if (o->size() == 1) return o;
  if (o->size() == 2 && o->contains("json")) return o;
  return nullptr;
}

Error invalidJson(const schema::Model& m, const schema::Field& f, std::string_view what,
                  ErrorPath at) {
  std::string msg = "field '";
  msg.append(f.name).append("' of model '").append(m.name).append("': ").append(what);
  Error e = InvalidArgument(std::move(msg), std::move(at));
  e.mutableDetails().model = m.name;
  e.mutableDetails().field = f.name;
  return e;
}

// Checks the data value of Json field `f`: a write form's "json" must be
// true, and the value must have a JSON text (a number read as infinity has
// none).
Status checkJsonWrite(const schema::Model& m, const schema::Field& f, const bj::value& v) {
  const bj::value* payload = &v;
  if (const bj::object* form = jsonWriteForm(v)) {
    auto json = form->find("json");
    if (json != form->end() && !(json->value().is_bool() && json->value().get_bool())) {
      return invalidJson(m, f, R"("json" in {"set": value, "json": true} takes only true)",
                         {f.name, std::string("json")});
    }
    payload = &form->at("set");
  }
  if (payload->is_null()) return Ok();
  if (!json::Serialize(*payload)) {
    return invalidJson(m, f, "the value has no JSON text (a number out of range)", {f.name});
  }
  return Ok();
}

}  // namespace

namespace {

// The value `v` written to the scalar (not list) field `f`.
Status checkFieldWrite(const Builder& b, const schema::Model& m, const schema::Field& f,
                       const bj::value& v) {
  const bj::object* op = f.type.name == "Json" ? nullptr : v.if_object();
  if (op == nullptr) {
    KS_TRY(checkScalar(b, m, f, v));
    return checkFieldValue(m, f, v);
  }
  // An update's {"set": v} writes v. The number operators check the kind
  // of their operand themselves (appendAssignedValue); a whole operand
  // must also be in the field's range.
  if (op->size() != 1) return Ok();
  const auto& kv = *op->begin();
  const std::string_view name = keyOf(kv);
  Status st;
  if (name == "set") {
    st = checkScalar(b, m, f, kv.value());
    if (st) st = checkFieldValue(m, f, kv.value());
  } else if ((f.type.name == "Int" || f.type.name == "BigInt") && isWhole(kv.value())) {
    st = checkFieldValue(m, f, kv.value());
  }
  if (!st) return std::move(st).error().atPath(std::string(name));
  return st;
}

}  // namespace

Status checkWriteData(const Builder& b, const schema::Model& m, const bj::object& data) {
  for (const schema::Field& f : m.fields) {
    if (!isScalarField(f)) continue;
    auto it = data.find(f.name);
    if (it == data.end()) continue;
    // A Json field's errors carry their whole path already.
    if (isJsonValueField(f)) {
      KS_TRY(checkJsonWrite(m, f, it->value()));
      continue;
    }
    Status st = f.isList ? checkListWrite(b, m, f, it->value()) : checkFieldWrite(b, m, f, it->value());
    if (!st) return std::move(st).error().atPath(f.name);
  }
  return Ok();
}

bj::value boundValue(const schema::Schema& s, const schema::Field& f, const bj::value& v) {
  if (const schema::Enum* e = mappedEnum(s, f)) return enumLabels(*e, v);
  if (isJsonValueField(f)) {
    const bj::value* payload = &v;
    bool jsonNull = false;
    if (const bj::object* form = jsonWriteForm(v)) {
      payload = &form->at("set");
      jsonNull = form->contains("json");
    }
    if (payload->is_null()) return jsonNull ? bj::value("null") : bj::value(nullptr);
    // checkWriteData has made sure there is a text; without one the value
    // goes as it is and the connector refuses it.
    Result<std::string> text = json::Serialize(*payload);
    if (!text) return v;
    return bj::string(*text);
  }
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

std::optional<bj::value> engineDefault(const schema::Field& f) {
  // A list's elements have no defaults of their own; `@default(cuid())` on
  // one gives nothing, as its column has no default either.
  if (f.isList || !f.defaultValue || f.defaultValue->type != schema::DefaultValueType::kFunction ||
      f.defaultValue->funcName != "cuid") {
    return std::nullopt;
  }
  return bj::value(bj::string(NewCuid()));
}

}  // namespace kestrum::builder::detail
