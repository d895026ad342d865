// Conversion of one result value from the server's text form into the row
// value, by column type.
//
// Pure functions of (type, text): the scanner decides a ValueKind once per
// column from the type OID and then converts every value of that column.
// Text forms assume DateStyle ISO, which every session of ours uses.
//
//   bool                         "t"/"f" -> true/false
//   int2, int4, int8             -> int64
//   float4, float8               -> double; "NaN", "Infinity", "-Infinity"
//                                   are kept (the JSON writer refuses them)
//   date, timestamp              -> RFC 3339 at offset zero:
//                                   "2024-01-02T03:04:05.5Z"
//   timestamptz                  -> RFC 3339 with the offset the server
//                                   printed ("+05:30"; offset zero is "Z")
//   time, timetz                 -> RFC 3339 on 0000-01-01 (24:00:00 is
//                                   0000-01-02T00:00:00)
//   json, jsonb                  -> the JSON value the text holds (integers
//                                   exact as int64/uint64, other numbers
//                                   as doubles)
//   bytea                        -> PostgreSQL's hex text form, lower case:
//                                   "\x00ff" (the escape form re-encoded),
//                                   which a bytea parameter takes back as
//                                   the same bytes
//   arrays of the types above    -> JSON arrays (nested for more
//   and of text, varchar, char,     dimensions) of the elements converted
//   name, numeric, uuid, json(b)    as single values; NULL elements null
//                                   (the quoted "NULL" is text)
//   everything else              -> the server's text, unchanged
//
// Fractional seconds keep as many digits as needed (trailing zeros
// dropped). An offset with a seconds part (historic local mean time) has no
// RFC 3339 form; such a value is moved to offset zero, keeping the instant.
// A point in time whose year falls outside 0000-9999 after that ("infinity",
// most BC dates, years past 9999) has no RFC 3339 form: kOutOfRange. The
// year 1 BC is year 0000.
#pragma once

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::connector {

namespace bj = boost::json;

// Type OIDs of the built-in types that get a conversion of their own.
namespace pgoid {
inline constexpr uint32_t kBool = 16;
inline constexpr uint32_t kBytea = 17;
inline constexpr uint32_t kChar = 18;
inline constexpr uint32_t kName = 19;
inline constexpr uint32_t kInt8 = 20;
inline constexpr uint32_t kInt2 = 21;
inline constexpr uint32_t kInt4 = 23;
inline constexpr uint32_t kText = 25;
inline constexpr uint32_t kJson = 114;
inline constexpr uint32_t kFloat4 = 700;
inline constexpr uint32_t kFloat8 = 701;
inline constexpr uint32_t kBpchar = 1042;
inline constexpr uint32_t kVarchar = 1043;
inline constexpr uint32_t kDate = 1082;
inline constexpr uint32_t kTime = 1083;
inline constexpr uint32_t kTimestamp = 1114;
inline constexpr uint32_t kTimestampTz = 1184;
inline constexpr uint32_t kTimeTz = 1266;
inline constexpr uint32_t kJsonb = 3802;
// Arrays.
inline constexpr uint32_t kBoolArray = 1000;
inline constexpr uint32_t kByteaArray = 1001;
inline constexpr uint32_t kCharArray = 1002;
inline constexpr uint32_t kNameArray = 1003;
inline constexpr uint32_t kInt2Array = 1005;
inline constexpr uint32_t kInt4Array = 1007;
inline constexpr uint32_t kTextArray = 1009;
inline constexpr uint32_t kBpcharArray = 1014;
inline constexpr uint32_t kVarcharArray = 1015;
inline constexpr uint32_t kInt8Array = 1016;
inline constexpr uint32_t kFloat4Array = 1021;
inline constexpr uint32_t kFloat8Array = 1022;
inline constexpr uint32_t kTimestampArray = 1115;
inline constexpr uint32_t kDateArray = 1182;
inline constexpr uint32_t kTimeArray = 1183;
inline constexpr uint32_t kTimestampTzArray = 1185;
inline constexpr uint32_t kNumericArray = 1231;
inline constexpr uint32_t kTimeTzArray = 1270;
inline constexpr uint32_t kJsonArray = 199;
inline constexpr uint32_t kUuidArray = 2951;
inline constexpr uint32_t kJsonbArray = 3807;
}  // namespace pgoid

enum class ValueKind {
  kText,  // text kinds and every type without a conversion of its own
  kBool,
  kInt,
  kFloat,
  kDate,
  kTimestamp,
  kTimestampTz,
  kTime,
  kTimeTz,
  kBytea,
  kJson,
  // An array of elements of one of the kinds above, each converted as a
  // single value of that kind (ElementKind).
  kTextArray,
  kBoolArray,
  kIntArray,
  kFloatArray,
  kDateArray,
  kTimestampArray,
  kTimestampTzArray,
  kTimeArray,
  kTimeTzArray,
  kByteaArray,
  kJsonArray,
};

ValueKind KindForOid(uint32_t oid);

// The kind of an array kind's elements; nullopt for a kind that is no
// array.
std::optional<ValueKind> ElementKind(ValueKind kind);

enum class ConvertStatus {
  kOk,
  kMalformed,   // the text is not a valid form of the type
  kOutOfRange,  // a point in time that RFC 3339 cannot express
};

// The value of an integer column's text into *v.
ConvertStatus ParseIntText(std::string_view text, int64_t* v);
// The value of a float column's text into *v: "NaN", "Infinity" and
// "-Infinity" included.
ConvertStatus ParseFloatText(std::string_view text, double* v);

// Converts the text form of one non-NULL value into `out`, allocating
// strings with out's own storage. `out` is left unchanged unless the result
// is kOk.
ConvertStatus ConvertValue(ValueKind kind, std::string_view text, bj::value& out);

// Longest RFC 3339 text ConvertTemporal writes:
// "0000-01-01T00:00:00.000000+15:59" plus room.
inline constexpr std::size_t kMaxRfc3339Len = 40;

// The RFC 3339 form of a date/time kind's text into buf (at least
// kMaxRfc3339Len bytes); sets *len.
ConvertStatus ConvertTemporal(ValueKind kind, std::string_view text, char* buf, std::size_t* len);

// The lower-case hex form ("\x" and two digits a byte) of bytea text in
// either output form: `text` itself when it is already that (the server's
// default), else the form built in `scratch`; *hex points at it.
ConvertStatus ByteaHexForm(std::string_view text, std::string& scratch, std::string_view* hex);

}  // namespace kestrum::connector
