/*
 * Checks how TextParams turns JSON arguments into an array of C strings, one per statement
 * parameter. Each test calls Encode first and then reads count() and values(), where a null
 * pointer marks a JSON null. Those pointers may lead into the arguments themselves, so arguments
 * holding strings must outlive the reads. A list that cannot be sent makes Encode return an error
 * instead.
 */
#include "connector/params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrum::connector {
namespace {

TEST(TextParams, EncodesEachScalarKind) {
  Args args{bj::value("héllo"),
            bj::value(INT64_MIN),
            bj::value(UINT64_MAX),
            bj::value(0.1),
            bj::value(3.0),
            bj::value(1e21),
            bj::value(std::nan("")),
            bj::value(-std::numeric_limits<double>::infinity()),
            bj::value(true),
            bj::value(false),
            bj::value(nullptr),
            bj::value("")};
  // The arguments sit in a named variable because the last check compares a stored pointer with
  // the string inside args[0].
  TextParams p;
  ASSERT_TRUE(p.Encode(args));
  ASSERT_EQ(p.count(), 12);
  const char* const want[] = {"héllo", "-9223372036854775808", "18446744073709551615", "0.1",
                              "3", "1e+21", "NaN", "-Infinity", "true", "false", nullptr, ""};
  for (int i = 0; i < p.count(); ++i) {
    // A null pointer and an empty string are different parameters: the eleventh argument must give
    // nullptr, the twelfth a pointer to "".
    if (want[i] == nullptr) {
      EXPECT_EQ(p.values()[i], nullptr) << i;
    } else {
      ASSERT_NE(p.values()[i], nullptr) << i;
      EXPECT_STREQ(p.values()[i], want[i]) << i;
    }
  }
  // Strings are not copied.
  EXPECT_EQ(p.values()[0], args[0].get_string().c_str());
}

TEST(TextParams, ReusedForAnotherStatement) {
  TextParams p;
  ASSERT_TRUE(p.Encode(Args{bj::value(1), bj::value(2), bj::value(3)}));
  // The second call must drop the first three parameters, count included. Both lists are
  // temporaries, gone before the reads, which works here because the text of a number is not
  // borrowed from its argument.
  ASSERT_TRUE(p.Encode(Args{bj::value(44)}));
  ASSERT_EQ(p.count(), 1);
  EXPECT_STREQ(p.values()[0], "44");
}

// A JSON array is one PostgreSQL array in text form: every element but
// null double-quoted, '"' and '\' escaped, so no element text can end the
// element, the array or turn into NULL.
TEST(TextParams, EncodesArraysAsArrayLiterals) {
  struct Case {
    const char* name;
    bj::array list;
    const char* want;
  };
  // Raw strings keep the backslashes readable. The element R"(\")" is two characters, a backslash
  // and a quote; each gains a backslash, so four characters stand between the element's outer
  // quotes.
  const Case cases[] = {
      {"empty", bj::array{}, "{}"},
      {"integers", bj::array{1, -2, INT64_MIN, UINT64_MAX},
       R"({"1","-2","-9223372036854775808","18446744073709551615"})"},
      {"doubles", bj::array{0.1, 3.0, 1e21, std::nan(""), std::numeric_limits<double>::infinity()},
       R"({"0.1","3","1e+21","NaN","Infinity"})"},
      {"booleans", bj::array{true, false}, R"({"true","false"})"},
      {"null elements", bj::array{nullptr, 1, nullptr}, R"({NULL,"1",NULL})"},
      {"only null", bj::array{nullptr}, "{NULL}"},
      {"strings that look like NULL stay text", bj::array{"NULL", "null", ""},
       R"({"NULL","null",""})"},
      {"quotes and backslashes", bj::array{R"(a"b)", R"(c\d)", R"(\")", R"(\\)"},
       R"({"a\"b","c\\d","\\\"","\\\\"})"},
      {"commas, braces and blanks", bj::array{"a,b", "{c}", " d ", "}", "{", "\t\n"},
       "{\"a,b\",\"{c}\",\" d \",\"}\",\"{\",\"\t\n\"}"},
      {"unicode", bj::array{"héllo", "日本", "\xF0\x9F\x98\x80"},
       "{\"héllo\",\"日本\",\"\xF0\x9F\x98\x80\"}"},
      {"mixed kinds", bj::array{"x", 2, true, nullptr, 2.5}, R"({"x","2","true",NULL,"2.5"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list sits between two scalars, so an array literal that spilled into a neighbour or
    // shifted the positions would show up in $1 or $3.
    const Args args{bj::value("before"), bj::value(c.list), bj::value(7)};
    TextParams p;
    ASSERT_TRUE(p.Encode(args));
    ASSERT_EQ(p.count(), 3);
    EXPECT_STREQ(p.values()[0], "before");
    ASSERT_NE(p.values()[1], nullptr);
    EXPECT_STREQ(p.values()[1], c.want);
    EXPECT_STREQ(p.values()[2], "7");
  }
}

TEST(TextParams, RefusesValuesWithoutATextForm) {
  struct Case { Args args; const char* want; };
  // Positions in the messages count from 1, so a bad second argument is "$2". The strings with a
  // NUL are built with an explicit length of 3, since a constructor taking only the literal would
  // stop after "a".
  const Case cases[] = {
      {Args{bj::value(1), bj::array{1, bj::array{2}}},
       "argument $2: a JSON array holding an array cannot be sent as a statement parameter"},
      {Args{bj::array{bj::object{{"a", 1}}}},
       "argument $1: a JSON array holding an object cannot be sent as a statement parameter"},
      {Args{bj::value(1), bj::array{"ok", bj::string(std::string("a\0b", 3))}},
       "argument $2: a JSON array holding a string with a NUL byte cannot be sent as a statement "
       "parameter"},
      {Args{bj::object{{"a", 1}}},
       "argument $1: a JSON object cannot be sent as a statement parameter"},
      {Args{bj::value("ok"), bj::value("ok"), bj::string(std::string("a\0b", 3))},
       "argument $3: a string holding a NUL byte cannot be sent as a statement parameter"},
  };
  for (const auto& c : cases) {
    TextParams p;
    Status st = p.Encode(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(st.error().kind(), ErrorKind::kInvalidArgument);
  }
}

}  // namespace
}  // namespace kestrum::connector
