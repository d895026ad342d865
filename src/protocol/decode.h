// Decoding of method params, following the wire rules:
//   - keys match a field name exactly or without regard to ASCII letter
//     case; when several keys match, the last one wins;
//   - JSON null leaves the field at its zero value (the out-parameter is
//     not touched);
//   - keys that match no field are ignored;
//   - nesting is bounded (json::kMaxDepth).
//
// Typical use in a handler:
//
//   KS_ASSIGN_OR_RETURN(bj::object obj, DecodeParamsObject(params));
//   std::string model;
//   KS_TRY(ReadString(obj, "model", model));
//
// The error messages describe the fault without a prefix; handlers wrap
// them ("invalid query params: ...").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace kestrum::protocol {

namespace bj = boost::json;

// Parses params text (with json::Parse, whose errors pass unchanged) that
// must hold an object. Empty text fails like a
// decoder reaching the end of its input; "null" gives an empty object;
// any other non-object fails ("expected a JSON object, got array").
Result<bj::object> DecodeParamsObject(std::string_view params);

// The kind of a JSON value as named in error messages: "null", "bool",
// "number", "string", "array", "object".
std::string_view KindName(const bj::value& v);

// Field readers over a decoded params object. Absent or null: `out` is
// left unchanged and Ok is returned. Wrong type: an error such as
// `field "model": expected a string, got number`.
Status ReadString(const bj::object& obj, std::string_view key, std::string& out);
// Integral literals only: 1.5, 1.0 and 1e2 fail, as do integers outside
// the int64 range.
Status ReadInt64(const bj::object& obj, std::string_view key, int64_t& out);
Status ReadBool(const bj::object& obj, std::string_view key, bool& out);
// `out` points into `obj` (valid while `obj` lives); nullptr when absent or
// null.
Status ReadObject(const bj::object& obj, std::string_view key, const bj::object*& out);
Status ReadArray(const bj::object& obj, std::string_view key, const bj::array*& out);
// Any JSON value except null; nullptr when absent or null.
void ReadValue(const bj::object& obj, std::string_view key, const bj::value*& out);

}  // namespace kestrum::protocol
