#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrum::json {

std::string DescribeError(const boost::system::error_code& ec, std::size_t offset) {
  std::string at = " at offset " + std::to_string(offset);
  if (ec == bj::error::incomplete) return "unexpected end of JSON input";
  if (ec == bj::error::syntax) return "syntax error" + at;
  if (ec == bj::error::extra_data) return "extra data after JSON value" + at;
  if (ec == bj::error::too_deep) {
    return "nesting too deep (more than " + std::to_string(kMaxDepth) + " levels)" + at;
  }
  return ec.message() + at;
}

Result<bj::value> Parse(std::string_view text) {
  bj::parse_options opts;
  opts.max_depth = kMaxDepth;
  bj::parser p(bj::storage_ptr(), opts);
  boost::system::error_code ec;
  std::size_t n = p.write_some(text.data(), text.size(), ec);
  if (ec) return Error(DescribeError(ec, n));
  if (n != text.size()) {
    // write_some stops after one complete value and the white space after
    // it; anything left is a second value or garbage.
    boost::system::error_code extra = bj::error::extra_data;
    return Error(DescribeError(extra, n));
  }
  return p.release();
}

const bj::value* GetField(const bj::object& obj, std::string_view name) {
  const bj::value* found = nullptr;
  for (const auto& kv : obj) {
    std::string_view k(kv.key().data(), kv.key().size());
    if (EqualFoldAscii(k, name)) found = &kv.value();
  }
  return found;
}

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 if invalid.
std::size_t utf8SeqLen(const unsigned char* s, std::size_t n, std::size_t i) {
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    if (i + 1 < n && (s[i + 1] & 0xC0) == 0x80) return 2;
    return 0;
  }
  if (c < 0xF0) {
    if (i + 2 >= n) return 0;
    unsigned char c1 = s[i + 1], c2 = s[i + 2];
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c < 0xF5) {
    if (i + 3 >= n) return 0;
    unsigned char c1 = s[i + 1], c2 = s[i + 2], c3 = s[i + 3];
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80 || (c3 & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}
}  // namespace

namespace {

// Whether any of the eight bytes of `w` needs more than a plain copy: a
// control character, a byte from 0x80 up, or one of " \\ < > &. Exact (no
// false positives), by the usual byte-parallel zero tests.
inline bool hasSpecialByte(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const uint64_t below20 = (w - kOnes * 0x20) & ~w & kHighs;
  return ((w & kHighs) | below20 | hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\')) |
          hasZero(w ^ (kOnes * '<')) | hasZero(w ^ (kOnes * '>')) | hasZero(w ^ (kOnes * '&'))) != 0;
}

#if defined(__SSE2__)
// Bit i of the result is set when byte i of the sixteen at `p` needs more
// than a plain copy (same set as hasSpecialByte). A signed compare against
// 0x20 catches both the control characters and every byte from 0x80 up.
inline unsigned specialMask16(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i bad = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(bad));
}
#endif

}  // namespace

namespace {

// Whether byte `c` needs more than a plain copy (hasSpecialByte's set).
inline bool needsAttention(unsigned char c) {
  return c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

// Index of the first byte from `i` on that needs more than a plain copy
// (hasSpecialByte's set), or n.
inline std::size_t nextSpecial(const unsigned char* s, std::size_t n, std::size_t i) {
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const unsigned mask = specialMask16(s + i);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (hasSpecialByte(w)) break;
  }
  for (; i < n; ++i) {
    const unsigned char c = s[i];
    if (needsAttention(c)) break;
  }
  return i;
}

// No input byte becomes more than six output bytes ("\u003c", "\ufffd").
constexpr std::size_t kMaxEscapedPerByte = 6;
// Input escaped per step of AppendQuoted's slow path: bounds the room set
// aside (and cleared) at once.
constexpr std::size_t kEscapeStep = 512;

// Escapes s[i, ...) into `dst` until at least `stop` (<= n) is reached,
// never splitting a UTF-8 sequence, so up to three bytes past `stop`.
// Returns the input position reached; `dst` is advanced. `dst` must have
// room for kMaxEscapedPerByte bytes per input byte plus 16.
std::size_t escapeInto(const unsigned char* s, std::size_t n, std::size_t i, std::size_t stop,
                       char*& dst) {
  while (i < stop) {
#if defined(__SSE2__)
    // Sixteen bytes at a time, stored whole and kept up to the first one
    // that needs attention: no copy call per run of plain bytes.
    if (i + 16 <= stop) {
      const unsigned mask = specialMask16(s + i);
      std::memcpy(dst, s + i, 16);
      if (mask == 0) {
        dst += 16;
        i += 16;
        continue;
      }
      const auto k = static_cast<std::size_t>(__builtin_ctz(mask));
      dst += k;
      i += k;
    } else
#endif
    {
      const unsigned char c = s[i];
      if (!needsAttention(c)) {
        *dst++ = static_cast<char>(c);
        ++i;
        continue;
      }
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      char e = 0;
      switch (c) {
        case '"': e = '"'; break;
        case '\\': e = '\\'; break;
        case '\n': e = 'n'; break;
        case '\r': e = 'r'; break;
        case '\t': e = 't'; break;
        case '\b': e = 'b'; break;
        case '\f': e = 'f'; break;
        default: break;
      }
      if (e != 0) {
        dst[0] = '\\';
        dst[1] = e;
        dst += 2;
      } else {
        std::memcpy(dst, "\\u00", 4);
        dst[4] = kHex[c >> 4];
        dst[5] = kHex[c & 0xF];
        dst += 6;
      }
      ++i;
      continue;
    }
    const std::size_t len = utf8SeqLen(s, n, i);
    if (len == 0) {
      std::memcpy(dst, "\\ufffd", 6);
      dst += 6;
      ++i;
    } else if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
      std::memcpy(dst, s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      dst += 6;
      i += 3;
    } else {
      std::memcpy(dst, s + i, len);
      dst += len;
      i += len;
    }
  }
  return i;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view sv) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  const std::size_t n = sv.size();
  // Most text has nothing to escape: one copy.
  std::size_t i = nextSpecial(s, n, 0);
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  out.append(sv.data(), i);
  // The rest is escaped step by step into a buffer of the thread's own
  // and appended from there.
  thread_local char buf[(kEscapeStep + 3) * kMaxEscapedPerByte + 16];
  while (i < n) {
    char* dst = buf;
    i = escapeInto(s, n, i, std::min(n, i + kEscapeStep), dst);
    out.append(buf, static_cast<std::size_t>(dst - buf));
  }
  out.push_back('"');
}

