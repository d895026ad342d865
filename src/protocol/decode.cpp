/*
 * Turns params text into a JSON object and reads typed fields out of it. The readers look fields
 * up through present, which treats null like an absent key, and typed readers report a mismatch
 * through typeError, with KindName naming what was found.
 */
#include "protocol/decode.h"

#include <limits>

namespace kestrum::protocol {

std::string_view KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

Result<bj::object> DecodeParamsObject(std::string_view params) {
  KS_ASSIGN_OR_RETURN(bj::value v, json::Parse(params));
  if (v.is_null()) return bj::object();
  if (bj::object* obj = v.if_object()) return std::move(*obj);
  return Error("expected a JSON object, got " + std::string(KindName(v)));
}

namespace {

Error typeError(std::string_view key, std::string_view want, const bj::value& got) {
  std::string m = "field \"";
  m.append(key).append("\": expected ").append(want).append(", got ").append(KindName(got));
  return Error(std::move(m));
}

// The matching value, or nullptr when absent or null.
const bj::value* present(const bj::object& obj, std::string_view key) {
  const bj::value* v = json::GetField(obj, key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

}  // namespace

Status ReadString(const bj::object& obj, std::string_view key, std::string& out) {
  const bj::value* v = present(obj, key);
  if (v == nullptr) return Ok();
  const bj::string* s = v->if_string();
  if (s == nullptr) return typeError(key, "a string", *v);
  // Copies by length, so a NUL character inside the JSON string does not cut it short.
  out.assign(s->data(), s->size());
  return Ok();
}

Status ReadInt64(const bj::object& obj, std::string_view key, int64_t& out) {
  const bj::value* v = present(obj, key);
  if (v == nullptr) return Ok();
  if (const int64_t* i = v->if_int64()) {
    out = *i;
    return Ok();
  }
  // Boost.JSON parses an integer as int64 when it fits and as uint64 when it is larger, so
  // 9223372036854775808 arrives here and is rejected. The test must precede the cast, which would
  // otherwise give a negative number.
  if (const uint64_t* u = v->if_uint64()) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error("field \"" + std::string(key) + "\": integer out of range");
    }
    out = static_cast<int64_t>(*u);
    return Ok();
  }
  // 1.0 and 1e2 are parsed as doubles too, so they are refused although their values are whole.
  if (v->is_double()) {
    return Error("field \"" + std::string(key) + "\": expected an integer, got a number with a fraction or exponent");
  }
  return typeError(key, "an integer", *v);
}

Status ReadBool(const bj::object& obj, std::string_view key, bool& out) {
  const bj::value* v = present(obj, key);
  if (v == nullptr) return Ok();
  const bool* b = v->if_bool();
  if (b == nullptr) return typeError(key, "a boolean", *v);
  out = *b;
  return Ok();
}

// Unlike the readers that copy a value, this one clears out first, so a caller never keeps an old
// pointer, even after a type error.
Status ReadObject(const bj::object& obj, std::string_view key, const bj::object*& out) {
  out = nullptr;
  const bj::value* v = present(obj, key);
  if (v == nullptr) return Ok();
  out = v->if_object();
  if (out == nullptr) return typeError(key, "an object", *v);
  return Ok();
}

Status ReadArray(const bj::object& obj, std::string_view key, const bj::array*& out) {
  out = nullptr;
  const bj::value* v = present(obj, key);
  if (v == nullptr) return Ok();
  out = v->if_array();
  if (out == nullptr) return typeError(key, "an array", *v);
  return Ok();
}

// Accepts any kind, so it has no error to return; the pointer refers into obj.
void ReadValue(const bj::object& obj, std::string_view key, const bj::value*& out) {
  out = present(obj, key);
}

}  // namespace kestrum::protocol
