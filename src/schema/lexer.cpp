/*
 * Splits schema text into tokens in one forward pass. Tokenize calls nextToken until it yields the
 * end token or the first error; nextToken skips blanks, notes the start position and picks a lex
 * function by the next character. They all share the cursor pos_ with line_ and col_, which must
 * move together, so code that steps pos_ by hand also updates col_. Tokenize does not rewind the
 * cursor, so a second call after a success yields just the end token.
 */
#include "schema/lexer.h"

#include <algorithm>
#include <string>
#include <utility>

#include "schema/unicode.h"

namespace kestrum::schema {

namespace {

bool isAsciiDigit(unsigned char b) { return b >= '0' && b <= '9'; }

// Matches whole words with exact case: "models" and "Model" are plain identifiers. Both "true" and
// "false" become kBoolean, so the token's text tells them apart.
TokenType keywordType(std::string_view word) {
  switch (word.size()) {
    case 4:
      if (word == "enum") return TokenType::kEnum;
      if (word == "type") return TokenType::kTypeKeyword;
      if (word == "true") return TokenType::kBoolean;
      break;
    case 5:
      if (word == "model") return TokenType::kModel;
      if (word == "false") return TokenType::kBoolean;
      break;
    case 9:
      if (word == "generator") return TokenType::kGenerator;
      break;
    case 10:
      if (word == "datasource") return TokenType::kDatasource;
      break;
    default:
      break;
  }
  return TokenType::kIdent;
}

std::string position(int64_t line, int64_t col) {
  return " at line " + std::to_string(line) + ", column " + std::to_string(col);
}

// Drops trailing Unicode white space from valid UTF-8 text.
void trimRightSpace(std::string& s) {
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    // Step back over continuation bytes to the start of the last sequence.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      // Takes at most three steps, as a UTF-8 sequence has at most four bytes. For text ending in
      // C2 A0 (a no-break space), start moves from A0 back to C2, and both bytes are decoded as
      // one character.
      --start;
    }
    if (!IsSpace(DecodeRune(s, start).cp)) return;
    s.resize(start);
  }
}

}  // namespace

// Columns count code points, not bytes: a two-byte "é" moves pos_ by 2 but col_ by 1. The result 0
// means the end or a NUL byte, so callers that must tell them apart test pos_.
char32_t Lexer::advance() {
  if (pos_ >= input_.size()) return 0;
  const unsigned char b = static_cast<unsigned char>(input_[pos_]);
  char32_t c;
  if (b < 0x80) {
    c = b;
    ++pos_;
  } else {
    DecodedRune r = DecodeRune(input_, pos_);
    c = r.cp;
    pos_ += r.len;
  }
  if (c == '\n') {
    ++line_;
    col_ = 1;
  } else {
    ++col_;
  }
  return c;
}

char32_t Lexer::peek() const {
  if (pos_ >= input_.size()) return 0;
  const unsigned char b = static_cast<unsigned char>(input_[pos_]);
  if (b < 0x80) return b;
  return DecodeRune(input_, pos_).cp;
}

void Lexer::skipWhitespace() {
  while (pos_ < input_.size()) {
    // A newline is not skipped, because it is a token of its own. The bytes skipped here are
    // ASCII, one column each, so no decoding is needed.
    const char b = input_[pos_];
    if (b != ' ' && b != '\t' && b != '\r') return;
    ++pos_;
    ++col_;
  }
}

Result<std::vector<Token>> Lexer::Tokenize() {
  tokens_.clear();
  // About one token per four bytes in ordinary schemas; capped so that a
  // large input made of a few long tokens does not reserve a fortune.
  tokens_.reserve(std::min<std::size_t>(input_.size() / 4 + 1, std::size_t{1} << 16));
  for (;;) {
    Result<Token> tok = nextToken();
    if (!tok) return std::move(tok).error();
    const bool end = tok->type == TokenType::kEOF;
    tokens_.push_back(std::move(*tok));
    if (end) return std::move(tokens_);
  }
}

