// The simple Unicode lower-case mapping used by the snake-case naming rule
// (UTF-8 decoding and encoding come from schema/unicode.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum::schema {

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

}  // namespace kestrum::schema
