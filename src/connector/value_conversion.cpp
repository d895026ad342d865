/*
 * Turns the text PostgreSQL sends for a column value into the engine's JSON form, reporting
 * trouble through a ConvertStatus. A type OID is first mapped to a kind, which then selects the
 * conversion. ConvertValue is the general entry: scalars go to the integer, float, temporal and
 * bytea helpers, which the text scanner also calls directly, while arrays go to ArrayReader, which
 * calls ConvertValue back for its elements. Date and time text passes through Cursor into a Civil,
 * is normalised, and is then printed as RFC 3339. No state outlives a call.
 */
#include "connector/value_conversion.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/civil_time.h"
#include "common/json.h"
#include "common/text.h"

namespace kestrum::connector {

// An OID without a case becomes text, so a numeric column comes out as a JSON string, in line with
// the elements of numeric[]. An array type not listed here stays one string, braces included.
ValueKind KindForOid(uint32_t oid) {
  switch (oid) {
    case pgoid::kBool: return ValueKind::kBool;
    case pgoid::kInt2:
    case pgoid::kInt4:
    case pgoid::kInt8: return ValueKind::kInt;
    case pgoid::kFloat4:
    case pgoid::kFloat8: return ValueKind::kFloat;
    case pgoid::kDate: return ValueKind::kDate;
    case pgoid::kTimestamp: return ValueKind::kTimestamp;
    case pgoid::kTimestampTz: return ValueKind::kTimestampTz;
    case pgoid::kTime: return ValueKind::kTime;
    case pgoid::kTimeTz: return ValueKind::kTimeTz;
    case pgoid::kBytea: return ValueKind::kBytea;
    case pgoid::kJson:
    case pgoid::kJsonb: return ValueKind::kJson;
    case pgoid::kBoolArray: return ValueKind::kBoolArray;
    case pgoid::kInt2Array:
    case pgoid::kInt4Array:
    case pgoid::kInt8Array: return ValueKind::kIntArray;
    case pgoid::kFloat4Array:
    case pgoid::kFloat8Array: return ValueKind::kFloatArray;
    case pgoid::kDateArray: return ValueKind::kDateArray;
    case pgoid::kTimestampArray: return ValueKind::kTimestampArray;
    case pgoid::kTimestampTzArray: return ValueKind::kTimestampTzArray;
    case pgoid::kTimeArray: return ValueKind::kTimeArray;
    case pgoid::kTimeTzArray: return ValueKind::kTimeTzArray;
    case pgoid::kByteaArray: return ValueKind::kByteaArray;
    case pgoid::kCharArray:
    case pgoid::kNameArray:
    case pgoid::kTextArray:
    case pgoid::kBpcharArray:
    case pgoid::kVarcharArray:
    case pgoid::kNumericArray:
    case pgoid::kUuidArray: return ValueKind::kTextArray;
    // Elements of json[] and jsonb[] are values, as a json column's are.
    case pgoid::kJsonArray:
    case pgoid::kJsonbArray: return ValueKind::kJsonArray;
    default: return ValueKind::kText;
  }
}

// An empty result doubles as the "not an array" test in ConvertValue. An array kind missing here
// would fall through to that function's default case and be refused as malformed.
std::optional<ValueKind> ElementKind(ValueKind kind) {
  switch (kind) {
    case ValueKind::kTextArray: return ValueKind::kText;
    case ValueKind::kBoolArray: return ValueKind::kBool;
    case ValueKind::kIntArray: return ValueKind::kInt;
    case ValueKind::kFloatArray: return ValueKind::kFloat;
    case ValueKind::kDateArray: return ValueKind::kDate;
    case ValueKind::kTimestampArray: return ValueKind::kTimestamp;
    case ValueKind::kTimestampTzArray: return ValueKind::kTimestampTz;
    case ValueKind::kTimeArray: return ValueKind::kTime;
    case ValueKind::kTimeTzArray: return ValueKind::kTimeTz;
    case ValueKind::kByteaArray: return ValueKind::kBytea;
    case ValueKind::kJsonArray: return ValueKind::kJson;
    default: return std::nullopt;
  }
}

namespace {

// Reads the server's ISO date/time text left to right.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool done() const { return p_ == end_; }
  bool peek(char c) const { return p_ != end_ && *p_ == c; }
  bool lit(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }
  bool lit(std::string_view s) {
    // The length is compared first so the view cannot reach past the end. On a mismatch nothing is
    // consumed, which lets a caller probe for an optional suffix.
    if (static_cast<std::size_t>(end_ - p_) < s.size() || std::string_view(p_, s.size()) != s)
      return false;
    p_ += s.size();
    return true;
  }
  // Exactly n digits.
  bool fixed(int n, int* v) {
    if (end_ - p_ < n) return false;
    int x = 0;
    for (int i = 0; i < n; ++i) {
      char c = p_[i];
      if (c < '0' || c > '9') return false;
      x = x * 10 + (c - '0');
    }
    p_ += n;
    *v = x;
    return true;
  }
  // Between min and max digits.
  bool run(int min, int max, int64_t* v) {
    int64_t x = 0;
    int n = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9' && n < max) {
      x = x * 10 + (*p_ - '0');
      ++p_;
      ++n;
    }
    // A digit left over after max is a failure, so an overlong year is refused rather than split.
    // The cursor has already moved by then, so callers must give up on the text when this returns
    // false.
    if (n < min || (p_ != end_ && *p_ >= '0' && *p_ <= '9')) return false;
    *v = x;
    return true;
  }
  // Unlike run, this stops quietly at max. A tenth fraction digit stays unread and makes the
  // caller's next step, the offset or the end-of-text check, fail.
  std::string_view digits(int max) {
    const char* b = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9' && p_ - b < max) ++p_;
    return std::string_view(b, static_cast<std::size_t>(p_ - b));
  }

