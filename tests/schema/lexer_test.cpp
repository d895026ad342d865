/*
 * Checks how the lexer splits schema source into tokens, with the type, text and position of each.
 * A table of inputs drives one parameterized test, which compares either the rendered token list
 * or the exact error message. The single tests after it cover invalid bytes inside a string, a NUL
 * byte and a complete model block. The token types are compared as numbers, so reordering or
 * inserting values in their enum changes the expected strings here.
 */
#include "schema/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrum::schema {
namespace {

// Tokens as "type:value@line:col", separated by spaces; line feeds in
// values are shown as \n.
std::string render(const std::vector<Token>& tokens) {
  // The end token has type 0 and no text, so it renders as "0:@line:col". Even an empty input
  // therefore gives a non-empty string.
  std::string out;
  for (const Token& t : tokens) {
    if (!out.empty()) out += ' ';
    out += std::to_string(static_cast<int>(t.type)) + ':';
    // Only line feeds are replaced. Tabs and other characters go through as they are, so the
    // expected strings must contain them literally.
    for (char c : t.value) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    out += '@' + std::to_string(t.line) + ':' + std::to_string(t.column);
  }
  return out;
}

// An empty error means that the input must lex and tokens is compared; otherwise only the error
// is. A case should fill in just one of the two.
struct LexCase {
  const char* name;
  std::string input;
  std::string tokens;  // rendered tokens, or empty when `error` is set
  std::string error;
};

class LexerTest : public testing::TestWithParam<LexCase> {};

TEST_P(LexerTest, Tokenizes) {
  const LexCase& c = GetParam();
  Lexer lexer(c.input);
  auto got = lexer.Tokenize();
  if (!c.error.empty()) {
    // GoogleTest evaluates the streamed text only when the assertion fails, which here means that
    // got holds tokens. That is why it can be dereferenced in the message.
    ASSERT_FALSE(got.has_value()) << render(*got);
    EXPECT_EQ(got.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(render(*got), c.tokens);
}

// Lines and columns start at 1 and mark where a token begins. Columns count code points, not
// bytes, and a tab counts as one. Trimmed characters still take up columns: in CommentTrimmed the
// comment starts at column 8 and its text ends at 14, but two spaces, a tab and a carriage return
// put the line feed at 19. A string that runs over a line moves later tokens to the next line, so
// c stands at 2:4 in StringSpansLines. An unterminated string is reported at its opening quote.
const LexCase kLexCases[] = {
    {"Empty", "", "0:@1:1", ""},
    {"IdentNewline", "a\n", "2:a@1:1 19:\\n@1:2 0:@2:1", ""},
    {"CrLfLikeLf", "a\r\nb\r\n", "2:a@1:1 19:\\n@1:3 2:b@2:1 19:\\n@2:3 0:@3:1", ""},
    {"AtAtThenIdent", "@@id", "17:@@@1:1 2:id@1:3 0:@1:5", ""},
    {"TwoAts", "@ @", "16:@@1:1 16:@@1:3 0:@1:4", ""},
    {"Punctuation", "(){}[],.:=?",
     "8:(@1:1 9:)@1:2 6:{@1:3 7:}@1:4 10:[@1:5 11:]@1:6 12:,@1:7 13:.@1:8 14::@1:9 "
     "18:=@1:10 15:?@1:11 0:@1:12",
     ""},
    {"NegativeNumber", "-5", "4:-5@1:1 0:@1:3", ""},
    {"MinusSpaceDigit", "- 5", "", "unexpected character '-' at line 1, column 1"},
    {"NumberDotDot", "1.2.3", "4:1.2@1:1 13:.@1:4 4:3@1:5 0:@1:6", ""},
    {"NumberTrailingDot", "3.", "4:3.@1:1 0:@1:3", ""},
    {"NoExponent", "1e5", "4:1@1:1 2:e5@1:2 0:@1:4", ""},
    {"NumberThenIdent", "1abc", "4:1@1:1 2:abc@1:2 0:@1:5", ""},
    {"NoLeadingDot", ".5", "13:.@1:1 4:5@1:2 0:@1:3", ""},
    {"NonAsciiDigits", "\u0661\u0662", "4:\u0661\u0662@1:1 0:@1:3", ""},
    {"MinusBeforeNonAsciiDigit", "-\u0661", "", "unexpected character '-' at line 1, column 1"},
    {"Keywords", "datasource generator model enum type true false",
     "20:datasource@1:1 21:generator@1:12 22:model@1:22 23:enum@1:28 24:type@1:33 "
     "5:true@1:38 5:false@1:43 0:@1:48",
     ""},
    {"KeywordsAreCaseSensitive", "Model True", "2:Model@1:1 2:True@1:7 0:@1:11", ""},
    {"Identifiers", "_id user_name2 \u540d\u524d \u00e9t\u00e9",
     "2:_id@1:1 2:user_name2@1:5 2:\u540d\u524d@1:16 2:\u00e9t\u00e9@1:19 0:@1:22", ""},
    {"IdentifierWithDigitsOfOtherScripts", "a\u0661", "2:a\u0661@1:1 0:@1:3", ""},
    {"HyphenEndsIdentifier", "a-b", "", "unexpected character '-' at line 1, column 2"},
    {"StringEscapes", R"("a\"b" "x\\y" "n\nt\tq\q")",
     "3:a\"b@1:1 3:x\\y@1:8 3:n\\nt\tq\\q@1:15 0:@1:26", ""},
    {"StringSpansLines", "\"a\nb\" c", "3:a\\nb@1:1 2:c@2:4 0:@2:5", ""},
    {"StringKeepsNonAscii", "\"\u00fc\u20ac\" x", "3:\u00fc\u20ac@1:1 2:x@1:6 0:@1:7", ""},
    {"StringInvalidByteBecomesReplacement", "\"a\xff\" x", "3:a\uFFFD@1:1 2:x@1:6 0:@1:7", ""},
    {"UnterminatedString", "x \"abc\n\n\nmore", "", "unterminated string at line 1, column 3"},
    {"UnterminatedAfterBackslash", "\"ab\\", "", "unterminated string at line 1, column 1"},
    {"CommentTrimmed", "id Int // note  \t\r\nx",
     "2:id@1:1 2:Int@1:4 25:// note@1:8 19:\\n@1:19 2:x@2:1 0:@2:2", ""},
    {"TripleSlashComment", "/// doc", "25:/// doc@1:1 0:@1:8", ""},
    {"CommentTrimsUnicodeSpace", "// a\u00a0\u3000", "25:// a@1:1 0:@1:7", ""},
    {"CommentAtEnd", "//", "25://@1:1 0:@1:3", ""},
    {"LoneSlash", "/ x", "", "unexpected character '/' at line 1, column 1"},
    {"TabIsOneColumn", "\tx", "2:x@1:2 0:@1:3", ""},
    {"ColumnsCountCodePoints", "\"\u00e9\u00e9\" x", "3:\u00e9\u00e9@1:1 2:x@1:6 0:@1:7", ""},
    {"Hash", "#", "", "unexpected character '#' at line 1, column 1"},
    {"SingleQuote", "a 'b'", "", "unexpected character ''' at line 1, column 3"},
    {"ByteOrderMark", "\xEF\xBB\xBFmodel", "", "unexpected character '\uFEFF' at line 1, column 1"},
    {"NoBreakSpace", "a\u00a0b", "", "unexpected character '\u00a0' at line 1, column 2"},
    {"FormFeed", "a\fb", "", "unexpected character '\f' at line 1, column 2"},
    {"InvalidByteOutsideString", "ab\n \xC3", "", "unexpected character '\uFFFD' at line 2, column 2"},
    {"NonAsciiSymbol", "x \u2192", "", "unexpected character '\u2192' at line 1, column 3"},
    {"ErrorColumnAfterMultibyte", "\u00e9\u00e9 $", "", "unexpected character '$' at line 1, column 4"},
    {"OverlongIsInvalid", "\xC0\xAF", "", "unexpected character '\uFFFD' at line 1, column 1"},
    {"SurrogateIsInvalid", "// ok\n\xED\xA0\x80", "", "unexpected character '\uFFFD' at line 2, column 1"},
};

// The case name becomes the last part of the test name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LexerTest, testing::ValuesIn(kLexCases),
                         [](const testing::TestParamInfo<LexCase>& i) { return i.param.name; });

TEST(LexerTest, InvalidBytesInStringEachCountOneColumn) {
  // Three bad bytes: three replacement characters, three columns.
  Lexer lexer("\"\xff\xfe\x80\" y");
  auto got = lexer.Tokenize();
  ASSERT_TRUE(got.has_value());
  // The opening quote is column 1, the three bytes are 2 to 4, the closing quote is 5 and the
  // space is 6, which puts y at column 7.
  EXPECT_EQ(render(*got), "3:\uFFFD\uFFFD\uFFFD@1:1 2:y@1:7 0:@1:8");
}

TEST(LexerTest, NulByteIsUnexpected) {
  using namespace std::string_literals;
  // The s suffix keeps the length of the literal, so the string holds both bytes. Built from a
  // plain character pointer, it would end before the NUL. The expected message needs the suffix
  // for the same reason.
  const std::string input = "a\0"s;
  Lexer lexer(input);
  auto got = lexer.Tokenize();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "unexpected character '\0' at line 1, column 2"s);
}

TEST(LexerTest, FieldLine) {
  Lexer lexer("model User {\n  id Int @id @default(autoincrement())\n}\n");
  auto got = lexer.Tokenize();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(render(*got),
            "22:model@1:1 2:User@1:7 6:{@1:12 19:\\n@1:13 "
            "2:id@2:3 2:Int@2:6 16:@@2:10 2:id@2:11 16:@@2:14 2:default@2:15 8:(@2:22 "
            "2:autoincrement@2:23 8:(@2:36 9:)@2:37 9:)@2:38 19:\\n@2:39 "
            "7:}@3:1 19:\\n@3:2 0:@4:1");
}

}  // namespace
}  // namespace kestrum::schema
