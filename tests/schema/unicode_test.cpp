/*
 * Checks the character tests and the UTF-8 decoding against hand-picked code points. Each
 * character class is tried with members from several scripts and with near misses, and decoding is
 * tried with every sequence length and with malformed bytes. Valid multi-byte input is also
 * encoded again and must give the same bytes.
 */
#include "schema/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrum::schema {
namespace {

TEST(UnicodeTest, Letters) {
  for (char32_t c : {U'a', U'Z', U'\u00aa', U'\u00b5', U'\u00ba', U'\u00c0', U'\u00f8', U'\u00ff',
                     U'\u0100', U'\u03a9', U'\u0416', U'\u05d0', U'\u0627', U'\u4e00', U'\u9fff',
                     U'\uac00', U'\u02b0' /* Lm */, U'\u01c5' /* Lt */, U'\U00020000',
                     U'\U00031350' /* CJK extension H, new in Unicode 15 */}) {
    EXPECT_TRUE(IsLetter(c)) << std::hex << static_cast<uint32_t>(c);
  }
  // U+FFFD is no letter, so bytes that fail to decode cannot pass as letters. The last value lies
  // above the Unicode range, where no character literal can be written, hence the cast from a
  // number.
  for (char32_t c : {U'0', U'_', U'-', U' ', U'@', U'\u00a0', U'\u00d7', U'\u00f7', U'\u0300',
                     U'\u0660', U'\u2014', U'\uFFFD', U'\U0001F600', char32_t{0x10FFFF},
                     char32_t{0x110000}}) {
    EXPECT_FALSE(IsLetter(c)) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(UnicodeTest, Digits) {
  for (char32_t c : {U'0', U'9', U'\u0660', U'\u0669', U'\u06f0', U'\u0966', U'\uff10',
                     U'\U0001D7CE', U'\U0001FBF0'}) {
    EXPECT_TRUE(IsDigit(c)) << std::hex << static_cast<uint32_t>(c);
  }
  // The slash and the colon are the ASCII neighbours of 0 and 9.
  for (char32_t c : {U'a', U'/', U':', U'\u00b2' /* No */, U'\u00bd', U'\u2160' /* Nl */,
                     U'\u4e00'}) {
    EXPECT_FALSE(IsDigit(c)) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(UnicodeTest, Spaces) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00a0', U'\u1680',
                     U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f',
                     U'\u3000'}) {
    EXPECT_TRUE(IsSpace(c)) << std::hex << static_cast<uint32_t>(c);
  }
  // Zero-width characters look like blanks but do not have the Unicode White_Space property.
  for (char32_t c : {U'a', U'\u200b', U'\ufeff', U'\u180e'}) {
    EXPECT_FALSE(IsSpace(c)) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(UnicodeTest, DecodeRune) {
  struct Case {
    std::string in;
    char32_t cp;
    std::size_t len;
  };
  // Malformed input consumes one byte whatever its length, so the length tells an error (1) from a
  // real U+FFFD (3).
  const Case cases[] = {
      {"a", U'a', 1},
      {"\u00e9", U'\u00e9', 2},
      {"\u20ac", U'\u20ac', 3},
      {"\U0001F600", U'\U0001F600', 4},
      {"\xff", kReplacementChar, 1},
      {"\x80", kReplacementChar, 1},
      {"\xC0\x80", kReplacementChar, 1},          // overlong NUL
      {"\xE0\x80\x80", kReplacementChar, 1},      // overlong
      {"\xED\xA0\x80", kReplacementChar, 1},      // surrogate
      {"\xF4\x90\x80\x80", kReplacementChar, 1},  // above U+10FFFF
      {"\xE2\x82", kReplacementChar, 1},          // truncated
      {"\xEF\xBF\xBD", kReplacementChar, 3},      // a real U+FFFD
  };
  for (const Case& c : cases) {
    DecodedRune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.cp, c.cp) << c.in;
    EXPECT_EQ(r.len, c.len) << c.in;
    // Errors are skipped because encoding U+FFFD gives three bytes, not the original one.
    if (r.len > 1) {
      std::string back;
      AppendRune(back, r.cp);
      EXPECT_EQ(back, c.in);
    }
  }
}

}  // namespace
}  // namespace kestrum::schema