Result<Token> Lexer::nextToken() {
  skipWhitespace();
  if (pos_ >= input_.size()) return Token{TokenType::kEOF, {}, line_, col_};
  // Taken before anything is consumed, so tokens and errors carry the position of their first
  // character.
  const int64_t line = line_;
  const int64_t col = col_;
  const char32_t c = peek();

  if (c == '\n') {
    advance();
    return Token{TokenType::kNewline, "\n", line, col};
  }
  if (c == '/' && peekByte(1) == '/') return lexComment(line, col);
  if (c == '"') return lexString(line, col);
  // A minus belongs to a number just when an ASCII digit follows directly: "-5" is one token,
  // while "- 5" ends in the unexpected character error below.
  if (IsDigit(c) || (c == '-' && isAsciiDigit(peekByte(1)))) return lexNumber(line, col);
  if (c == '_' || IsLetter(c)) return lexIdentifier(line, col);

  // Consumed before the switch, so that the '@' case can peek at the character after it.
  advance();
  TokenType t;
  switch (c) {
    case '(': t = TokenType::kLParen; break;
    case ')': t = TokenType::kRParen; break;
    case ',': t = TokenType::kComma; break;
    case '.': t = TokenType::kDot; break;
    case ':': t = TokenType::kColon; break;
    case '=': t = TokenType::kEquals; break;
    case '?': t = TokenType::kQuestion; break;
    case '[': t = TokenType::kLBracket; break;
    case ']': t = TokenType::kRBracket; break;
    case '{': t = TokenType::kLBrace; break;
    case '}': t = TokenType::kRBrace; break;
    case '@':
      if (peek() == '@') {
        advance();
        return Token{TokenType::kAtAt, "@@", line, col};
      }
      return Token{TokenType::kAt, "@", line, col};
    default: {
      std::string msg = "unexpected character '";
      AppendRune(msg, c);
      msg += '\'';
      msg += position(line, col);
      return Error(std::move(msg));
    }
  }
  // Only the single-character ASCII cases get here, so the cast to char loses nothing.
  return Token{t, std::string(1, static_cast<char>(c)), line, col};
}

// The value keeps the leading slashes. The newline is left in place for nextToken to return as its
// own token.
Token Lexer::lexComment(int64_t line, int64_t col) {
  Token tok{TokenType::kComment, {}, line, col};
  std::string& v = tok.value;
  while (pos_ < input_.size() && input_[pos_] != '\n') {
    const std::size_t start = pos_;
    const char32_t c = advance();
    // The length tells an invalid byte (1) from a real U+FFFD in the text, which takes 3 bytes.
    // Replacing the former keeps the value valid UTF-8, which trimRightSpace needs.
    if (c == kReplacementChar && pos_ - start == 1) {
      AppendRune(v, c);  // an invalid byte
    } else {
      v.append(input_.data() + start, pos_ - start);
    }
  }
  trimRightSpace(v);
  return tok;
}

Result<Token> Lexer::lexString(int64_t line, int64_t col) {
  advance();  // the opening quote
  Token tok{TokenType::kString, {}, line, col};
  std::string& v = tok.value;
  for (;;) {
    if (pos_ >= input_.size()) {
      return Error("unterminated string" + position(line, col));
    }
    // One byte is enough to look at: in UTF-8 a quote or backslash never occurs inside a longer
    // sequence. A raw newline is accepted and becomes part of the value.
    const char b = input_[pos_];
    if (b == '"') {
      advance();
      return tok;
    }
    if (b != '\\') {
      AppendRune(v, advance());
      continue;
    }
    advance();  // the backslash
    if (pos_ >= input_.size()) {
      return Error("unterminated string" + position(line, col));
    }
    const char32_t e = advance();
    switch (e) {
      case '"': v.push_back('"'); break;
      case '\\': v.push_back('\\'); break;
      case 'n': v.push_back('\n'); break;
      case 't': v.push_back('\t'); break;
      default:
        // Unknown escapes keep their backslash.
        v.push_back('\\');
        // So \d yields a backslash and a d.
        AppendRune(v, e);
    }
  }
}

Token Lexer::lexNumber(int64_t line, int64_t col) {
  const std::size_t start = pos_;
  if (peek() == '-') advance();
  while (IsDigit(peek())) advance();
  // Takes one dot at most: "1.2.3" gives the number "1.2", a dot and the number "3".
  if (peek() == '.') {
    advance();
    while (IsDigit(peek())) advance();
  }
  return Token{TokenType::kNumber, std::string(input_.substr(start, pos_ - start)), line, col};
}

Token Lexer::lexIdentifier(int64_t line, int64_t col) {
  const std::size_t start = pos_;
  for (;;) {
    const unsigned char b = peekByte(0);
    if (b < 0x80) {
      // ASCII fast path; a NUL byte (or the end, read as 0) ends the run.
      if (b == '_' || IsLetter(b) || IsDigit(b)) {
        ++pos_;
        ++col_;
        continue;
      }
      break;
    }
    const char32_t c = peek();
    if (!IsLetter(c) && !IsDigit(c)) break;
    // Goes through advance, so that a character of several bytes counts as one column.
    advance();
  }
  std::string_view word = input_.substr(start, pos_ - start);
  return Token{keywordType(word), std::string(word), line, col};
}

}  // namespace kestrum::schema
