// Every parse failure comes back as one message holding the whole chain of
// context prefixes; these cases pin the exact text.
#include <gtest/gtest.h>

#include <string>

#include "schema/parser.h"

namespace kestrum::schema {
namespace {

// One source text that must not parse, with the full message expected for it. The name labels the
// case in test results.
struct ErrorCase {
  const char* name;
  // A std::string rather than a pointer, because some cases build their text at run time, such as
  // the number with 400 zeros. A pointer into such a temporary would dangle.
  std::string input;
  // Compared in full, so each prefix, token number and position is part of the expectation.
  // Rewording a message or renumbering the token types in the parser means updating these cases.
  std::string error;
};

class ParseErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrorTest, ReportsChain) {
  const ErrorCase& c = GetParam();
  // Parse runs the lexer as well, so its failures arrive here too. They carry only the prefix
  // "lexer error: ", even when the bad character lies inside a model or field.
  auto got = Parse(c.input);
  // Stops the case if the input parsed after all, since there would be no error to read on the
  // next line. The input is printed to show which text was accepted.
  ASSERT_FALSE(got.has_value()) << "parsed: " << c.input;
  EXPECT_EQ(got.error().message(), c.error);
}

// Token types appear as numbers: "expected token type 2, got '{' (6)" means an identifier was
// needed and an opening brace was found. The end of input shows as empty quotes with type 0, and a
// line feed stands unescaped between its quotes. Fields need no line feed between them, so
// leftover text is read as the next field: in "name String foo" the word foo becomes a field name,
// and the complaint is about its type. The integer cases lie one past each end of the signed
// 64-bit range. Digits of other scripts pass the lexer as a number and are rejected by the parser.
const ErrorCase kErrorCases[] = {
    // Top level and lexer.
    {"TypeKeywordStartsNoBlock", "type Foo {", "unexpected token 'type' at line 1, column 1"},
    {"StrayIdentAtTopLevel", "\n\n  foo", "unexpected token 'foo' at line 3, column 3"},
    {"LexerErrorWrapped", "model A {\n  x String @default(\"abc",
     "lexer error: unterminated string at line 2, column 21"},
    {"LexerUnexpectedCharacter", "model A {\n  x String # c\n}",
     "lexer error: unexpected character '#' at line 2, column 12"},

    // Datasource.
    {"DatasourceWithoutName", "datasource {",
     "expected datasource name: expected token type 2, got '{' (6) at line 1, column 12"},
    {"DatasourceKeywordAsName", "datasource model {",
     "expected datasource name: expected token type 2, got 'model' (22) at line 1, column 12"},
    {"DatasourceWithoutBrace", "datasource db\n\n",
     "expected '{' after datasource name: expected token type 6, got '' (0) at line 3, column 1"},
    {"DatasourceBadKey", "datasource db {\n  5 = x\n}",
     "expected property key in datasource: expected token type 2, got '5' (4) at line 2, column 3"},
    {"DatasourceMissingEquals", "datasource db {\n  url \"x\"\n}",
     "expected '=' after property key 'url': expected token type 18, got 'x' (3) at line 2, "
     "column 7"},
    {"DatasourceNumberValue", "datasource db {\n  provider = 5\n}",
     "expected property value at line 2"},
    {"DatasourceListValue", "datasource db {\n  x = [a]\n}", "expected property value at line 2"},
    {"DatasourceNotClosed", "datasource db {\n  provider = \"postgresql\"\n",
     "expected '}' to close datasource block: expected token type 7, got '' (0) at line 3, "
     "column 1"},
    {"EnvWithoutParen", "datasource db {\n  url = env \"X\"\n}",
     "expected token type 8, got 'X' (3) at line 2, column 13"},
    {"EnvWithoutString", "datasource db {\n  url = env(X)\n}",
     "expected string in env(): expected token type 3, got 'X' (2) at line 2, column 13"},
    {"EnvWithoutCloseParen", "datasource db {\n  url = env(\"X\"\n}",
     "expected token type 9, got '\n' (19) at line 2, column 16"},

    // Generator.
    {"GeneratorWithoutName", "generator {",
     "expected generator name: expected token type 2, got '{' (6) at line 1, column 11"},
    {"GeneratorWithoutBrace", "generator g x",
     "expected '{': expected token type 6, got 'x' (2) at line 1, column 13"},
    {"GeneratorBadKey", "generator g {\n  = x\n}",
     "expected property key in generator: expected token type 2, got '=' (18) at line 2, "
     "column 3"},
    {"GeneratorMissingEquals", "generator g {\n  a b\n}",
     "expected '=': expected token type 18, got 'b' (2) at line 2, column 5"},
    {"GeneratorNotClosed", "generator g {\n  a = b",
     "expected '}': expected token type 7, got '' (0) at line 2, column 8"},

    // Model and fields.
    {"ModelWithoutName", "model {",
     "expected model name: expected token type 2, got '{' (6) at line 1, column 7"},
    {"ModelWithoutBrace", "model A\n(",
     "expected '{': expected token type 6, got '(' (8) at line 2, column 1"},
    {"ModelNotClosed", "model User {\n  id Int @id\n",
     "expected '}': expected token type 7, got '' (0) at line 3, column 1"},
    {"FieldNamedType", "model A {\n  type String\n}",
     "error parsing field in model 'A': expected field name: expected token type 2, got 'type' "
     "(24) at line 2, column 3"},
    {"FieldWithoutType", "model A {\n  f\n}",
     "error parsing field in model 'A': expected field type for 'f': expected token type 2, got "
     "'\n' (19) at line 2, column 4"},
    {"FieldTypeKeyword", "model A {\n  f model\n}",
     "error parsing field in model 'A': expected field type for 'f': expected token type 2, got "
     "'model' (22) at line 2, column 5"},
    {"StrayWordAfterField", "model M {\n  name String foo\n}",
     "error parsing field in model 'M': expected field type for 'foo': expected token type 2, "
     "got '\n' (19) at line 2, column 18"},
    {"OptionalBeforeList", "model A {\n  x String?[]\n}",
     "error parsing field in model 'A': expected field name: expected token type 2, got '[' (10) "
     "at line 2, column 12"},
    {"ListNotClosed", "model A {\n  x String[\n}",
     "error parsing field in model 'A': expected ']' for list type: expected token type 11, got "
     "'\n' (19) at line 2, column 12"},
    {"AttributeNameNumber", "model User {\n  id Int @5\n}",
     "error parsing field in model 'User': error parsing attribute for field 'id': expected "
     "attribute name: expected token type 2, got '5' (4) at line 2, column 11"},
    {"SpacedAtAt", "model A {\n  id Int @ @id\n}",
     "error parsing field in model 'A': error parsing attribute for field 'id': expected "
     "attribute name: expected token type 2, got '@' (16) at line 2, column 12"},
    {"DottedAttributeName", "model A {\n  n String @db.VarChar(20)\n}",
     "error parsing field in model 'A': expected field name: expected token type 2, got '.' (13) "
     "at line 2, column 15"},
    {"ModelAttributeWithoutName", "model A {\n  @@(x)\n}",
     "expected model attribute name: expected token type 2, got '(' (8) at line 2, column 5"},
    {"ModelAttributeArgsUnwrapped", "model A {\n  @@index([a,)\n}",
     "unexpected token ')' at line 2, column 14"},

    // Arguments and values.
    {"TrailingComma", "model M {\n  f Int @x(a, )\n}",
     "error parsing field in model 'M': error parsing attribute for field 'f': unexpected token "
     "')' at line 2, column 15"},
    {"LeadingComma", "model M {\n  f Int @x(, a)\n}",
     "error parsing field in model 'M': error parsing attribute for field 'f': unexpected token "
     "',' at line 2, column 12"},
    {"DoubledComma", "model M {\n  f Int @x(a,, b)\n}",
     "error parsing field in model 'M': error parsing attribute for field 'f': unexpected token "
     "',' at line 2, column 14"},
    {"ArgumentsAcrossLines", "model M {\n  f Int @x(a,\n    b)\n}",
     "error parsing field in model 'M': error parsing attribute for field 'f': unexpected token "
     "'\n' at line 2, column 14"},
    {"ArgumentsNotClosed", "model M {\n  f Int @x(a",
     "error parsing field in model 'M': error parsing attribute for field 'f': expected ')': "
     "expected token type 9, got '' (0) at line 2, column 13"},
    {"CallNotClosedAtEnd", "model User {\n  id Int @default(now(",
     "error parsing field in model 'User': error parsing attribute for field 'id': expected "
     "')': expected token type 9, got '' (0) at line 0, column 0"},
    {"ListNotClosedValue", "model M {\n  f Int @x([a, b",
     "error parsing field in model 'M': error parsing attribute for field 'f': expected ']': "
     "expected token type 11, got '' (0) at line 2, column 17"},
    {"ListCutByLineFeed", "model M {\n  f Int @x([a, b\n}",
     "error parsing field in model 'M': error parsing attribute for field 'f': unexpected token "
     "'\n' at line 2, column 17"},
    {"BraceAsValue", "model M {\n  f Int @x({)\n}",
     "error parsing field in model 'M': error parsing attribute for field 'f': unexpected token "
     "'{' at line 2, column 12"},
    {"KeywordAsValue", "model M {\n  f Int @x(model)\n}",
     "error parsing field in model 'M': error parsing attribute for field 'f': unexpected token "
     "'model' at line 2, column 12"},
    {"NamedWithoutValue", "model M {\n  f Int @x(k:)\n}",
     "error parsing field in model 'M': error parsing attribute for field 'f': unexpected token "
     "')' at line 2, column 14"},

    // Enums.
    {"EnumWithoutName", "enum {",
     "expected enum name: expected token type 2, got '{' (6) at line 1, column 6"},
    {"EnumWithoutBrace", "enum E x",
     "expected '{': expected token type 6, got 'x' (2) at line 1, column 8"},
    {"EnumNumberMember", "enum E {\n  5\n}",
     "expected enum value: expected token type 2, got '5' (4) at line 2, column 3"},
    {"EnumSecondAttribute", "enum E {\n  A @map(\"a\") @b\n}",
     "expected enum value: expected token type 2, got '@' (16) at line 2, column 15"},
    {"EnumOtherAttributeArgs", "enum E {\n  A @foo(\"a\")\n}",
     "expected enum value: expected token type 2, got '(' (8) at line 2, column 9"},
    {"EnumMapWithoutString", "enum E {\n  A @map(5)\n}",
     "expected enum value: expected token type 2, got '5' (4) at line 2, column 10"},
    {"EnumNotClosed", "enum E {\n  A",
     "expected '}': expected token type 7, got '' (0) at line 2, column 4"},

    // Numbers that cannot be held as written.
    {"IntegerAboveRange", "model M {\n  f Int @default(9223372036854775808)\n}",
     "error parsing field in model 'M': error parsing attribute for field 'f': number out of "
     "range '9223372036854775808' at line 2, column 18"},
    {"IntegerBelowRange", "model M {\n  f Int @default(-9223372036854775809)\n}",
     "error parsing field in model 'M': error parsing attribute for field 'f': number out of "
     "range '-9223372036854775809' at line 2, column 18"},
    {"FloatAboveRange",
     "model M {\n  f Float @x(1" + std::string(400, '0') + ".5)\n}",
     "error parsing field in model 'M': error parsing attribute for field 'f': number out of "
     "range '1" + std::string(400, '0') + ".5' at line 2, column 14"},
    {"NonAsciiDigits", "model M {\n  f Int @default(\u0664\u0662)\n}",
     "error parsing field in model 'M': error parsing attribute for field 'f': invalid number "
     "'\u0664\u0662' at line 2, column 18"},
};

// Each case runs as a test of its own, for example
// Cases/ParseErrorTest.ReportsChain/EnumNotClosed, so one wrong message does not hide the others.
// GoogleTest requires these names to be unique and limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ParseErrorTest, testing::ValuesIn(kErrorCases),
                         [](const testing::TestParamInfo<ErrorCase>& i) { return i.param.name; });

