// JSON on the wire.
//
// Reading uses Boost.JSON (integer literals stay exact int64/uint64, other
// numbers become doubles; nesting is bounded). Writing is our own, because
// the output conventions are exact:
//   - compact output (or the two-space indented form of the `parse` command);
//   - records are written field by field in declared order by their own
//     code through JsonWriter; generic objects (maps, rows) are written
//     with their keys in ascending byte order;
//   - "<", ">", "&", U+2028 and U+2029 are escaped as \u003c, \u003e,
//     \u0026, \u2028, \u2029; invalid UTF-8 bytes become \ufffd;
//   - doubles in the shortest form that reads back the same, in exponent
//     form only below 1e-6 or from 1e21 up; NaN and infinities cannot be
//     written and mark the writer failed.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kestrum::json {

namespace bj = boost::json;

// Deepest nesting accepted in any JSON input.
inline constexpr std::size_t kMaxDepth = 512;

// Parses exactly one JSON value (white space around it allowed); the one
// JSON reading entry point of the engine. Errors read like
// "syntax error at offset 4", "unexpected end of JSON input" (also for
// empty text), "extra data after JSON value at offset 3", "nesting too
// deep (more than 512 levels) at offset 512".
Result<bj::value> Parse(std::string_view text);

// The text of a JSON reading fault `ec` found at byte `offset`, as Parse
// words it; for readers that walk JSON text themselves.
std::string DescribeError(const boost::system::error_code& ec, std::size_t offset);

// The value of field `name` in `obj`, matching keys exactly or without
// regard to ASCII letter case; when several keys match, the last one in the
// object wins. nullptr when no key matches.
const bj::value* GetField(const bj::object& obj, std::string_view name);

class JsonWriter {
 public:
  // Writes into `out` (appending). `indent` selects the two-space indented
  // form with ": " after keys; compact otherwise.
  explicit JsonWriter(std::string& out, bool indent = false) : out_(out), indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);  // NaN/Inf: marks the writer failed, writes null
  void Bool(bool b);
  void Null();
  // Already-serialised JSON text, written as one value.
  void Raw(std::string_view json);
  // Any value; objects with their keys in ascending byte order.
  void Value(const bj::value& v);

  // Convenience for records: Key then value.
  void Field(std::string_view k, std::string_view s) { Key(k); String(s); }
  void Field(std::string_view k, const char* s) { Key(k); String(s); }
  void Field(std::string_view k, int64_t v) { Key(k); Int(v); }
  void Field(std::string_view k, int v) { Key(k); Int(v); }
  void Field(std::string_view k, bool b) { Key(k); Bool(b); }
  void Field(std::string_view k, const bj::value& v) { Key(k); Value(v); }

  // True once a value that cannot be written (NaN, infinity) was seen.
  bool failed() const { return failed_; }
  // The kMarshal error naming the first value that could not be written
  // and the member it was written under, if any:
  // "marshal error: column \"score\": NaN cannot be written as JSON".
  // Only meaningful when failed().
  Error Failure() const;

 private:
  void beforeValue();
  void newline();

  std::string& out_;
  bool indent_;
  bool failed_ = false;
  bool afterKey_ = false;
  // Where the last key's quoted text starts and ends in out_.
  std::size_t keyBegin_ = 0;
  std::size_t keyEnd_ = 0;
  // What Failure() names: the first value that could not be written.
  std::string failure_;
  // One entry per open container: whether it holds an element yet.
  std::vector<bool> stack_;
};

// Appends `s` as a JSON string literal (quotes included) with the escapes
// described above.
void AppendQuoted(std::string& out, std::string_view s);

// Appends a double in the wire form; returns false for NaN/Inf.
bool AppendDouble(std::string& out, double v);

// The error of an answer that cannot be written: kind kMarshal, message
// "marshal error: " followed by `what` (which value, and why).
Error MarshalError(std::string_view what);

// How a double without a JSON form is named in such an error: "NaN",
// "Infinity" or "-Infinity" (the server's own spelling).
std::string_view UnwritableDoubleName(double v);

// Serialises a value compactly (sorted object keys). Fails with
// ErrorKind::kMarshal when it holds a NaN or an infinity (see
// JsonWriter::Failure).
Result<std::string> Serialize(const bj::value& v);

}  // namespace kestrum::json