 private:
  const char* p_;
  const char* end_;
};

// The defaults matter: a date alone prints as midnight, and a time alone prints on 1 January of
// year 0.
struct Civil {
  int64_t year = 0;  // astronomical: 1 BC is 0
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  // A view into the text being parsed, which must therefore outlive this struct.
  std::string_view frac;  // digits after the point, possibly empty
  bool hasOffset = false;
  int offsetSeconds = 0;  // east of UTC
};

bool parseDate(Cursor& c, Civil* t) {
  int64_t y = 0;
  // Years of up to nine digits are read so that one above 9999 gets as far as format and is
  // reported as out of range, not as malformed text.
  if (!c.run(4, 9, &y) || !c.lit('-') || !c.fixed(2, &t->month) || !c.lit('-') ||
      !c.fixed(2, &t->day))
    return false;
  t->year = y;
  return t->month >= 1 && t->month <= 12 && t->day >= 1 && t->day <= 31;
}

bool parseTime(Cursor& c, Civil* t) {
  if (!c.fixed(2, &t->hour) || !c.lit(':') || !c.fixed(2, &t->minute) || !c.lit(':') ||
      !c.fixed(2, &t->second))
    return false;
  if (c.lit('.')) {
    t->frac = c.digits(9);
    if (t->frac.empty()) return false;
  }
  // Hour 24 and second 60 are let through on purpose; normalise carries them over into the next
  // day or minute.
  return t->hour <= 24 && t->minute <= 59 && t->second <= 60;
}

// Minutes and seconds are optional, and the sign covers the whole sum: "+02" gives 7200 and
// "-03:30" gives -(3 * 3600 + 30 * 60) = -12600.
bool parseOffset(Cursor& c, Civil* t) {
  int sign = 0;
  if (c.lit('+')) sign = 1;
  else if (c.lit('-')) sign = -1;
  else return false;
  int h = 0, m = 0, s = 0;
  if (!c.fixed(2, &h)) return false;
  if (c.lit(':')) {
    if (!c.fixed(2, &m)) return false;
    if (c.lit(':') && !c.fixed(2, &s)) return false;
  }
  if (m > 59 || s > 59) return false;
  t->hasOffset = true;
  t->offsetSeconds = sign * (h * 3600 + m * 60 + s);
  return true;
}

// Brings 24:00:00 onto the next day and, for an offset with a seconds part,
// moves the value to offset zero (same instant).
void normalise(Civil* t) {
  // An RFC 3339 offset has hours and minutes only, so one such as +00:19:32 (1172 seconds) cannot
  // be written and the time itself has to move: 12:00:00 there becomes 11:40:28 at offset zero.
  const bool shift = t->hasOffset && t->offsetSeconds % 60 != 0;
  if (t->hour < 24 && t->second < 60 && !shift) return;
  int64_t secs = DaysFromCivil(t->year, t->month, t->day) * 86400 + t->hour * 3600 +
                 t->minute * 60 + t->second;
  if (shift) {
    // The offset counts east of UTC, so subtracting it gives UTC. The fraction needs no change
    // because whole seconds are moved.
    secs -= t->offsetSeconds;
    t->offsetSeconds = 0;
  }
  // Rounds down rather than towards zero, keeping rem within 0 to 86399 for negative counts too.
  // For secs = -1 this gives day -1 and rem 86399, which is 23:59:59 of the day before.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  CivilFromDays(days, &t->year, &t->month, &t->day);
  t->hour = static_cast<int>(rem / 3600);
  t->minute = static_cast<int>(rem % 3600 / 60);
  t->second = static_cast<int>(rem % 60);
}