// Writes all the openers first and then all the closers, with nothing in between: nested("[", "]",
// 2) gives "[[]]". An opener may hold several characters and open more than one level, as "a(["
// does, so depth counts repetitions and not always levels.
std::string nested(const std::string& open, const std::string& close, std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(ParseDepthTest, ListsUpToTheBoundParse) {
  auto got = Parse("model M {\n  f Int @x(" + nested("[", "]", kMaxValueDepth - 1) + "[1])\n}");
  ASSERT_TRUE(got.has_value()) << got.error().message();
}

TEST(ParseDepthTest, ListsBeyondTheBoundFail) {
  // The "[" of level k stands at column 11 + k.
  auto got = Parse("model M {\n  f Int @x(" + nested("[", "]", kMaxValueDepth + 1) + ")\n}");
  // The input has one list more than kMaxValueDepth allows, and its brackets all match, so depth
  // is the only thing wrong with it. The text before the first bracket takes 11 columns, which
  // puts level 513 at column 11 + 513 = 524, the position in the message.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "error parsing field in model 'M': error parsing attribute for field 'f': value "
            "nested too deeply (more than 512 levels) at line 2, column 524");
}

TEST(ParseDepthTest, CallsCountAsLevels) {
  // 512 calls inside one another reach the bound exactly and still parse. The innermost one has no
  // arguments and so adds no further level.
  auto ok = Parse("model M {\n  f Int @x(" + nested("a(", ")", kMaxValueDepth) + ")\n}");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // Each repetition opens a call and a list, so 512 of them make 1024 levels. There are only 512
  // of each kind, which would pass if calls and lists were counted apart. The failure shows that
  // both use up the same allowance.
  auto deep = Parse("model M {\n  f Int @x(" + nested("a([", "])", kMaxValueDepth) + ")\n}");
  ASSERT_FALSE(deep.has_value());
  // Unit i (from 0) of "a([" opens levels 2i+1 (the call, reported at its
  // name, column 12 + 3i) and 2i+2; level 513 is the call of unit 256.
  EXPECT_EQ(deep.error().message(),
            "error parsing field in model 'M': error parsing attribute for field 'f': value "
            "nested too deeply (more than 512 levels) at line 2, column 780");
}

TEST(ParseDepthTest, HostileDepthFailsWithoutExhaustingTheStack) {
  // A million open brackets with no closers. The parser has to give up at level 513 instead of
  // recursing once for each bracket, which could overflow the stack. Any change to how values are
  // parsed has to keep the depth check ahead of the descent into the next level.
  auto got = Parse("model M {\n  f Int @x(" + std::string(1'000'000, '[') + "\n}");
  ASSERT_FALSE(got.has_value());
  // The position is the same as for the list of 513 levels above, because the error is raised on
  // the way in. The parser never gets as far as noticing that the brackets are not closed.
  EXPECT_EQ(got.error().message(),
            "error parsing field in model 'M': error parsing attribute for field 'f': value "
            "nested too deeply (more than 512 levels) at line 2, column 524");
}

}  // namespace
}  // namespace kestrum::schema
