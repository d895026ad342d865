/*
 * Turns UTF-8 bytes into code points and back, and maps a code point to lower case. DecodeRune
 * reports how many bytes it consumed, so a caller can step through a string, pass each code point
 * to SimpleLower and write the result with AppendRune. The functions keep no state between calls;
 * the mapping reads the shared kLowerRuns table, which must be sorted by code point for its binary
 * search.
 */
#include "query/builder/unicode_lower.h"

#include <algorithm>

namespace kestrum::builder {

namespace {
constexpr char32_t kReplacement = 0xFFFD;
}  // namespace

Rune DecodeRune(std::string_view s, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t n = s.size() - pos;
  const unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  // The bound is tested before the read, so a sequence cut off by the end of the view is rejected
  // without reading past it.
  auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so this branch needs no range check
  // afterwards.
  if (c >= 0xC2 && c < 0xE0) {
    if (cont(1)) return {static_cast<char32_t>(((c & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  } else if (c >= 0xE0 && c < 0xF0) {
    if (cont(1) && cont(2)) {
      char32_t cp = static_cast<char32_t>(((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
      // Rejects overlong forms and surrogates: ED A0 80 would give 0xD800.
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
    }
  } else if (c >= 0xF0 && c < 0xF5) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t cp = static_cast<char32_t>(((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                          ((p[2] & 0x3F) << 6) | (p[3] & 0x3F));
      // F4 90 80 80 would give 0x110000, past the last code point.
      if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
    }
  }
  return {kReplacement, 1};
}

void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t SimpleLower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  using unicode_detail::kLowerRuns;
  const auto* end = kLowerRuns + unicode_detail::kLowerRunsSize;
  // First run whose upper end is not below cp.
  const auto* it = std::lower_bound(kLowerRuns, end, cp,
                                    [](const unicode_detail::LowerRun& r, char32_t c) { return r.hi < c; });
  if (it == end || cp < it->lo) return cp;
  // With stride 2, a code point at an odd offset from lo has no mapping in the run and stays
  // unchanged.
  if ((cp - it->lo) % static_cast<char32_t>(it->stride) != 0) return cp;
  // Signed 64-bit arithmetic lets a negative delta lower the code point without unsigned
  // wraparound.
  return static_cast<char32_t>(static_cast<int64_t>(cp) + it->delta);
}

}  // namespace kestrum::builder
