#include "schema/default_rules.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>

#include "common/civil_time.h"
#include "common/text.h"

namespace kestrum::schema {

namespace {

// The value as the schema text would write it: strings in double quotes,
// floats always with a decimal point, lists in brackets (`[]` for the
// absent one), calls with their arguments.
void appendValue(std::string& out, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string:
      out.push_back('"');
      out.append(v.get_string().data(), v.get_string().size());
      out.push_back('"');
      return;
    case bj::kind::int64:
      out.append(std::to_string(v.get_int64()));
      return;
    case bj::kind::uint64:
      out.append(std::to_string(v.get_uint64()));
      return;
    case bj::kind::double_: {
      char buf[32];
      const auto r = std::to_chars(buf, buf + sizeof buf, v.get_double());
      const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
      out.append(text);
      if (text.find_first_of(".en") == std::string_view::npos) out.append(".0");
      return;
    }
    case bj::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      return;
    case bj::kind::null:
      out.append("[]");
      return;
    case bj::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const bj::value& e : v.get_array()) {
        if (!first) out.append(", ");
        first = false;
        appendValue(out, e);
      }
      out.push_back(']');
      return;
    }
    case bj::kind::object: {
      const bj::object& call = v.get_object();
      const bj::value* fn = call.if_contains("_func");
      if (fn != nullptr && fn->is_string())
        out.append(fn->get_string().data(), fn->get_string().size());
      out.push_back('(');
      const bj::value* args = call.if_contains("_args");
      if (args != nullptr && args->is_array()) {
        bool first = true;
        for (const bj::value& e : args->get_array()) {
          if (!first) out.append(", ");
          first = false;
          appendValue(out, e);
        }
      }
      out.push_back(')');
      return;
    }
  }
}

std::string valueText(const bj::value& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

// A decimal number as PostgreSQL's NUMERIC reads it in its plain form: an
// optional sign, digits, at most one decimal point, at least one digit.
bool isDecimalText(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool digit = false;
  bool point = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

bool isJsonText(std::string_view s) {
  boost::system::error_code ec;
  (void)bj::parse(s, ec);
  return !ec;
}

// What a scalar type takes, as the messages name it.
const char* expectedFor(std::string_view type) {
  if (type == "Int" || type == "BigInt") return "an integer";
  if (type == "Float") return "a number";
  if (type == "Decimal") return "a number, or a decimal number as a string";
  if (type == "Boolean") return "true or false";
  if (type == "Bytes") return R"(a string in hex form ("\x" and two hex digits a byte))";
  if (type == "Json") return "JSON text as a string, or a list";
  if (type == "DateTime") return "a date or a date-time in RFC 3339 form as a string";
  return "a string";
}

// "" when `v` is one value of field `f`'s type (an element, for a list
// field), else the problem.
std::string elementProblem(const Field& f, const Enum* enumType, const bj::value& v) {
  const std::string& type = f.type.name;
  auto mismatch = [&] {
    return "default value " + valueText(v) + " does not fit type '" + type + "' (expected " +
           (enumType != nullptr ? "a value of enum '" + type + "'"
                                : std::string(expectedFor(type))) +
           ")";
  };
  if (enumType != nullptr) {
    const bj::string* s = v.if_string();
    if (s == nullptr) return mismatch();
    for (const EnumValue& ev : enumType->values) {
      if (ev.name == std::string_view(*s)) return {};
    }
    return "default value '" + std::string(*s) + "' is not a value of enum '" + type + "'";
  }
  bool fits = false;
  if (type == "Int" || type == "BigInt") {
    fits = v.is_int64();
    if (fits && type == "Int") {
      const int64_t n = v.get_int64();
      if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
        return "default value " + valueText(v) + " is out of range for type 'Int'";
      }
    }
  } else if (type == "Float") {
    fits = v.is_int64() || v.is_double();
  } else if (type == "Decimal") {
    fits = v.is_int64() || v.is_double() || (v.is_string() && isDecimalText(v.get_string()));
  } else if (type == "Boolean") {
    fits = v.is_bool();
  } else if (type == "Bytes") {
    fits = v.is_string() && IsByteaHexText(v.get_string());
  } else if (type == "Json") {
    if (v.is_string() && !isJsonText(v.get_string())) {
      return "default value " + valueText(v) + " is not JSON text";
    }
    fits = v.is_string() || v.is_array();
  } else if (type == "DateTime") {
    // The forms writes take, so that the column's DEFAULT is one the
    // database reads, and as the instant it says.
    fits = v.is_string() && IsDateTimeText(v.get_string());
  } else {
    fits = v.is_string();
  }
  return fits ? std::string() : mismatch();
}

}  // namespace

std::string LiteralDefaultProblem(const Field& f, const Enum* enumType) {
  if (!f.defaultValue) return {};
  if (f.type.isModel) return "relation fields cannot have a default";
  if (f.defaultValue->type != DefaultValueType::kLiteral) return {};
  if (!f.type.isScalar && enumType == nullptr) return {};  // an unknown type, reported as such
  const bj::value& v = f.defaultValue->value;
  if (f.isList) {
    // `[]` is the empty list; a single value is a list of one.
    if (v.is_null()) return {};
    if (const bj::array* list = v.if_array()) {
      for (const bj::value& e : *list) {
        std::string problem = elementProblem(f, enumType, e);
        if (!problem.empty()) return problem;
      }
      return {};
    }
  }
  return elementProblem(f, enumType, v);
}

}  // namespace kestrum::schema
