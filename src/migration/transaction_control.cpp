#include "migration/transaction_control.h"

#include <algorithm>
#include <array>

namespace kestrum::migration {

namespace {

bool isIdentStart(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) { return isIdentStart(c) || isDigit(c) || c == '$'; }

std::string upper(std::string_view w) {
  std::string out(w);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The statements of a script, token by token. Only unquoted words keep
// their text; every other token is kept as an empty word, so that it still
// takes its place among a statement's first tokens.
class StatementScanner {
 public:
  // With `out`, every statement is appended to it and the scan goes on
  // past the first one that controls the transaction.
  explicit StatementScanner(std::string_view s, std::vector<ScriptStatement>* out = nullptr)
      : s_(s), out_(out) {}

  std::optional<TransactionControl> run() {
    std::optional<TransactionControl> first;
    while (i_ < s_.size()) {
      tokenAt_ = i_;
      const char c = s_[i_];
      if (c == '-' && peek(1) == '-') {
        skipLineComment();
      } else if (c == '/' && peek(1) == '*') {
        skipBlockComment();
      } else if (c == '\'') {
        ++i_;
        skipQuoted('\'', false);
        token({});
      } else if (c == '"') {
        ++i_;
        skipQuoted('"', false);
        token({});
      } else if (c == '$' && !isDigit(peek(1))) {
        skipDollarQuotedOrSign();
        token({});
      } else if (isIdentStart(c)) {
        const std::size_t start = i_;
        while (i_ < s_.size() && isIdentChar(s_[i_])) ++i_;
        std::string_view w = s_.substr(start, i_ - start);
        if ((w == "e" || w == "E") && peek(0) == '\'') {
          ++i_;
          skipQuoted('\'', true);
          token({});
        } else {
          token(w);
        }
      } else if (isDigit(c) || c == '$') {
        // A number or a parameter ($1): digits, and what may follow them in
        // a numeric constant.
        ++i_;
        while (i_ < s_.size() && (isIdentChar(s_[i_]) || s_[i_] == '.')) ++i_;
        token({});
      } else if (c == ';' && parens_ == 0 && bodyDepth_ == 0) {
        ++i_;
        if (auto found = endStatement()) {
          if (out_ == nullptr) return found;
          if (!first) first = std::move(found);
        }
      } else {
        if (c == '(') ++parens_;
        if (c == ')' && parens_ > 0 && --parens_ == 0) closedParen_ = true;
        ++i_;
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') token({});
      }
    }
    auto found = endStatement();
    return first ? first : found;
  }

 private:
  static constexpr std::size_t kLeading = 4;

  char peek(std::size_t ahead) const {
    return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0';
  }

  // As the server's, a line comment ends at a newline or a carriage return.
  void skipLineComment() {
    while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
  }

  // Block comments nest. An unterminated one runs to the end.
  void skipBlockComment() {
    int depth = 0;
    while (i_ < s_.size()) {
      if (s_[i_] == '/' && peek(1) == '*') {
        ++depth;
        i_ += 2;
      } else if (s_[i_] == '*' && peek(1) == '/') {
        i_ += 2;
        if (--depth == 0) return;
      } else {
        ++i_;
      }
    }
  }

  // After the opening quote: a doubled quote stands for itself, and with
  // `backslash` a backslash escapes the next byte. Unterminated runs to the
  // end.
  void skipQuoted(char q, bool backslash) {
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (backslash && c == '\\') {
        if (i_ < s_.size()) ++i_;
      } else if (c == q) {
        if (peek(0) != q) return;
        ++i_;
      }
    }
  }

  // At a "$" that does not start a parameter: $$ or $tag$ opens a body
  // that ends at the same delimiter; any other "$" is a character alone.
  void skipDollarQuotedOrSign() {
    std::size_t j = i_ + 1;
    if (j < s_.size() && isIdentStart(s_[j])) {
      while (j < s_.size() && isIdentChar(s_[j]) && s_[j] != '$') ++j;
    }
    if (j >= s_.size() || s_[j] != '$') {
      ++i_;
      return;
    }
    const std::string_view tag = s_.substr(i_, j + 1 - i_);
    const std::size_t end = s_.find(tag, j + 1);
    i_ = end == std::string_view::npos ? s_.size() : end + tag.size();
  }

  void token(std::string_view word) {
    if (count_ == 0) firstAt_ = tokenAt_;
    if (count_ < kLeading) leading_[count_] = upper(word);
    ++count_;
    if (count_ == kLeading) routine_ = isRoutineHead();
    // Inside the head of CREATE FUNCTION | PROCEDURE, BEGIN ... END (and a
    // CASE ... END within it) is a body whose semicolons do not end the
    // statement. It can only follow the argument list, so a routine named
    // "begin" opens no body.
    if (routine_ && closedParen_ && parens_ == 0 && !word.empty()) {
      const std::string w = upper(word);
      if (w == "BEGIN") {
        ++bodyDepth_;
      } else if (w == "CASE") {
        if (bodyDepth_ > 0) ++bodyDepth_;
      } else if (w == "END") {
        if (bodyDepth_ > 0) --bodyDepth_;
      }
    }
  }

  bool isRoutineHead() const {
    auto routine = [](const std::string& w) { return w == "FUNCTION" || w == "PROCEDURE"; };
    return leading_[0] == "CREATE" &&
           (routine(leading_[1]) ||
            (leading_[1] == "OR" && leading_[2] == "REPLACE" && routine(leading_[3])));
  }

  std::optional<TransactionControl> endStatement() {
    std::optional<TransactionControl> found;
    if (count_ > 0) {
      const auto head = s_.substr(0, firstAt_);
      const auto line = 1 + static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
      if (std::string what = classify(); !what.empty()) {
        found = TransactionControl{std::move(what), line};
      }
      if (out_ != nullptr) {
        out_->push_back(ScriptStatement{std::string(s_.substr(firstAt_, i_ - firstAt_)), line});
      }
    }
    leading_.fill({});
    count_ = 0;
    routine_ = false;
    closedParen_ = false;
    bodyDepth_ = 0;
    parens_ = 0;
    return found;
  }

  // The leading keywords of a statement that begins or ends a transaction,
  // or "" for any other statement.
  std::string classify() const {
    const std::string& w0 = leading_[0];
    const std::string& w1 = leading_[1];
    if (w0 == "BEGIN" || w0 == "COMMIT" || w0 == "END" || w0 == "ABORT") return w0;
    if ((w0 == "START" || w0 == "PREPARE") && w1 == "TRANSACTION") return w0 + " " + w1;
    if (w0 == "ROLLBACK") {
      const bool noise = w1 == "WORK" || w1 == "TRANSACTION";
      return leading_[noise ? 2 : 1] == "TO" ? std::string() : w0;
    }
    return {};
  }

  std::string_view s_;
  std::vector<ScriptStatement>* out_;
  std::size_t i_ = 0;
  std::size_t tokenAt_ = 0;  // where the token being read starts
  std::array<std::string, kLeading> leading_{};
  std::size_t count_ = 0;
  std::size_t firstAt_ = 0;
  bool routine_ = false;
  bool closedParen_ = false;  // a parenthesis was closed at depth 0
  int parens_ = 0;
  int bodyDepth_ = 0;
};

}  // namespace

std::optional<TransactionControl> findTransactionControl(std::string_view script) {
  return StatementScanner(script).run();
}

std::vector<ScriptStatement> splitStatements(std::string_view script) {
  std::vector<ScriptStatement> out;
  (void)StatementScanner(script, &out).run();
  return out;
}

}  // namespace kestrum::migration