// Needs v in 0 to 99; a larger value would yield a character that is not a digit. The caller's
// write position moves on by two.
void put2(char*& o, int v) {
  *o++ = static_cast<char>('0' + v / 10);
  *o++ = static_cast<char>('0' + v % 10);
}

// Writes at most 35 bytes without a terminator: 19 for date and time, 10 for the point and nine
// digits, 6 for the offset. The length is set on success only.
ConvertStatus format(Civil t, char* buf, std::size_t* len) {
  normalise(&t);
  // Checked after normalise, because 9999-12-31 24:00:00 rolls over into year 10000.
  if (t.year < 0 || t.year > 9999) return ConvertStatus::kOutOfRange;
  char* o = buf;
  const int y = static_cast<int>(t.year);
  put2(o, y / 100);
  put2(o, y % 100);
  *o++ = '-';
  put2(o, t.month);
  *o++ = '-';
  put2(o, t.day);
  *o++ = 'T';
  put2(o, t.hour);
  *o++ = ':';
  put2(o, t.minute);
  *o++ = ':';
  put2(o, t.second);
  // Trailing zeros are dropped: "500000" is written as ".5", and a fraction of zeros alone
  // disappears together with its point.
  std::string_view f = t.frac;
  while (!f.empty() && f.back() == '0') f.remove_suffix(1);
  if (!f.empty()) {
    *o++ = '.';
    for (char ch : f) *o++ = ch;
  }
  // Values without an offset, plain dates and timestamps included, are written as UTC.
  if (!t.hasOffset || t.offsetSeconds == 0) {
    *o++ = 'Z';
  } else {
    int off = t.offsetSeconds;
    *o++ = off < 0 ? '-' : '+';
    // The sign is already written, and dividing a negative offset would give put2 negative digits.
    // For -12600 the result is "-03:30".
    if (off < 0) off = -off;
    put2(o, off / 3600);
    *o++ = ':';
    put2(o, off % 3600 / 60);
  }
  *len = static_cast<std::size_t>(o - buf);
  return ConvertStatus::kOk;
}

}  // namespace

ConvertStatus ConvertTemporal(ValueKind kind, std::string_view text, char* buf, std::size_t* len) {
  // These are valid server values with no RFC 3339 form, so they count as out of range, which the
  // scanner reports as a marshal error instead of a scan error.
  if (text == "infinity" || text == "-infinity") return ConvertStatus::kOutOfRange;
  Cursor c(text);
  Civil t;
  switch (kind) {
    case ValueKind::kDate:
      if (!parseDate(c, &t)) return ConvertStatus::kMalformed;
      break;
    case ValueKind::kTimestamp:
    case ValueKind::kTimestampTz:
      if (!parseDate(c, &t) || !c.lit(' ') || !parseTime(c, &t)) return ConvertStatus::kMalformed;
      if (kind == ValueKind::kTimestampTz && !parseOffset(c, &t)) return ConvertStatus::kMalformed;
      break;
    case ValueKind::kTime:
    case ValueKind::kTimeTz:
      // Time kinds keep the default 1 January, so "12:30:00" becomes 0000-01-01T12:30:00Z, and
      // "24:00:00" becomes 0000-01-02T00:00:00Z.
      t.year = 0;
      if (!parseTime(c, &t)) return ConvertStatus::kMalformed;
      if (kind == ValueKind::kTimeTz && !parseOffset(c, &t)) return ConvertStatus::kMalformed;
      break;
    default:
      return ConvertStatus::kMalformed;
  }
  // The era comes last in the text, after any offset. In astronomical years 1 BC is 0 and can
  // still be written, while 2 BC is -1 and format refuses it.
  if (kind != ValueKind::kTime && kind != ValueKind::kTimeTz && c.lit(" BC")) t.year = 1 - t.year;
  if (!c.done()) return ConvertStatus::kMalformed;
  return format(t, buf, len);
}

