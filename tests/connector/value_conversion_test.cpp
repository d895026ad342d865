#include "connector/value_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/json.h"

namespace kestrum::connector {
namespace {

TEST(KindForOid, MapsBuiltInTypes) {
  struct Case { uint32_t oid; ValueKind want; };
  const Case cases[] = {
      {pgoid::kBool, ValueKind::kBool},           {pgoid::kInt2, ValueKind::kInt},
      {pgoid::kInt4, ValueKind::kInt},            {pgoid::kInt8, ValueKind::kInt},
      {pgoid::kFloat4, ValueKind::kFloat},        {pgoid::kFloat8, ValueKind::kFloat},
      {pgoid::kText, ValueKind::kText},           {pgoid::kVarchar, ValueKind::kText},
      {pgoid::kBpchar, ValueKind::kText},         {pgoid::kName, ValueKind::kText},
      {pgoid::kChar, ValueKind::kText},           {pgoid::kDate, ValueKind::kDate},
      {pgoid::kTimestamp, ValueKind::kTimestamp}, {pgoid::kTimestampTz, ValueKind::kTimestampTz},
      {pgoid::kTime, ValueKind::kTime},           {pgoid::kTimeTz, ValueKind::kTimeTz},
      {pgoid::kBytea, ValueKind::kBytea},
      {1700, ValueKind::kText},  // numeric
      {pgoid::kJson, ValueKind::kJson},           {pgoid::kJsonb, ValueKind::kJson},
      {2950, ValueKind::kText},  // uuid
      {1186, ValueKind::kText},  // interval
      {pgoid::kInt4Array, ValueKind::kIntArray},
      {pgoid::kTextArray, ValueKind::kTextArray},
      {pgoid::kUuidArray, ValueKind::kTextArray},
      {pgoid::kTimestampArray, ValueKind::kTimestampArray},
      {pgoid::kByteaArray, ValueKind::kByteaArray},
      {pgoid::kJsonArray, ValueKind::kJsonArray},    {pgoid::kJsonbArray, ValueKind::kJsonArray},
      {1187, ValueKind::kText},  // interval[]
  };
  for (const auto& c : cases) EXPECT_EQ(KindForOid(c.oid), c.want) << c.oid;
}

// Arrays in the server's text form: quoting, escapes, NULL against the
// text "NULL", empty and nested arrays, explicit bounds.
TEST(ConvertValue, Arrays) {
  struct Case { ValueKind kind; const char* in; const char* want; };
  const Case cases[] = {
      {ValueKind::kIntArray, "{1,-2,NULL}", "[1,-2,null]"},
      {ValueKind::kIntArray, "{}", "[]"},
      {ValueKind::kIntArray, "{{1,2},{3,4}}", "[[1,2],[3,4]]"},
      {ValueKind::kIntArray, "[0:1]={5,6}", "[5,6]"},
      {ValueKind::kTextArray, R"({a,"NULL",NULL,"","b,\"c\"","x\\y","{}"})",
       R"(["a","NULL",null,"","b,\"c\"","x\\y","{}"])"},
      {ValueKind::kFloatArray, "{1.5,-0.25}", "[1.5,-0.25]"},
      {ValueKind::kBoolArray, "{t,f}", "[true,false]"},
      {ValueKind::kTimestampArray, R"({"2024-01-02 03:04:05.5"})", R"(["2024-01-02T03:04:05.5Z"])"},
      {ValueKind::kByteaArray, R"({"\\x00ff","\\x"})", R"(["\\x00ff","\\x"])"},
      // Elements of json arrays are values; a quoted "null" is the JSON
      // null, a bare NULL the SQL NULL, both null.
      {ValueKind::kJsonArray, R"({"{\"a\": [1, \"x\"]}",3,"\"s\"","null",NULL})", R"([{"a":[1,"x"]},3,"s",null,null])"},
  };
  for (const auto& c : cases) {
    bj::value out;
    ASSERT_EQ(ConvertValue(c.kind, c.in, out), ConvertStatus::kOk) << c.in;
    EXPECT_EQ(json::Serialize(out).value(), c.want) << c.in;
  }
  const Case bad[] = {
      {ValueKind::kIntArray, "{1,x}", ""},    {ValueKind::kIntArray, "{1,2", ""},
      {ValueKind::kIntArray, "{1,,2}", ""},   {ValueKind::kIntArray, "1,2", ""},
      {ValueKind::kTextArray, R"({"a)", ""}, {ValueKind::kIntArray, "{1}}", ""},
      {ValueKind::kIntArray, "{{{{{{{1}}}}}}}", ""},
  };
  for (const auto& c : bad) {
    bj::value out = "before";
    EXPECT_EQ(ConvertValue(c.kind, c.in, out), ConvertStatus::kMalformed) << c.in;
    EXPECT_EQ(out, "before") << c.in;
  }
}

