// Statement arguments as libpq text parameters.
//
// Strings are sent as they are, integers in decimal, doubles in their
// shortest round-trip form ("NaN", "Infinity", "-Infinity" for the special
// values), booleans as "true"/"false", null as SQL NULL. Parameter types are
// left unspecified so the server infers them from the statement (or from a
// cast written in it).
//
// A JSON array becomes a one-dimensional PostgreSQL array in its text form,
// "{...}": every element that is not null is written double-quoted, with
// '"' and '\' escaped by a backslash, in the text form of the scalar above
// (so "NULL", "", braces, commas and blanks stay data); null elements are
// written NULL. An array holding an array or an object has no such form and
// is refused (nested lists would need rectangular shapes and the statement
// to ask for them).
//
// Refused, with nothing sent: objects, arrays holding arrays or objects,
// and strings holding a NUL byte, alone or in an array (a text parameter
// ends at the first NUL, so the server would silently get a shorter value).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/result.h"
#include "connector/connector.h"

namespace kestrum::connector {

class TextParams {
 public:
  // Replaces the contents with the encoding of `args`. String values point
  // into `args`, which must outlive the use of values().
  Status Encode(const Args& args);

  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }

 private:
  std::vector<const char*> values_;
  std::string storage_;              // number and array texts, each NUL-terminated
  std::vector<std::size_t> offsets_;  // per argument: offset in storage_, or npos
};

}  // namespace kestrum::connector