// On success the result views either the input or scratch, so both must stay alive and unchanged
// while it is used. Lower-case hex input is returned without a copy.
ConvertStatus ByteaHexForm(std::string_view text, std::string& scratch, std::string_view* hex) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (text.size() >= 2 && text[0] == '\\' && text[1] == 'x') {
    if (!IsByteaHexText(text)) return ConvertStatus::kMalformed;
    bool lower = true;
    for (char ch : text.substr(2)) lower = lower && !(ch >= 'A' && ch <= 'F');
    if (lower) {
      *hex = text;
      return ConvertStatus::kOk;
    }
    scratch.assign(text);
    for (char& ch : scratch) {
      if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
    }
    *hex = scratch;
    return ConvertStatus::kOk;
  }
  // Escape form: "\\" is one backslash, "\ooo" one octal byte, the rest as is.
  scratch.assign("\\x");
  auto put = [&](int byte) {
    scratch.push_back(kDigits[byte >> 4]);
    scratch.push_back(kDigits[byte & 15]);
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      // The cast keeps bytes above 127 from turning negative where char is signed, which would
      // index before the digit table.
      put(static_cast<unsigned char>(text[i++]));
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      put('\\');
      i += 2;
      continue;
    }
    // An octal escape takes four bytes, backslash included. For "\101" the loop yields 1 * 64 + 0
    // * 8 + 1 = 65, written as "41".
    if (i + 4 > text.size()) return ConvertStatus::kMalformed;
    int v = 0;
    for (std::size_t k = 1; k <= 3; ++k) {
      char ch = text[i + k];
      if (ch < '0' || ch > '7') return ConvertStatus::kMalformed;
      v = v * 8 + (ch - '0');
    }
    // Three octal digits reach 511, but put indexes its table by the high half of a single byte.
    if (v > 255) return ConvertStatus::kMalformed;
    put(v);
    i += 4;
  }
  *hex = scratch;
  return ConvertStatus::kOk;
}

ConvertStatus ParseIntText(std::string_view text, int64_t* v) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *v);
  // Requiring the whole text to be used refuses "12a", although 12 has by then been stored, so
  // callers must look at the status before the value. An integer beyond int64 is reported as
  // malformed too.
  if (ec != std::errc() || p != text.data() + text.size()) return ConvertStatus::kMalformed;
  return ConvertStatus::kOk;
}

ConvertStatus ParseFloatText(std::string_view text, double* v) {
  if (text == "NaN") {
    *v = std::numeric_limits<double>::quiet_NaN();
    return ConvertStatus::kOk;
  }
  if (text == "Infinity" || text == "-Infinity") {
    const double inf = std::numeric_limits<double>::infinity();
    *v = text[0] == '-' ? -inf : inf;
    return ConvertStatus::kOk;
  }
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *v);
  // from_chars also accepts spellings such as "inf" and "nan"; the finite check leaves the exact
  // server spellings handled above as the only way to a non-finite result.
  if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(*v))
    return ConvertStatus::kMalformed;
  return ConvertStatus::kOk;
}

namespace {

// The server's array text: "{1,2}", "{{1,2},{3,4}}", "{}", elements
// double-quoted when they hold delimiters, blanks, quotes or backslashes
// or read NULL ('\' escapes the next byte inside quotes), NULL bare.
// Lower bounds other than 1 come first ("[0:1]={1,2}") and are dropped.
class ArrayReader {
 public:
  ArrayReader(ValueKind elem, std::string_view text, bj::storage_ptr sp)
      : elem_(elem), p_(text.data()), end_(text.data() + text.size()), sp_(std::move(sp)) {}

  ConvertStatus Read(bj::value& out) {
    if (p_ != end_ && *p_ == '[') {
      while (p_ != end_ && *p_ != '=') ++p_;
      if (p_ == end_) return ConvertStatus::kMalformed;
      ++p_;
    }
    // The list is built aside and moved in at the end, so a fault halfway leaves the caller's
    // value as it was. Sharing its storage lets the move take over the memory instead of copying
    // elements.
    bj::array list(sp_);
    ConvertStatus st = level(list, 1);
    if (st != ConvertStatus::kOk) return st;
    if (p_ != end_) return ConvertStatus::kMalformed;
    out = std::move(list);
    return ConvertStatus::kOk;
  }

 private:
  // PostgreSQL allows at most 6 dimensions.
  static constexpr int kMaxDepth = 6;

