/*
 * Converts between calendar dates and day counts, and uses both directions to move a date-time
 * with an offset to UTC. The rewrite reads fixed columns, folds date, time and offset into seconds
 * since 1970, then splits those into days and a remainder to print. The validity check shares the
 * digit reader but converts nothing, and it accepts more offset spellings than the rewrite.
 */
#include "common/civil_time.h"

namespace kestrum {

// Years are counted from 1 March, so a leap day comes last and shifts no other month. For
// 1970-01-01 that gives year 1969, era 4, day 135080 of the era: 584388 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* year, int* month, int* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters on day 146096, the era's
  // final leap day, which would otherwise give year 400 instead of 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2);
}

namespace {

// n digits at s[at]; -1 when they are not all digits.
int digits(std::string_view s, std::size_t at, std::size_t n) {
  // Text that is too short also gives -1, so callers may probe any column without checking the
  // length first.
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

void put(std::string& out, int64_t v, int width) {
  std::string d = std::to_string(v);
  if (d.size() < static_cast<std::size_t>(width)) out.append(static_cast<std::size_t>(width) - d.size(), '0');
  out.append(d);
}

}  // namespace

std::optional<std::string> DateTimeToUtc(std::string_view s) {
  // YYYY-MM-DD?HH:MM:SS[.f+](+|-)HH:MM
  const int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  const int h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  // The digit results are tested first: se >= 0 proves at least 19 characters, which makes the
  // separator reads in range.
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      se < 0 || se > 60 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::string_view frac;
  if (at < s.size() && s[at] == '.') {
    std::size_t end = at + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    if (end == at + 1) return std::nullopt;
    frac = s.substr(at, end - at);
    at = end;
  }
  // Exactly six characters must remain, so a trailing "Z" or "+0200" ends here. The length test
  // also guards the two reads after it.
  if (at + 6 != s.size() || (s[at] != '+' && s[at] != '-') || s[at + 3] != ':') return std::nullopt;
  const int oh = digits(s, at + 1, 2), om = digits(s, at + 4, 2);
  if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
  const int64_t offset = (oh * 60 + om) * int64_t{60} * (s[at] == '-' ? -1 : 1);
  if (offset == 0) return std::nullopt;
  // A leap second stays the 60th second of its (moved) minute.
  const int leap = se == 60 ? 1 : 0;
  int64_t secs = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + (se - leap) - offset;
  // Rounds down, also before 1970: secs = -1 gives day -1 and rem 86399, which is 23:59:59 on
  // 1969-12-31.
  const int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  const int64_t rem = secs - days * 86400;
  int64_t year = 0;
  int month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);
  if (year < 0 || year > 9999) return std::nullopt;
  std::string out;
  out.reserve(s.size());
  put(out, year, 4);
  out.push_back('-');
  put(out, month, 2);
  out.push_back('-');
  put(out, day, 2);
  out.push_back('T');
  put(out, rem / 3600, 2);
  out.push_back(':');
  put(out, rem % 3600 / 60, 2);
  out.push_back(':');
  // Offsets are whole minutes, so the seconds are unchanged and adding the leap second back gives
  // 60 again.
  put(out, rem % 60 + leap, 2);
  out.append(frac);
  out.push_back('Z');
  return out;
}

bool IsDateTimeText(std::string_view s) {
  const int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || s[4] != '-' || s[7] != '-') return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month was checked above, so the table index is in range.
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return false;
  if (s.size() == 10) return true;
  const int h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 60 || s[13] != ':' ||
      s[16] != ':' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) {
    return false;
  }
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    std::size_t end = at + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    if (end == at + 1) return false;
    at = end;
  }
  if (at == s.size()) return true;
  if (s[at] == 'Z' || s[at] == 'z') return at + 1 == s.size();
  if (s[at] != '+' && s[at] != '-') return false;
  const std::string_view off = s.substr(at + 1);
  const int oh = digits(off, 0, 2);
  if (oh < 0 || oh > 23) return false;
  if (off.size() == 2) return true;
  // At least three characters are left here; minutes start at 3 in "02:00" and at 2 in "0200".
  const std::size_t m = off[2] == ':' ? 3 : 2;
  const int om = digits(off, m, 2);
  return om >= 0 && om <= 59 && off.size() == m + 2;
}

}  // namespace kestrum