// json and jsonb text read as the JSON value it holds, in the value's
// storage; text that is no JSON value is malformed and leaves `out` alone.
TEST(ConvertValue, JsonValues) {
  struct Case { const char* in; const char* want; };
  const Case cases[] = {
      {R"({"b": [1, 2.5, "x"], "a": null})", R"({"a":null,"b":[1,2.5,"x"]})"},
      {"[]", "[]"},  {R"("s")", R"("s")"}, {"-3", "-3"}, {"true", "true"}, {"null", "null"},
  };
  for (const auto& c : cases) {
    bj::value out;
    ASSERT_EQ(ConvertValue(ValueKind::kJson, c.in, out), ConvertStatus::kOk) << c.in;
    EXPECT_EQ(json::Serialize(out).value(), c.want) << c.in;
  }
  for (const char* in : {"", "{", "[1,]", "1 2"}) {
    bj::value out = "before";
    EXPECT_EQ(ConvertValue(ValueKind::kJson, in, out), ConvertStatus::kMalformed) << in;
    EXPECT_EQ(out, "before") << in;
  }
}

std::string temporal(ValueKind k, std::string_view text, ConvertStatus* st) {
  char buf[kMaxRfc3339Len];
  std::size_t n = 0;
  *st = ConvertTemporal(k, text, buf, &n);
  return *st == ConvertStatus::kOk ? std::string(buf, n) : std::string();
}

TEST(ConvertTemporal, Rfc3339Forms) {
  struct Case { ValueKind kind; const char* in; const char* want; };
  const Case cases[] = {
      {ValueKind::kDate, "2024-01-02", "2024-01-02T00:00:00Z"},
      {ValueKind::kDate, "0001-01-01 BC", "0000-01-01T00:00:00Z"},  // 1 BC is year 0
      {ValueKind::kDate, "9999-12-31", "9999-12-31T00:00:00Z"},
      {ValueKind::kTimestamp, "2024-01-02 03:04:05", "2024-01-02T03:04:05Z"},
      {ValueKind::kTimestamp, "2024-01-02 03:04:05.5", "2024-01-02T03:04:05.5Z"},
      {ValueKind::kTimestamp, "2024-01-02 03:04:05.123450", "2024-01-02T03:04:05.12345Z"},
      {ValueKind::kTimestamp, "2024-01-02 03:04:05.000000", "2024-01-02T03:04:05Z"},
      {ValueKind::kTimestamp, "2024-02-29 23:59:59.999999", "2024-02-29T23:59:59.999999Z"},
      {ValueKind::kTimestampTz, "2024-01-02 03:04:05+00", "2024-01-02T03:04:05Z"},
      {ValueKind::kTimestampTz, "2024-01-02 03:04:05.25+05:30", "2024-01-02T03:04:05.25+05:30"},
      {ValueKind::kTimestampTz, "2024-01-02 03:04:05-03", "2024-01-02T03:04:05-03:00"},
      {ValueKind::kTimestampTz, "2024-01-02 03:04:05-09:30", "2024-01-02T03:04:05-09:30"},
      // Local mean time offsets have seconds: same instant at offset zero.
      {ValueKind::kTimestampTz, "1850-01-01 00:00:00+00:53:28", "1849-12-31T23:06:32Z"},
      {ValueKind::kTimestampTz, "1850-01-01 00:00:00-04:56:02", "1850-01-01T04:56:02Z"},
      {ValueKind::kTime, "10:20:30", "0000-01-01T10:20:30Z"},
      {ValueKind::kTime, "10:20:30.000250", "0000-01-01T10:20:30.00025Z"},
      {ValueKind::kTime, "24:00:00", "0000-01-02T00:00:00Z"},
      {ValueKind::kTimeTz, "10:20:30+02", "0000-01-01T10:20:30+02:00"},
      {ValueKind::kTimeTz, "10:20:30.5-05:30", "0000-01-01T10:20:30.5-05:30"},
      {ValueKind::kTimeTz, "10:20:30+00", "0000-01-01T10:20:30Z"},
      {ValueKind::kTimeTz, "00:30:00+00:00:30", "0000-01-01T00:29:30Z"},
  };
  for (const auto& c : cases) {
    ConvertStatus st;
    EXPECT_EQ(temporal(c.kind, c.in, &st), c.want) << c.in;
    EXPECT_EQ(st, ConvertStatus::kOk) << c.in;
  }
}

