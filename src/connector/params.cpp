/*
 * Turns statement arguments into the array of C strings that libpq takes as text parameters, in
 * two passes. Encode first writes numbers, booleans and arrays one after another into a shared
 * buffer and notes where each begins, then turns those offsets into pointers. Strings skip the
 * buffer and are pointed at directly. The first argument that has no text form ends the run with
 * an error naming its position.
 */
#include "connector/params.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace kestrum::connector {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

template <class T>
void appendNumber(std::string& out, T v) {
  char buf[32];
  // to_chars writes no terminator; p marks the end of the digits, so the append stops there.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 32 bytes hold every int64, uint64 and shortest double
  out.append(buf, p);
}

Error refused(std::size_t i, std::string_view what) {
  // i counts from 0 while statement placeholders count from 1, so i = 0 is reported as $1.
  return InvalidArgument("argument $" + std::to_string(i + 1) + ": " + std::string(what) +
                         " cannot be sent as a statement parameter");
}

bool holdsNul(const bj::string& s) { return std::memchr(s.data(), '\0', s.size()) != nullptr; }

// Appends the text of a scalar that is not a string or null.
void appendScalar(std::string& out, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      break;
    case bj::kind::int64:
      appendNumber(out, v.get_int64());
      break;
    case bj::kind::uint64:
      appendNumber(out, v.get_uint64());
      break;
    case bj::kind::double_: {
      const double d = v.get_double();
      if (std::isnan(d)) out.append("NaN");
      else if (std::isinf(d)) out.append(d < 0 ? "-Infinity" : "Infinity");
      else appendNumber(out, d);
      break;
    }
    default:
      break;
  }
}

// Appends the array literal of `list`, or names what it refuses.
const char* appendArray(std::string& out, const bj::array& list) {
  // The list ["x", null, 1.5] becomes {"x",NULL,"1.5"}, and an empty list {}. An early return
  // leaves a half-written literal in out; Encode then fails as a whole, and its next run clears
  // the buffer.
  out.push_back('{');
  bool first = true;
  for (const bj::value& e : list) {
    if (!first) out.push_back(',');
    first = false;
    switch (e.kind()) {
      case bj::kind::null:
        out.append("NULL");
        continue;
      case bj::kind::array:
        return "a JSON array holding an array";
      case bj::kind::object:
        return "a JSON array holding an object";
      case bj::kind::string: {
        const bj::string& s = e.get_string();
        if (holdsNul(s)) return "a JSON array holding a string with a NUL byte";
        out.push_back('"');
        for (char c : s) {
          if (c == '"' || c == '\\') out.push_back('\\');
          out.push_back(c);
        }
        out.push_back('"');
        continue;
      }
      default:
        out.push_back('"');
        appendScalar(out, e);
        out.push_back('"');
    }
  }
  out.push_back('}');
  return nullptr;
}

}  // namespace

Status TextParams::Encode(const Args& args) {
  // libpq reads a null pointer as SQL NULL, so a null argument needs no further work.
  values_.assign(args.size(), nullptr);
  offsets_.assign(args.size(), kNone);
  storage_.clear();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bj::value& v = args[i];
    switch (v.kind()) {
      case bj::kind::null:
        break;
      case bj::kind::string: {
        const bj::string& s = v.get_string();
        if (holdsNul(s)) return refused(i, "a string holding a NUL byte");
        values_[i] = s.c_str();
        break;
      }
      case bj::kind::object:
        return refused(i, "a JSON object");
      case bj::kind::array:
        offsets_[i] = storage_.size();
        if (const char* what = appendArray(storage_, v.get_array())) return refused(i, what);
        storage_.push_back('\0');
        break;
      default:
        offsets_[i] = storage_.size();
        appendScalar(storage_, v);
        storage_.push_back('\0');
    }
  }
  // storage_ no longer grows: its addresses are stable now.
  for (std::size_t i = 0; i < args.size(); ++i) {
    // For the arguments 7, "x" and true the buffer holds 7, NUL, true, NUL and the offsets are 0,
    // kNone and 2; values_[1] was set in the first pass and is left alone. Pointers taken while
    // the buffer was growing could dangle after a reallocation.
    if (offsets_[i] != kNone) values_[i] = storage_.data() + offsets_[i];
  }
  return Ok();
}

}  // namespace kestrum::connector