bool AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  double a = std::fabs(v);
  bool expForm = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           expForm ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t len = static_cast<std::size_t>(res.ptr - buf);
  if (expForm) {
    // to_chars writes e-07 / e+21; the wire form is e-7 / e+21.
    if (len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
      buf[len - 2] = buf[len - 1];
      --len;
    }
  }
  out.append(buf, len);
  return true;
}

void JsonWriter::newline() {
  out_.push_back('\n');
  out_.append(2 * stack_.size(), ' ');
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (stack_.back()) out_.push_back(',');
  stack_.back() = true;
  if (indent_) newline();
}

void JsonWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back(false);
}

void JsonWriter::EndObject() {
  bool any = stack_.back();
  stack_.pop_back();
  if (indent_ && any) newline();
  out_.push_back('}');
}

void JsonWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back(false);
}

void JsonWriter::EndArray() { EndObject(); out_.back() = ']'; }

void JsonWriter::Key(std::string_view k) {
  beforeValue();
  keyBegin_ = out_.size();
  AppendQuoted(out_, k);
  keyEnd_ = out_.size();
  out_.append(indent_ ? ": " : ":");
  afterKey_ = true;
}

void JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s);
}

void JsonWriter::Int(int64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void JsonWriter::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void JsonWriter::Double(double v) {
  const bool keyed = afterKey_;
  beforeValue();
  if (!AppendDouble(out_, v)) {
    if (!failed_) {
      if (keyed) {
        failure_.append("column ").append(out_, keyBegin_, keyEnd_ - keyBegin_).append(": ");
      }
      failure_.append(UnwritableDoubleName(v)).append(" cannot be written as JSON");
    }
    failed_ = true;
    out_.append("null");
  }
}

Error JsonWriter::Failure() const { return MarshalError(failure_); }

Error MarshalError(std::string_view what) {
  std::string m = "marshal error";
  if (!what.empty()) m.append(": ").append(what);
  return Error(std::move(m), ErrorKind::kMarshal);
}

std::string_view UnwritableDoubleName(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-Infinity" : "Infinity";
}

void JsonWriter::Bool(bool b) {
  beforeValue();
  out_.append(b ? "true" : "false");
}

void JsonWriter::Null() {
  beforeValue();
  out_.append("null");
}

void JsonWriter::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
}

void JsonWriter::Value(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: Null(); return;
    case bj::kind::bool_: Bool(v.get_bool()); return;
    case bj::kind::int64: Int(v.get_int64()); return;
    case bj::kind::uint64: Uint(v.get_uint64()); return;
    case bj::kind::double_: Double(v.get_double()); return;
    case bj::kind::string: {
      const auto& s = v.get_string();
      String(std::string_view(s.data(), s.size()));
      return;
    }
    case bj::kind::array: {
      BeginArray();
      for (const auto& e : v.get_array()) Value(e);
      EndArray();
      return;
    }
    case bj::kind::object: {
      const auto& obj = v.get_object();
      // Small fixed buffer for the common case of narrow rows.
      const bj::key_value_pair* small[16];
      std::vector<const bj::key_value_pair*> big;
      const bj::key_value_pair** items = small;
      std::size_t n = obj.size();
      if (n > 16) {
        big.resize(n);
        items = big.data();
      }
      std::size_t i = 0;
      for (const auto& kv : obj) items[i++] = &kv;
      std::sort(items, items + n, [](const bj::key_value_pair* a, const bj::key_value_pair* b) {
        return std::string_view(a->key().data(), a->key().size()) <
               std::string_view(b->key().data(), b->key().size());
      });
      BeginObject();
      for (std::size_t j = 0; j < n; ++j) {
        Key(std::string_view(items[j]->key().data(), items[j]->key().size()));
        Value(items[j]->value());
      }
      EndObject();
      return;
    }
  }
}

Result<std::string> Serialize(const bj::value& v) {
  std::string out;
  JsonWriter w(out);
  w.Value(v);
  if (w.failed()) return w.Failure();
  return out;
}

}  // namespace kestrum::json
