#include "common/text.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(EqualFoldAscii, FoldsOnlyAsciiLetters) {
  const struct {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"desc", "DESC", true},
      {"JsonRpc", "jsonrpc", true},
      {"id", "ids", false},
      {"a", "b", false},
      {"@", "`", false},  // 0x40 and 0x60 are no letters
      {"[", "{", false},
      {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä: only ASCII folds
      {"\xC3\x84", "\xC3\x84", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.want) << c.a << " " << c.b;
    EXPECT_EQ(EqualFoldAscii(c.b, c.a), c.want) << c.b << " " << c.a;
  }
}

}  // namespace
}  // namespace kestrum
