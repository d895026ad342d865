/*
 * Decodes UTF-8 one code point at a time and trims white space on top of that. Bytes that do not
 * decode become U+FFFD, which is not a space, so trimming keeps them.
 */
#include "migration/text_util.h"

namespace kestrum::migration {

// Needs i < s.size(). E2 82 AC starts with cp = 2, then becomes 0x82 and 0x20AC.
char32_t decodeUtf8(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (c >= 0xC2 && c < 0xE0) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if (c >= 0xE0 && c < 0xF0) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if (c >= 0xF0 && c < 0xF5) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  }
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), surrogates and values past the
  // Unicode range.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    if (!isUnicodeSpace(decodeUtf8(s, next))) break;
    start = next;
  }
  // Walk forward once more to find the end of the last non-space code
  // point; UTF-8 cannot be decoded backwards without this care.
  std::size_t end = start;
  // For " a b " start is 1 and end moves to 2, then 4, giving "a b"; for blank input end stays at
  // start.
  std::size_t i = start;
  while (i < s.size()) {
    char32_t cp = decodeUtf8(s, i);
    if (!isUnicodeSpace(cp)) end = i;
  }
  return s.substr(start, end - start);
}

}  // namespace kestrum::migration