  // Reads one brace pair, starting at '{' and ending just past the matching '}'. The depth limit
  // also bounds the recursion on malformed input.
  ConvertStatus level(bj::array& out, int depth) {
    if (depth > kMaxDepth || p_ == end_ || *p_ != '{') return ConvertStatus::kMalformed;
    ++p_;
    // An empty list is accepted only directly after the opening brace; in "{1,}" the blank after
    // the comma reaches element and is refused there.
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return ConvertStatus::kOk;
    }
    while (true) {
      if (p_ == end_) return ConvertStatus::kMalformed;
      ConvertStatus st = ConvertStatus::kOk;
      if (*p_ == '{') {
        bj::array inner(sp_);
        st = level(inner, depth + 1);
        if (st == ConvertStatus::kOk) out.emplace_back(std::move(inner));
      } else {
        // The slot is appended first and converted in place. If that fails, Read drops the
        // unfinished list.
        st = element(out.emplace_back(nullptr));
      }
      if (st != ConvertStatus::kOk) return st;
      if (p_ == end_) return ConvertStatus::kMalformed;
      const char c = *p_++;
      if (c == '}') return ConvertStatus::kOk;
      if (c != ',') return ConvertStatus::kMalformed;
    }
  }

  // The caller has checked that a byte is left. For {a,"b,c",NULL} of text the three calls give
  // "a", "b,c" and null.
  ConvertStatus element(bj::value& out) {
    if (*p_ == '"') {
      ++p_;
      text_.clear();
      while (true) {
        if (p_ == end_) return ConvertStatus::kMalformed;
        char c = *p_++;
        if (c == '"') break;
        if (c == '\\') {
          if (p_ == end_) return ConvertStatus::kMalformed;
          c = *p_++;
        }
        text_.push_back(c);
      }
      return ConvertValue(elem_, text_, out);
    }
    const char* b = p_;
    while (p_ != end_ && *p_ != ',' && *p_ != '}') ++p_;
    std::string_view t(b, static_cast<std::size_t>(p_ - b));
    if (t.empty()) return ConvertStatus::kMalformed;
    // Quoted elements have returned by now, so the string "NULL" in quotes stays text.
    if (t == "NULL") {
      out = nullptr;
      return ConvertStatus::kOk;
    }
    return ConvertValue(elem_, t, out);
  }

  ValueKind elem_;
  const char* p_;
  const char* end_;
  bj::storage_ptr sp_;
  // Holds the current quoted element with its escapes removed; it is reused between elements to
  // save allocations.
  std::string text_;
};

}  // namespace

// SQL NULL must be handled before this call, as the scanner and ArrayReader do. On any failure
// `out` keeps its earlier content.
ConvertStatus ConvertValue(ValueKind kind, std::string_view text, bj::value& out) {
  if (std::optional<ValueKind> elem = ElementKind(kind)) {
    return ArrayReader(*elem, text, out.storage()).Read(out);
  }
  switch (kind) {
    case ValueKind::kText:
      out.emplace_string().assign(text.data(), text.size());
      return ConvertStatus::kOk;
    case ValueKind::kBool:
      if (text == "t") out = true;
      else if (text == "f") out = false;
      else return ConvertStatus::kMalformed;
      return ConvertStatus::kOk;
    case ValueKind::kInt: {
      int64_t v = 0;
      ConvertStatus st = ParseIntText(text, &v);
      if (st == ConvertStatus::kOk) out = v;
      return st;
    }
    case ValueKind::kFloat: {
      double v = 0;
      ConvertStatus st = ParseFloatText(text, &v);
      if (st == ConvertStatus::kOk) out = v;
      return st;
    }
    case ValueKind::kDate:
    case ValueKind::kTimestamp:
    case ValueKind::kTimestampTz:
    case ValueKind::kTime:
    case ValueKind::kTimeTz: {
      char buf[kMaxRfc3339Len];
      std::size_t n = 0;
      ConvertStatus st = ConvertTemporal(kind, text, buf, &n);
      if (st != ConvertStatus::kOk) return st;
      out.emplace_string().assign(buf, n);
      return ConvertStatus::kOk;
    }
    case ValueKind::kBytea: {
      std::string scratch;
      std::string_view hex;
      ConvertStatus st = ByteaHexForm(text, scratch, &hex);
      if (st == ConvertStatus::kOk) out.emplace_string().assign(hex.data(), hex.size());
      return st;
    }
    case ValueKind::kJson: {
      // The server checked the text on input; a fault here (nesting deeper
      // than the engine reads) is reported like any unreadable value.
      bj::parse_options opts;
      opts.max_depth = json::kMaxDepth;
      boost::system::error_code ec;
      // Parsing into the target's own storage lets the assignment below move the tree rather than
      // copy it.
      bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec, out.storage(), opts);
      if (ec) return ConvertStatus::kMalformed;
      out = std::move(v);
      return ConvertStatus::kOk;
    }
    default:
      return ConvertStatus::kMalformed;  // arrays are read above
  }
}

}  // namespace kestrum::connector
