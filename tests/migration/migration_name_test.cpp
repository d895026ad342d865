/*
 * Checks how a migration's directory name is made from a time and free text, and how the text part
 * is read back. makeMigrationID puts a local time stamp, an underscore and the sanitized name
 * together, and extractMigrationName cuts at the first underscore, so underscores inside the name
 * survive. Tests that depend on the time zone use a fixture that changes TZ for the process and
 * restores it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "migration/engine.h"
#include "migration/migration_name.h"

namespace kestrum::migration {
namespace {

struct NameCase {
  std::string input;
  std::string want;
};

TEST(SanitizeMigrationNameTest, KeepsOnlySafeCharacters) {
  // Each inner space or hyphen becomes one underscore without merging, so two spaces give two.
  // Literals are split after a hex escape when the next letter is a hex digit too, since "\x9C"
  // followed directly by "b" would be read as one longer escape. The last row passes its length
  // because a plain C string would end at the zero byte.
  const NameCase cases[] = {
      {"Add Users", "add_users"},
      {"  Add Posts  ", "add_posts"},
      {"Fix-Login  Flow", "fix_login__flow"},
      {"\xC3\x9C"
       "ber!",
       "ber"},
      {"!!", ""},
      {"", ""},
      {"\t\n ", ""},
      {"add_users_2", "add_users_2"},
      // Path syntax never survives: no separators, no dots.
      {"../../etc/passwd", "etcpasswd"},
      {"a/b\\c", "abc"},
      {"..", ""},
      {"tab\tinside", "tabinside"},
      // Unicode white space is trimmed at the ends and dropped inside.
      {"\xE2\x80\x83name\xC2\xA0", "name"},
      {"a\xC2\xA0" "b", "ab"},
      // The two non-ASCII letters whose lower case is ASCII.
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},
      {"\xC4\xB0"
       "D",
       "id"},
      // Invalid UTF-8 is dropped.
      {"ok\xFF\xFE", "ok"},
      {std::string("nul\0byte", 8), "nulbyte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeMigrationName(c.input), c.want) << "input: " << c.input;
  }
}

TEST(ExtractMigrationNameTest, TakesEverythingAfterFirstUnderscore) {
  const NameCase cases[] = {
      {"20250301120000_add_users", "add_users"},
      {"init", "init"},
      {"_leading", "leading"},
      {"trailing_", ""},
      {"", ""},
      {"1_2_3", "2_3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractMigrationName(c.input), c.want) << "input: " << c.input;
  }
}

class MigrationIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // An unset TZ and an empty one mean different things to the C library, so a flag records which
    // it was. The value is copied because a later setenv may invalidate the pointer from getenv.
    hadTZ_ = tz != nullptr;
    if (hadTZ_) oldTZ_ = tz;
  }
  void TearDown() override {
    if (hadTZ_) {
      setenv("TZ", oldTZ_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library may keep the zone it read earlier, so tzset is needed after each change of the
    // variable.
    tzset();
  }
  static void useTZ(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool hadTZ_ = false;
  std::string oldTZ_;
};

TEST_F(MigrationIdTest, LocalTimeStampAndSafeName) {
  const std::time_t t = 1740830400;  // 2025-03-01 12:00:00 UTC
  useTZ("UTC");
  EXPECT_EQ(makeMigrationID(t, "Add Users"), "20250301120000_add_users");
  // A name with nothing left after sanitizing falls back to "migration", so the ID has text after
  // the underscore.
  EXPECT_EQ(makeMigrationID(t, "!!"), "20250301120000_migration");
  EXPECT_EQ(makeMigrationID(t, ""), "20250301120000_migration");
  useTZ("JST-9");
  EXPECT_EQ(makeMigrationID(t, "x"), "20250301210000_x");
  // POSIX zone strings count hours west of UTC: JST-9 is nine hours ahead and EST5 five behind, so
  // 12:00:05 UTC is stamped 070005.
  useTZ("EST5");
  EXPECT_EQ(makeMigrationID(t + 5, "x"), "20250301070005_x");
}

TEST_F(MigrationIdTest, NameRoundTripsThroughExtract) {
  useTZ("UTC");
  for (const char* name : {"Add Users", "fix-it", "", "a_b_c"}) {
    std::string id = makeMigrationID(0, name);
    std::string safe = sanitizeMigrationName(name);
    EXPECT_EQ(extractMigrationName(id), safe.empty() ? "migration" : safe) << id;
  }
}

}  // namespace
}  // namespace kestrum::migration
