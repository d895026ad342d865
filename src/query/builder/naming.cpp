// Database naming rules and text forms: snake case, quoted identifiers,
// table/column/enum names, the text form of a JSON value.
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/json.h"
#include "query/builder/build_context.h"
#include "schema/naming.h"

namespace kestrum::builder {

namespace detail {

void appendSnakeCase(std::string& out, std::string_view s, bool doubleQuotes) {
  schema::AppendSnakeCase(out, s, doubleQuotes);
}

// Copies the text in runs, each ending with the quote it found, and adds a second quote after it,
// so a"b becomes a""b. The surrounding quotes are left to the caller, and an empty name appends
// nothing.
void appendEscapedIdent(std::string& out, std::string_view s) {
  for (;;) {
    const auto q = s.find('"');
    if (q == std::string_view::npos) {
      out.append(s);
      return;
    }
    out.append(s.substr(0, q + 1)).push_back('"');
    s.remove_prefix(q + 1);
  }
}

// The "_0" text of the field's first "map" attribute whose "_0" is a
// non-empty string.
std::string_view mapName(const schema::Field& f, bool& found) {
  // An attribute named "map" whose "_0" is absent, not a string or empty is passed over and the
  // search goes on, so a later usable one still counts. The returned view points into the field's
  // own attribute, so it must not outlive the field; `found` tells the caller whether to use it.
  for (const auto& a : f.attributes) {
    if (a.name != "map") continue;
    auto it = a.args.find("_0");
    if (it != a.args.end() && it->second.is_string() && !it->second.get_string().empty()) {
      found = true;
      const bj::string& str = it->second.get_string();
      return std::string_view(str.data(), str.size());
    }
  }
  found = false;
  return {};
}

// A mapped name is written as it stands, letter case included, with only its quotes doubled. Snake
// case applies just to the field name used as a fallback.
void appendColumnName(std::string& out, const schema::Field& f) {
  out.push_back('"');
  bool mapped = false;
  std::string_view name = mapName(f, mapped);
  if (mapped) {
    appendEscapedIdent(out, name);
  } else {
    appendSnakeCase(out, f.name, true);
  }
  out.push_back('"');
}

void appendTableName(std::string& out, const schema::Model& m) {
  out.push_back('"');
  if (!m.dbName.empty()) {
    appendEscapedIdent(out, m.dbName);
  } else {
    appendSnakeCase(out, m.name, true);
  }
  out.push_back('"');
}

namespace {
// Shortest round-trip digits of a finite double in the text form: plain
// when the decimal exponent is in [-4, 6), else d.ddde+XX.
void appendDouble(std::string& out, double d) {
  char buf[64];
  // Handled first because to_chars writes these values without an exponent, which the code below
  // relies on finding.
  if (!std::isfinite(d)) {
    out.append(std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
    return;
  }
  // The scientific form is written first because its exponent decides the layout: 1234.5 gives
  // 1.2345e+03, exponent 3, and so ends up as 1234.5, while 1000000 gives exponent 6 and stays
  // 1e+06. At the low end 0.0001 is plain and 0.00001 is 1e-05.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = sci.find('e');
  std::size_t expAt = e + 1;
  if (sci[expAt] == '+') ++expAt;  // from_chars takes a '-' but no '+'
  int exp = 0;
  std::from_chars(sci.data() + expAt, sci.data() + sci.size(), exp);
  if (exp >= -4 && exp < 6) {
    // This overwrites the buffer that `sci` views, so `sci` must not be read after it.
    auto f = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, f.ptr);
    return;
  }
  out.append(sci);
}
}  // namespace

void appendTextForm(std::string& out, const bj::value& v) {
  // A 64-bit integer takes at most 20 characters, sign included, so the to_chars calls below
  // always fit and their error codes need no check.
  char buf[32];
  switch (v.kind()) {
    case bj::kind::string:
      // A string on its own is written bare, without JSON quotes; inside an array or object it
      // goes through the JSON writer and is quoted.
      out.append(v.get_string().data(), v.get_string().size());
      return;
    case bj::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      return;
    case bj::kind::null:
      out.append("<nil>");
      return;
    case bj::kind::int64: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, r.ptr);
      return;
    }
    case bj::kind::uint64: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      return;
    }
    case bj::kind::double_:
      appendDouble(out, v.get_double());
      return;
    case bj::kind::array:
    case bj::kind::object: {
      // Values from requests and schemas hold no NaN or infinity, so the
      // compact writer cannot fail here; on the impossible path the text is
      // what the writer produced.
      auto text = json::Serialize(v);
      if (text) out.append(*text);
      return;
    }
  }
}

std::string modelNotFound(std::string_view name) {
  std::string m = "model '";
  m.append(name).append("' not found");
  return m;
}

}  // namespace detail

std::string ToSnakeCase(std::string_view s) { return schema::ToSnakeCase(s); }

std::string Quote(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  AppendQuoted(out, name);
  return out;
}

void AppendQuoted(std::string& out, std::string_view name) {
  out.push_back('"');
  detail::appendEscapedIdent(out, name);
  out.push_back('"');
}

// The bare name, neither quoted nor escaped, for comparisons and for callers that quote it
// themselves; TableName gives the form that goes into SQL. Both must choose between dbName and
// snake case alike.
std::string TableDBName(const schema::Model& m) {
  return m.dbName.empty() ? ToSnakeCase(m.name) : m.dbName;
}

std::string TableName(const schema::Model& m) {
  std::string out;
  detail::appendTableName(out, m);
  return out;
}

// Follows the same choice as appendColumnName but returns the name unquoted. The mapped view is
// copied, so the result does not depend on the field's lifetime.
std::string ColumnDBName(const schema::Field& f) {
  bool mapped = false;
  std::string_view name = detail::mapName(f, mapped);
  return mapped ? std::string(name) : ToSnakeCase(f.name);
}

std::string ColumnName(const schema::Field& f) {
  std::string out;
  detail::appendColumnName(out, f);
  return out;
}

std::string EnumDBName(const schema::Enum& e) {
  return e.dbName.empty() ? ToSnakeCase(e.name) : e.dbName;
}

// Unlike the name of the enum itself, a value without a dbName keeps its schema spelling and is
// not turned into snake case.
std::string EnumValueDBName(const schema::EnumValue& v) {
  return v.dbName.empty() ? v.name : v.dbName;
}

// Doubles each single quote, so it's becomes it''s. The quotes around the literal are not added
// here.
std::string EscapeStringLiteral(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char c : s) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

std::string TextForm(const bj::value& v) {
  std::string out;
  detail::appendTextForm(out, v);
  return out;
}

// An array gives one text per element, so [1, null] becomes "1" and "<nil>"; a single string gives
// a list of one. Any other value, a lone number included, gives an empty list.
std::vector<std::string> ToStringSlice(const bj::value& v) {
  std::vector<std::string> out;
  if (const auto* arr = v.if_array()) {
    out.reserve(arr->size());
    for (const auto& e : *arr) out.push_back(TextForm(e));
  } else if (const auto* str = v.if_string()) {
    out.emplace_back(str->data(), str->size());
  }
  return out;
}

}  // namespace kestrum::builder
