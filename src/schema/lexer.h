// The schema lexer: schema text to a flat token list.
//
// One forward pass over the text decoded as UTF-8 (an invalid byte reads
// as U+FFFD, one byte long). Line feeds and comments are tokens of their
// own because the grammar is line-oriented. Lines and columns are 1-based;
// columns count code points, a tab being one column. The lexer stops at
// the first error and keeps no partial result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kestrum::schema {

// The numbers are part of the parser's messages ("expected token type %d"),
// so they are fixed.
enum class TokenType {
  kEOF = 0,
  kIllegal = 1,
  kIdent = 2,
  kString = 3,
  kNumber = 4,
  kBoolean = 5,
  kLBrace = 6,
  kRBrace = 7,
  kLParen = 8,
  kRParen = 9,
  kLBracket = 10,
  kRBracket = 11,
  kComma = 12,
  kDot = 13,
  kColon = 14,
  kQuestion = 15,
  kAt = 16,
  kAtAt = 17,
  kEquals = 18,
  kNewline = 19,
  kDatasource = 20,
  kGenerator = 21,
  kModel = 22,
  kEnum = 23,
  kTypeKeyword = 24,
  kComment = 25,
};

struct Token {
  TokenType type = TokenType::kEOF;
  // Identifier, keyword, number and punctuation text as written; the
  // decoded content of a string; the trimmed text of a comment, slashes
  // included; "\n" for a line feed; empty for the end of input.
  std::string value;
  int64_t line = 0;    // 1-based; 0 only on the parser's blank token
  int64_t column = 0;  // 1-based, in code points
};

class Lexer {
 public:
  // `input` must outlive the lexer (it is read in place).
  explicit Lexer(std::string_view input) : input_(input) {}

  // The complete token list, ending with exactly one kEOF token, or the
  // first error: "unexpected character '%c' at line %d, column %d" or
  // "unterminated string at line %d, column %d".
  Result<std::vector<Token>> Tokenize();

 private:
  char32_t advance();
  char32_t peek() const;
  // The byte `ahead` bytes past the next unread one, or 0 past the end.
  unsigned char peekByte(std::size_t ahead) const {
    return pos_ + ahead < input_.size() ? static_cast<unsigned char>(input_[pos_ + ahead]) : 0;
  }
  void skipWhitespace();
  Result<Token> nextToken();
  Token lexComment(int64_t line, int64_t col);
  Result<Token> lexString(int64_t line, int64_t col);
  Token lexNumber(int64_t line, int64_t col);
  Token lexIdentifier(int64_t line, int64_t col);

  std::string_view input_;
  std::size_t pos_ = 0;
  int64_t line_ = 1;
  int64_t col_ = 1;
  std::vector<Token> tokens_;
};

}  // namespace kestrum::schema