TEST(ConvertTemporal, OutOfRangeAndMalformed) {
  struct Case { ValueKind kind; const char* in; ConvertStatus want; };
  const Case cases[] = {
      {ValueKind::kDate, "infinity", ConvertStatus::kOutOfRange},
      {ValueKind::kTimestamp, "-infinity", ConvertStatus::kOutOfRange},
      {ValueKind::kTimestampTz, "infinity", ConvertStatus::kOutOfRange},
      {ValueKind::kDate, "0002-01-01 BC", ConvertStatus::kOutOfRange},
      {ValueKind::kDate, "10000-01-01", ConvertStatus::kOutOfRange},
      {ValueKind::kTimestamp, "294276-12-31 23:59:59.999999", ConvertStatus::kOutOfRange},
      // An offset with seconds moves the value before year 0.
      {ValueKind::kTimeTz, "00:00:10+00:00:30", ConvertStatus::kOutOfRange},
      {ValueKind::kDate, "2024-1-02", ConvertStatus::kMalformed},
      {ValueKind::kDate, "2024-13-02", ConvertStatus::kMalformed},
      {ValueKind::kDate, "01/02/2024", ConvertStatus::kMalformed},
      {ValueKind::kTimestamp, "2024-01-02T03:04:05", ConvertStatus::kMalformed},
      {ValueKind::kTimestamp, "2024-01-02 03:04:05.", ConvertStatus::kMalformed},
      {ValueKind::kTimestamp, "2024-01-02 03:04:05+00", ConvertStatus::kMalformed},
      {ValueKind::kTimestampTz, "2024-01-02 03:04:05", ConvertStatus::kMalformed},
      {ValueKind::kTimeTz, "10:20:30", ConvertStatus::kMalformed},
      {ValueKind::kTime, "10:20", ConvertStatus::kMalformed},
      {ValueKind::kTime, "25:00:00", ConvertStatus::kMalformed},
      {ValueKind::kTime, "", ConvertStatus::kMalformed},
  };
  for (const auto& c : cases) {
    ConvertStatus st;
    temporal(c.kind, c.in, &st);
    EXPECT_EQ(st, c.want) << c.in;
  }
}

TEST(ConvertValue, ScalarKinds) {
  struct Case { ValueKind kind; const char* in; bj::value want; };
  const Case cases[] = {
      {ValueKind::kBool, "t", true},
      {ValueKind::kBool, "f", false},
      {ValueKind::kInt, "42", 42},
      {ValueKind::kInt, "-9223372036854775808", INT64_MIN},
      {ValueKind::kInt, "9223372036854775807", INT64_MAX},
      {ValueKind::kFloat, "1.5", 1.5},
      {ValueKind::kFloat, "-0.1", -0.1},
      {ValueKind::kFloat, "1e+100", 1e100},
      {ValueKind::kFloat, "Infinity", std::numeric_limits<double>::infinity()},
      {ValueKind::kFloat, "-Infinity", -std::numeric_limits<double>::infinity()},
      {ValueKind::kText, "12.50", "12.50"},
      {ValueKind::kText, "", ""},
      {ValueKind::kText, "{\"a\": 1}", "{\"a\": 1}"},
      {ValueKind::kTimestamp, "2024-01-02 03:04:05", "2024-01-02T03:04:05Z"},
      // bytea in hex form, whichever form the server wrote.
      {ValueKind::kBytea, "\\x616263", "\\x616263"},
      {ValueKind::kBytea, "\\x", "\\x"},
      {ValueKind::kBytea, "\\x00FF", "\\x00ff"},
      {ValueKind::kBytea, "ab\\\\c\\001\\377", "\\x61625c6301ff"},
      {ValueKind::kBytea, "", "\\x"},
  };
  for (const auto& c : cases) {
    bj::value out;
    ASSERT_EQ(ConvertValue(c.kind, c.in, out), ConvertStatus::kOk) << c.in;
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_EQ(out.kind(), c.want.kind()) << c.in;
  }
  bj::value nan;
  ASSERT_EQ(ConvertValue(ValueKind::kFloat, "NaN", nan), ConvertStatus::kOk);
  EXPECT_TRUE(nan.is_double() && std::isnan(nan.get_double()));
}

TEST(ConvertValue, MalformedTextLeavesValueUnchanged) {
  struct Case { ValueKind kind; const char* in; };
  const Case cases[] = {
      {ValueKind::kBool, "true"},     {ValueKind::kBool, ""},
      {ValueKind::kInt, "1.5"},       {ValueKind::kInt, "9223372036854775808"},
      {ValueKind::kInt, " 1"},        {ValueKind::kFloat, "abc"},
      {ValueKind::kFloat, "1e999"},   {ValueKind::kBytea, "\\x6"},
      {ValueKind::kBytea, "\\xzz"},   {ValueKind::kBytea, "a\\01"},
      {ValueKind::kBytea, "a\\9aa"},   {ValueKind::kBytea, "\\400"},
      {ValueKind::kBytea, "\\x0g"},
  };
  for (const auto& c : cases) {
    bj::value out = "before";
    EXPECT_EQ(ConvertValue(c.kind, c.in, out), ConvertStatus::kMalformed) << c.in;
    EXPECT_EQ(out, "before") << c.in;
  }
}

TEST(ConvertValue, UsesTheValuesStorage) {
  bj::monotonic_resource mr;
  bj::storage_ptr sp(&mr);
  bj::value out(sp);
  ASSERT_EQ(ConvertValue(ValueKind::kText, "a fairly long text that is not inline", out),
            ConvertStatus::kOk);
  EXPECT_EQ(out.storage().get(), sp.get());
  ASSERT_EQ(ConvertValue(ValueKind::kBytea, "\\x616263", out), ConvertStatus::kOk);
  EXPECT_EQ(out.storage().get(), sp.get());
}

}  // namespace
}  // namespace kestrum::connector
