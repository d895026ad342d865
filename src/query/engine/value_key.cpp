/*
 * Builds the match key of a JSON value from a tag byte for its kind and then the value's own
 * content, so keys of different kinds already differ in their first byte.
 */
#include "query/engine/value_key.h"

#include <cstdint>
#include <cstring>

namespace kestrum::engine {

namespace {

template <class T>
std::string tagged(char tag, T v) {
  // Filling with the tag sets the first byte; the copy overwrites the rest. An 8-byte value gives
  // a 9-byte key in the machine's own byte order.
  std::string k(1 + sizeof v, tag);
  std::memcpy(k.data() + 1, &v, sizeof v);
  return k;
}

}  // namespace

std::string ValueKey(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      return tagged('i', v.get_int64());
    case boost::json::kind::uint64:
      return tagged('u', v.get_uint64());
    case boost::json::kind::double_: {
      double d = v.get_double();
      if (d == 0) d = 0;  // -0.0 and 0.0 are the same value
      return tagged('d', d);
    }
    case boost::json::kind::bool_:
      return v.get_bool() ? "b1" : "b0";
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      std::string k;
      k.reserve(1 + s.size());
      k.push_back('s');
      k.append(s.data(), s.size());
      return k;
    }
    case boost::json::kind::null:
      return "n";
    default:
      return "j" + boost::json::serialize(v);
  }
}

}  // namespace kestrum::engine
