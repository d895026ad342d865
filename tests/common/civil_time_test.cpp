/*
 * Checks DateTimeToUtc against one table of inputs, where a time with a non-zero offset must come
 * back in UTC and anything else must yield an empty optional.
 */
#include "common/civil_time.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(DateTimeToUtc, MovesTimesWithAnOffsetToUtc) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: unchanged
  };
  // The offset is subtracted from the local time, so 00:30 at +01:00 becomes 23:30 of the day
  // before, here across a year end. Fraction digits and a second of 60 are carried over as
  // written. A result before year 0000 or after 9999 counts as out of range.
  const Case cases[] = {
      {"2024-01-01T10:00:00+02:00", "2024-01-01T08:00:00Z"},
      {"2024-01-01T10:00:00.125-05:30", "2024-01-01T15:30:00.125Z"},
      {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00Z"},
      {"2024-02-28T23:00:00-01:00", "2024-02-29T00:00:00Z"},
      {"2024-01-01 10:00:00.000001+14:00", "2023-12-31T20:00:00.000001Z"},
      {"2016-12-31t23:59:60-01:00", "2017-01-01T00:59:60Z"},
      {"0000-01-01T00:00:00-23:59", "0000-01-01T23:59:00Z"},
      // Unchanged: already UTC, no offset, not such a time, out of range.
      {"2024-01-01T10:00:00Z", nullptr},
      {"2024-01-01T10:00:00+00:00", nullptr},
      {"2024-01-01T10:00:00-00:00", nullptr},
      {"2024-01-01T10:00:00", nullptr},
      {"2024-01-01", nullptr},
      {"2024-01-01T10:00:00+0200", nullptr},
      {"2024-01-01T10:00:00.+02:00", nullptr},
      {"2024-13-01T10:00:00+02:00", nullptr},
      {"2024-01-01T25:00:00+02:00", nullptr},
      {"0000-01-01T00:00:00+01:00", nullptr},
      {"9999-12-31T23:00:00-01:00", nullptr},
      {"hello", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = DateTimeToUtc(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.in << " -> " << got.value_or("");
    } else {
      // The fallback text makes an unexpectedly empty result fail with a readable difference.
      EXPECT_EQ(got.value_or("<unchanged>"), c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace kestrum
