/*
 * Rewrites date-time strings with an offset as UTC text, in two steps: HasOffsetTime scans the
 * arguments without needing types, and UtcForTimestampParams converts a copy once the types are
 * known. Both look into lists one level deep.
 */
#include "connector/raw_args.h"

#include <optional>
#include <string>

#include "common/civil_time.h"
#include "connector/value_conversion.h"

namespace kestrum::connector {

namespace {

std::optional<std::string> utcOf(const bj::value& v) {
  const bj::string* s = v.if_string();
  return s == nullptr ? std::nullopt : DateTimeToUtc(*s);
}

}  // namespace

bool HasOffsetTime(const Args& args) {
  for (const bj::value& v : args) {
    if (const bj::array* list = v.if_array()) {
      for (const bj::value& e : *list) {
        if (utcOf(e)) return true;
      }
    } else if (utcOf(v)) {
      return true;
    }
  }
  return false;
}

Args UtcForTimestampParams(const Args& args, const std::vector<uint32_t>& types) {
  Args out = args;
  // Stops at the shorter of the two: with three arguments and two types, the third stays
  // untouched.
  for (std::size_t i = 0; i < out.size() && i < types.size(); ++i) {
    bj::value& v = out[i];
    if (types[i] == pgoid::kTimestamp) {
      // For example, 12:00 at +02:00 becomes 10:00; null, numbers and other strings give nullopt
      // and stay.
      if (auto t = utcOf(v)) v = bj::string(*t);
    } else if (types[i] == pgoid::kTimestampArray) {
      if (bj::array* list = v.if_array()) {
        for (bj::value& e : *list) {
          if (auto t = utcOf(e)) e = bj::string(*t);
        }
      }
    }
  }
  return out;
}

}  // namespace kestrum::connector
