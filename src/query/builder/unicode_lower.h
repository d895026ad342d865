// UTF-8 decoding and the simple Unicode lower-case mapping used by the
// snake-case naming rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum::builder {

struct Rune {
  char32_t cp;
  std::size_t len;  // bytes consumed, at least 1
};

// Decodes the UTF-8 sequence at `pos` (< s.size()). A byte that does not
// start a valid shortest-form sequence of a scalar value decodes as U+FFFD
// and is one byte long.
Rune DecodeRune(std::string_view s, std::size_t pos);

// Appends the UTF-8 form of a scalar value.
void AppendRune(std::string& out, char32_t cp);

// The simple lower-case mapping of `cp` (itself when it has none).
char32_t SimpleLower(char32_t cp);

namespace unicode_detail {
struct LowerRun {
  char32_t lo;
  char32_t hi;
  int32_t stride;  // 1: every code point in [lo, hi]; 2: every other one
  int32_t delta;   // added to the code point
};
extern const LowerRun kLowerRuns[];
extern const std::size_t kLowerRunsSize;
}  // namespace unicode_detail

}  // namespace kestrum::builder
