/*
 * Converts between UTF-8 bytes and code points and classifies code points. DecodeRune and
 * AppendRune are inverse for valid text, and the letter and digit tests share one binary search
 * over range tables.
 */
#include "schema/unicode.h"

#include <algorithm>

namespace kestrum::schema {

// Needs pos below s.size(), as the first byte is read unchecked. Malformed input reports length 1,
// so a caller adding the length moves on and retries at the next byte. E2 82 AC gives 0x2000 |
// 0x80 | 0x2C, which is U+20AC, length 3.
DecodedRune DecodeRune(std::string_view s, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t n = s.size() - pos;
  const unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  const DecodedRune bad{kReplacementChar, 1};
  // The bounds test makes a sequence cut off by the end of the text malformed, and must come
  // before any direct read of p[1] to p[3].
  auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c < 0xC2) return bad;  // continuation byte or overlong two-byte form
  if (c < 0xE0) {
    if (!cont(1)) return bad;
    return {static_cast<char32_t>(((c & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return bad;
    if (c == 0xE0 && p[1] < 0xA0) return bad;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return bad;  // surrogate
    return {static_cast<char32_t>(((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (c < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad;
    if (c == 0xF0 && p[1] < 0x90) return bad;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return bad;  // above U+10FFFF
    return {static_cast<char32_t>(((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                  ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
            4};
  }
  return bad;
}

// Picks the length by magnitude alone: U+20AC takes the three-byte branch and gives E2 82 AC.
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

namespace {

// The table must be sorted with no overlaps. With ranges 10-20 and 30-40, 25 finds the second,
// whose lower end is above it, so the answer is false.
bool inRanges(const unicode_detail::CodePointRange* r, std::size_t n, char32_t cp) {
  const auto* end = r + n;
  // First range whose upper end is not below cp.
  const auto* it = std::lower_bound(
      r, end, cp, [](const unicode_detail::CodePointRange& x, char32_t v) { return x.hi < v; });
  return it != end && it->lo <= cp;
}

}  // namespace

namespace unicode_detail {

bool isLetterNonAscii(char32_t cp) { return inRanges(kLetterRanges, kLetterRangesSize, cp); }

bool isDigitNonAscii(char32_t cp) { return inRanges(kDigitRanges, kDigitRangesSize, cp); }

}  // namespace unicode_detail

// Line feed counts as space, so a caller that treats it as a token must test for it first.
bool IsSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace kestrum::schema
