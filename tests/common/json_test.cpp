/*
 * Compares the JSON writer's output and the parser's results with exact expected values, down to
 * single bytes and error messages. The writing tests begin with AppendQuoted and AppendDouble,
 * which append to a caller's string, and move on to Serialize for whole values and JsonWriter for
 * output built call by call. The parsing tests cover number kinds, error offsets, the nesting
 * limit and key lookup through GetField. Each test builds its own strings and values, so their
 * order does not matter.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrum::json {
namespace {

// A failed Serialize is recorded without ending the test, and the empty string returned then keeps
// the caller from reading a result that holds no value.
std::string write(const bj::value& v) {
  auto r = Serialize(v);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::string();
}

TEST(JsonWriter, EscapesAndReplacements) {
  struct Case { std::string in; std::string want; };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate half
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// The block-at-a-time scan must find a byte to escape wherever it stands
// within or across sixteen- and eight-byte blocks and the bytes after them: every escape case at every offset of
// a longer plain text gives the plain text around the escaped form.
TEST(JsonWriter, EscapesFoundAtEveryOffset) {
  struct Case { std::string in; std::string want; };
  const Case cases[] = {
      {"\"", R"(\")"}, {"\\", R"(\\)"}, {"<", R"(\u003c)"}, {">", R"(\u003e)"},
      {"&", R"(\u0026)"}, {"\n", R"(\n)"}, {std::string(1, '\0'), R"(\u0000)"},
      {"\x1f", R"(\u001f)"}, {"\x7f", "\x7f"}, {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", R"(\ufffd)"}, {"\xe2\x80\xa8", R"(\u2028)"},
  };
  // The plain text must hold no character that gets escaped, since the expected output repeats it
  // verbatim.
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789 ABC~!@#$%^*()_+=-{}[]|:;',.?/";
  for (const auto& c : cases) {
    // Offsets up to 40 cross the sixteen-byte borders at 16 and 32. The 17 bytes that follow are
    // more than one block, and the plain text is long enough to supply them at the last offset
    // too.
    for (std::size_t at = 0; at <= 40; ++at) {
      std::string in = plain.substr(0, at) + c.in + plain.substr(at, 17);
      std::string out;
      AppendQuoted(out, in);
      EXPECT_EQ(out, "\"" + plain.substr(0, at) + c.want + plain.substr(at, 17) + "\"")
          << "case " << c.want << " at " << at;
    }
  }
}

// Long texts are escaped in steps of a few hundred bytes: texts that grow
// the most (every byte six bytes out) and sequences that straddle a step
// come out whole.
TEST(JsonWriter, LongTextsWithEscapes) {
  auto repeat = [](const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
  };
  {
    // The leading x shows that existing content is kept and the quoted text is added after it.
    std::string out = "x";
    AppendQuoted(out, std::string(1500, '<'));
    EXPECT_EQ(out, "x\"" + repeat(R"(\u003c)", 1500) + "\"");
  }
  {
    std::string out;
    AppendQuoted(out, std::string(2000, '\xff'));
    EXPECT_EQ(out, "\"" + repeat(R"(\ufffd)", 2000) + "\"");
  }
  const std::string emoji = "\xf0\x9f\x98\x80", lineSep = "\xe2\x80\xa8";
  // The & and at - 1 letters put the sequence at byte offset at, so the loop slides it one byte at
  // a time from 500 to 530. The cut-off sequence \xe2\x80 is followed by b and must become two
  // replacements.
  for (std::size_t at = 500; at <= 530; ++at) {
    for (const auto& [seq, want] : {std::pair{emoji, emoji}, std::pair{lineSep, std::string(R"(\u2028)")},
                                    std::pair{std::string("\xe2\x80"), std::string(R"(\ufffd\ufffd)")}}) {
      // An escape first, so that everything after it takes the stepped path.
      const std::string in = "&" + std::string(at - 1, 'a') + seq + std::string(700, 'b') + ">";
      std::string out;
      AppendQuoted(out, in);
      EXPECT_EQ(out, "\"\\u0026" + std::string(at - 1, 'a') + want + std::string(700, 'b') + "\\u003e\"")
          << "at " << at;
    }
  }
}

TEST(JsonWriter, Doubles) {
  struct Case { double in; const char* want; };
  // Plain notation reaches up to 1e20 and down to 1e-6; 1e21 and 1e-7 switch to an exponent.
  // Digits are as many as needed to read the same double back, hence 0.30000000000000004 for 0.1 +
  // 0.2.
  const Case cases[] = {
      {0.0, "0"}, {1.0, "1"}, {2.5, "2.5"}, {-0.1, "-0.1"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"}, {1e-6, "0.000001"}, {1e-7, "1e-7"}, {1.5e-10, "1.5e-10"},
      {123456789.125, "123456789.125"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.in));
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  // JSON has no form for NaN or infinity, so the call reports false.
  EXPECT_FALSE(AppendDouble(out, std::nan("")));
  EXPECT_FALSE(AppendDouble(out, std::numeric_limits<double>::infinity()));
}

TEST(JsonWriter, SortsObjectKeysByBytes) {
  bj::object o;
  o["b"] = 1;
  o["a"] = bj::array{1, "x", nullptr, true};
  o["B"] = bj::object{{"z", 1}, {"y", 2}};
  o["\xc3\xa9"] = 2;
  // Byte order puts B (0x42) before a (0x61) and the two-byte key, starting with 0xC3, last.
  // Nested objects are sorted as well, while array elements keep their order.
  EXPECT_EQ(write(o), "{\"B\":{\"y\":2,\"z\":1},\"a\":[1,\"x\",null,true],\"b\":1,\"\xc3\xa9\":2}");
}

// The error names the first value that cannot be written and the key it
// stands under, if any.
TEST(JsonWriter, MarshalErrorNamesTheValue) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case { bj::value v; const char* message; };
  // In the second case the value under d is bad too, but the earlier one is reported, with the
  // quote in its key escaped. In the third the value is an array element, and the message names no
  // column although the array stands under a.
  const Case cases[] = {
      {bj::array{1.0, std::nan("")}, "marshal error: NaN cannot be written as JSON"},
      {bj::object{{"a", 1}, {"b\"c", inf}, {"d", -inf}},
       R"(marshal error: column "b\"c": Infinity cannot be written as JSON)"},
      {bj::array{bj::object{{"a", bj::array{-inf}}}},
       "marshal error: -Infinity cannot be written as JSON"},
  };
  for (const Case& c : cases) {
    auto r = Serialize(c.v);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::kMarshal);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(JsonWriter, IndentedForm) {
  std::string out;
  // The second argument turns on indentation of two spaces a level. The writer places commas and
  // line breaks itself, and empty containers stay on one line as {} and [].
  JsonWriter w(out, true);
  w.BeginObject();
  w.Field("a", int64_t{1});
  w.Key("b");
  w.BeginArray();
  w.Int(1);
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Key("c");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(out, "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    {}\n  ],\n  \"c\": []\n}");
}

TEST(JsonParse, KeepsIntegersExact) {
  // The first number is 2^53 + 1, which a double would round to 9007199254740992. A fraction or an
  // exponent makes a number a double even when its value is whole, as in 1.0 and 1e2.
  auto v = Parse("[9007199254740993, 1.0, 1e2, -5]");
  ASSERT_TRUE(v.has_value());
  const auto& a = v->as_array();
  EXPECT_TRUE(a[0].is_int64());
  EXPECT_EQ(a[0].as_int64(), 9007199254740993LL);
  EXPECT_TRUE(a[1].is_double());
  EXPECT_TRUE(a[2].is_double());
  EXPECT_EQ(a[3].as_int64(), -5);
}

TEST(JsonParse, Errors) {
  // One bracket too many: with offsets counted from zero, the 513th opening bracket stands at
  // offset 512, which the error reports.
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"{} {}", "extra data after JSON value at offset 3"},
      {"{\"a\":}", "syntax error at offset 5"},
      {deep, "nesting too deep (more than 512 levels) at offset 512"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text.substr(0, 20);
    EXPECT_EQ(r.error().message(), c.error) << c.text.substr(0, 20);
  }
  // Exactly kMaxDepth levels must still parse, so the limit itself is allowed.
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(ok).has_value());
}

TEST(JsonParse, GetFieldExactThenCaseInsensitiveLastWins) {
  auto v = Parse(R"({"method":"a","METHOD":"b","other":1})");
  ASSERT_TRUE(v.has_value());
  const auto* f = GetField(v->as_object(), "method");
  ASSERT_NE(f, nullptr);
  // The later METHOD wins even though the first key matches the name exactly.
  EXPECT_EQ(f->as_string(), "b");
  EXPECT_EQ(GetField(v->as_object(), "missing"), nullptr);
  auto dup = Parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(GetField(dup->as_object(), "a")->as_int64(), 2);
}

}  // namespace
}  // namespace kestrum::json
