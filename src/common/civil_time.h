// Calendar arithmetic on the proleptic Gregorian calendar, and the one
// rewrite of client date-times the engine does: a time with an offset
// becomes the same instant in UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// Days since 1970-01-01 of a date (any year; astronomical years, 1 BC is
// 0).
int64_t DaysFromCivil(int64_t year, int month, int day);
// The date `days` days after 1970-01-01.
void CivilFromDays(int64_t days, int64_t* year, int* month, int* day);

// An RFC 3339 date-time with an offset other than zero
// ("2024-01-01T10:00:00.5+02:00", also with a space or a lower-case "t"
// between date and time) as the same instant at offset zero
// ("2024-01-01T08:00:00.5Z"); the fraction is kept as written. nullopt for
// every other text (no offset, offset zero, not such a date-time, a year
// outside 0000-9999 after the move): those are passed on unchanged.
std::optional<std::string> DateTimeToUtc(std::string_view text);

// Whether `text` is a date or a date-time as RFC 3339 writes them, in the
// forms the database also reads: "2024-01-01", or
// "2024-01-01T10:00:00[.f]" (also with a space or a lower-case "t"
// between date and time) optionally followed by "Z", "z" or an offset
// ("+02:00", "+0200", "+02"). The date must exist (no 2024-02-30), hours
// 00-23, minutes 00-59, seconds 00-60 (a leap second).
bool IsDateTimeText(std::string_view text);

}  // namespace kestrum
