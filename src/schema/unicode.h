// The few Unicode facts the schema language needs: UTF-8 decoding with
// the replacement rule, letters (general category L), decimal digits
// (category Nd) and white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrum::schema {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t cp;
  std::size_t len;  // bytes consumed, at least 1 when input remains
};

// Decodes the sequence at `pos` (which must be inside `s`). A byte that
// does not start a valid, shortest-form sequence of a scalar value
// (surrogates and values above U+10FFFF are invalid) decodes as U+FFFD
// and is one byte long.
DecodedRune DecodeRune(std::string_view s, std::size_t pos);

// Appends the UTF-8 form of a scalar value.
void AppendRune(std::string& out, char32_t cp);

namespace unicode_detail {
bool isLetterNonAscii(char32_t cp);
bool isDigitNonAscii(char32_t cp);
}  // namespace unicode_detail

// General category Lu, Ll, Lt, Lm or Lo.
inline bool IsLetter(char32_t cp) {
  if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
  return unicode_detail::isLetterNonAscii(cp);
}
// General category Nd.
inline bool IsDigit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return unicode_detail::isDigitNonAscii(cp);
}
// White space in the Unicode sense: \t \n \v \f \r, space, U+0085, U+00A0
// and the separators (category Z).
bool IsSpace(char32_t cp);

namespace unicode_detail {
struct CodePointRange {
  char32_t lo;
  char32_t hi;
};
extern const CodePointRange kLetterRanges[];
extern const std::size_t kLetterRangesSize;
extern const CodePointRange kDigitRanges[];
extern const std::size_t kDigitRangesSize;
}  // namespace unicode_detail

}  // namespace kestrum::schema
