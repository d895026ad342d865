// Small text helpers over UTF-8 shared by the migration engine.
#pragma once

#include <string>
#include <string_view>

namespace kestrum::migration {

// Decodes the code point at s[i] and advances i. An invalid or truncated
// sequence yields U+FFFD and advances by one byte.
char32_t decodeUtf8(std::string_view s, std::size_t& i);

// Unicode white space (the White_Space property).
bool isUnicodeSpace(char32_t cp);

// `s` without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// Whether `s` is empty or holds only Unicode white space.
inline bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

}  // namespace kestrum::migration
