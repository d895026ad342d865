// Small text comparisons shared by every layer.
#pragma once

#include <string_view>

namespace kestrum {

// Whether `a` and `b` are equal when the ASCII letters A-Z are taken as
// a-z; every other byte (UTF-8 included) must match exactly.
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

// Whether `text` is PostgreSQL's hex form of a byte string: "\\x" followed
// by pairs of hex digits of either case ("\\x" alone is the empty value).
inline bool IsByteaHexText(std::string_view text) {
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) return false;
  for (std::size_t i = 2; i < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace kestrum
