/*
 * Runs ReadFileText on a large, an empty and a missing file and on a directory, checking exact
 * content or exact error text.
 */
#include "common/file.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace kestrum {
namespace {

using kestrum::testing::TempDir;
using kestrum::testing::WriteFile;

TEST(ReadFileText, ReadsWholeFilesAndReportsTheCause) {
  TempDir tmp;
  // Bytes unchanged, NUL included; more than one read's worth.
  const std::string big = std::string("a\0b", 3) + std::string(200000, 'q');
  WriteFile(tmp / "f", big);
  auto got = ReadFileText(tmp / "f");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, big);
  WriteFile(tmp / "empty", "");
  // An empty file is a success holding an empty string, not an error.
  auto empty = ReadFileText(tmp / "empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");

  auto missing = ReadFileText(tmp / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + (tmp / "none") + ": No such file or directory");
  // A directory can be opened for reading, so the failure shows up only at the read and the
  // message names that step.
  auto dir = ReadFileText(tmp.path());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "read " + tmp.path() + ": Is a directory");
}

}  // namespace
}  // namespace kestrum
