// The schema parser: schema text to a Schema.
//
// Recursive descent over the token list of the lexer, one token of
// look-ahead (two for named arguments), stopping at the first error with no
// partial result. It checks form only; meaning is left to Validate, and the
// caller runs ResolveFieldTypes on the result before anything reads it.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/result.h"
#include "schema/model.h"

namespace kestrum::schema {

// Deepest nesting of lists and calls accepted within one argument value.
// Deeper input fails with "value nested too deeply (more than 512 levels)
// at line %d, column %d" instead of exhausting the stack.
inline constexpr std::size_t kMaxValueDepth = 512;

// Numbers must be representable as written: an integer outside the int64
// range or a float beyond the double range fails with "number out of range
// '%s' at line %d, column %d", and digits of other scripts (which the lexer
// accepts in numbers) with "invalid number '%s' at line %d, column %d".
// A float too small for a double rounds to zero.
//
// Lexes and parses `input`. A lexer error comes back as "lexer error: %w";
// parser errors nest their context, e.g. "error parsing field in model
// 'User': error parsing attribute for field 'id': expected attribute name:
// expected token type 2, got '5' (4) at line 2, column 11".
Result<Schema> Parse(std::string_view input);

}  // namespace kestrum::schema
