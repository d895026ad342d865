/*
 * Checks how migration directories are found on disk, how their paths are joined, and how scripts
 * and directories are written. The filesystem tests build their own small trees under a TempDir,
 * so they share no files. Failures are compared by full message, which gives the operation and the
 * path ahead of the system's own text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "migration/engine.h"
#include "migration/file_io.h"
#include "support/temp_dir.h"

namespace kestrum::migration {
namespace {

using kestrum::testing::TempDir;
using kestrum::testing::WriteFile;
namespace fs = std::filesystem;

TEST(DiscoverMigrationsTest, MissingOrEmptyDirectoryGivesNoMigrations) {
  TempDir tmp;
  // An empty path, a missing directory and a missing parent all count as having no migrations yet:
  // the result is an empty list and not an error.
  for (const std::string& dir : {tmp / "absent", std::string(), tmp / "absent/deeper"}) {
    auto got = discoverMigrations(dir);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(got->empty()) << dir;
  }
  auto empty = discoverMigrations(tmp.path());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Names are ordered as bytes and not as numbers, so "10_y" comes before "2_x" because '1' sorts
// before '2'. Time stamps of equal width therefore come out in time order. A script lying directly
// in the root does not make the root a migration.
TEST(DiscoverMigrationsTest, KeepsDirectoriesWithAScriptInByteOrder) {
  TempDir tmp;
  const std::string root = tmp / "migrations";
  WriteFile(root + "/2_x/migration.sql", "SELECT 2");
  WriteFile(root + "/10_y/migration.sql", "SELECT 10");
  WriteFile(root + "/20250101000000_b/migration.sql", "");
  WriteFile(root + "/20250101000000_a/migration.sql", "");
  WriteFile(root + "/no_script/schema.kestrum", "");
  WriteFile(root + "/plain_file", "");
  WriteFile(root + "/migration.sql", "");
  // A "migration.sql" of any kind counts, a directory included.
  fs::create_directories(root + "/odd/migration.sql");
  // A link to a migration directory is not a directory entry of its own.
  WriteFile(tmp / "elsewhere/migration.sql", "");
  fs::create_directory_symlink(tmp / "elsewhere", root + "/linked");
  // A dangling link named migration.sql does not exist.
  fs::create_directories(root + "/dangling");
  fs::create_symlink(tmp / "nowhere", root + "/dangling/migration.sql");

  auto got = discoverMigrations(root);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const std::vector<std::string> want = {
      root + "/10_y", root + "/20250101000000_a", root + "/20250101000000_b", root + "/2_x",
      root + "/odd"};
  EXPECT_EQ(*got, want);
}

TEST(DiscoverMigrationsTest, PathsAreJoinedAndCleaned) {
  TempDir tmp;
  WriteFile(tmp / "m/1_a/migration.sql", "");
  // The "./" and the trailing slash do not show up in the result, so returned paths can be
  // compared as plain strings.
  auto got = discoverMigrations(tmp.path() + "/./m/");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::vector<std::string>{tmp / "m/1_a"});
}

TEST(DiscoverMigrationsTest, UnreadableDirectoryFails) {
  TempDir tmp;
  // A path that exists but is a regular file is an error, unlike a missing path, which gives an
  // empty list.
  WriteFile(tmp / "file", "x");
  auto got = discoverMigrations(tmp / "file");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "failed to read migrations directory: open " + (tmp / "file") + ": Not a directory");
}

// Only the text is cleaned, so "a/../b" becomes "b" without any such directory existing. An empty
// directory and "." both put nothing in front of the name.
TEST(JoinPathTest, CleansLexically) {
  struct Case {
    std::string dir, name, want;
  };
  const Case cases[] = {
      {"migrations", "1_a", "migrations/1_a"},
      {"migrations/", "1_a", "migrations/1_a"},
      {"./migrations", "1_a", "migrations/1_a"},
      {"a//b", "c", "a/b/c"},
      {"a/../b", "c", "b/c"},
      {"", "1_a", "1_a"},
      {".", "1_a", "1_a"},
      {"/abs", "x", "/abs/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.dir, c.name), c.want) << c.dir;
  EXPECT_EQ(baseName("migrations/20250101_a"), "20250101_a");
  EXPECT_EQ(baseName("solo"), "solo");
}

TEST(FileIoTest, DurableWriteReplacesWholeFileAndLeavesNoTemporary) {
  TempDir tmp;
  // The umask takes bits away from the mode of a new file, so it is fixed here to make the mode
  // check independent of the environment: 0644 without the bits of 022 stays 0644.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(writeFileDurably(tmp.path(), "migration.sql", "first", 0644));
  ASSERT_TRUE(writeFileDurably(tmp.path(), "migration.sql", "second\n", 0644));
  ::umask(old);
  EXPECT_EQ(testing::ReadFile(tmp / "migration.sql"), "second\n");
  struct stat st;
  ASSERT_EQ(::stat((tmp / "migration.sql").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::vector<std::string> names;
  // Only the target may remain after two writes. The temporary sits in the same directory under a
  // dotted name, as the error text in the next test shows.
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"migration.sql"});
}

TEST(FileIoTest, DurableWriteIntoMissingDirectoryFails) {
  TempDir tmp;
  Status st = writeFileDurably(tmp / "absent", "migration.sql", "x", 0644);
  ASSERT_FALSE(st);
  // The message names the temporary and not migration.sql, because the temporary is the file that
  // gets opened.
  EXPECT_EQ(st.error().message(),
            "open " + (tmp / "absent/.migration.sql.tmp") + ": No such file or directory");
}

// Missing parents are created on the way, but the last component has to be new, so a second call
// with the same path fails instead of sharing the directory.
TEST(FileIoTest, ExclusiveDirectoryCreatesParentsAndRefusesExisting) {
  TempDir tmp;
  const std::string dir = tmp / "a/b/20250101000000_x";
  ASSERT_TRUE(makeDirExclusive(dir));
  EXPECT_TRUE(fs::is_directory(dir));
  Status again = makeDirExclusive(dir);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "mkdir " + dir + ": File exists");

  WriteFile(tmp / "file", "x");
  Status underFile = makeDirExclusive(tmp / "file/sub");
  ASSERT_FALSE(underFile);
  // The message names the component that failed, here the parent "file", and not the whole path
  // that was asked for.
  EXPECT_EQ(underFile.error().message(), "mkdir " + (tmp / "file") + ": Not a directory");
}

}  // namespace
}  // namespace kestrum::migration
