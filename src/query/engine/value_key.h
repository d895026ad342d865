// Matching of key values as dynamic values: two values match when they are
// of the same JSON kind and hold the same value (the integer 1 and the
// text "1" do not match; neither do the int64 1 and the double 1.0).
#pragma once

#include <boost/json.hpp>
#include <string>

namespace kestrum::engine {

// A byte string that is equal for two values exactly when they match: a
// kind tag followed by the value's bytes. Not meant for null (callers pass
// over null keys); arrays and objects are keyed by their serialised text.
std::string ValueKey(const boost::json::value& v);

}  // namespace kestrum::engine
