/*
 * Derives database names from schema names: snake case conversion, and shortening to the byte
 * limit for identifiers.
 */
#include "schema/naming.h"

#include "schema/unicode.h"
#include "schema/unicode_lower.h"

namespace kestrum::schema {

void AppendSnakeCase(std::string& out, std::string_view s, bool doubleQuotes) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') {
        // Each ASCII capital but a leading one gets its own underscore, so "userID" becomes
        // "user_i_d"; other capitals are only lowered.
        if (i != 0) out.push_back('_');
        out.push_back(static_cast<char>(c + 32));
      } else {
        out.push_back(static_cast<char>(c));
        if (doubleQuotes && c == '"') out.push_back('"');
      }
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(s, i);
    AppendRune(out, SimpleLower(r.cp));
    i += r.len;
  }
}

std::string ToSnakeCase(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 4);
  AppendSnakeCase(out, s, false);
  return out;
}

std::string_view ServerIdentifier(std::string_view name) {
  if (name.size() <= kMaxIdentifierBytes) return name;
  // name[end] is the first byte dropped; if it continues a character, that whole character goes.
  // The result views name's own bytes.
  std::size_t end = kMaxIdentifierBytes;
  // Back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

}  // namespace kestrum::schema
