#include "schema/parser.h"

#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "schema/lexer.h"

namespace kestrum::schema {

namespace {

const Token kBlankToken{};

std::string num(int64_t v) { return std::to_string(v); }

std::string at(const Token& t) {
  return " at line " + num(t.line) + ", column " + num(t.column);
}

// "_<index>", the key of a positional attribute argument. Written into a
// buffer rather than as "_" + std::to_string(index): at -O3 g++ 12 reports a
// false -Wrestrict on that concatenation.
std::string positionalKey(std::size_t index) {
  // With a 64-bit size_t, digits10 is 19 while the largest value has 20 digits, so the 21 bytes
  // hold the underscore and any index. No terminator is needed because the string is built from a
  // pointer range.
  char buf[1 + std::numeric_limits<std::size_t>::digits10 + 1] = {'_'};
  const auto r = std::to_chars(buf + 1, buf + sizeof buf, index);
  return std::string(buf, r.ptr);
}

Error unexpectedToken(const Token& t) {
  return Error("unexpected token '" + t.value + "'" + at(t));
}

// The text of a property value and, for env("NAME"), the variable name.
struct PropertyValue {
  std::string value;
  bool isEnvVar = false;
  std::string envVarName;
};

// Converts a NUMBER token. Unlike a silent clamp or zero, a value that
// cannot be held exactly in range is refused: a default of 0 or of the
// int64 limit in place of what was written would be a wrong result.
Result<bj::value> convertNumber(const Token& t) {
  const std::string& s = t.value;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  // Digits of other scripts are numbers to the lexer but not here.
  for (char ch : s) {
    // This also keeps out words such as "inf" and "nan", which from_chars would accept for a
    // double.
    if (!(ch == '-' || ch == '.' || (ch >= '0' && ch <= '9'))) {
      return Error("invalid number '" + s + "'" + at(t));
    }
  }
  // The dot alone decides the type: "1" becomes an int64 and "1.0" a double.
  if (s.find('.') == std::string::npos) {
    int64_t v = 0;
    auto r = std::from_chars(first, last, v);
    if (r.ec == std::errc::result_out_of_range) {
      return Error("number out of range '" + s + "'" + at(t));
    }
    // from_chars stops quietly at the first character it can't use, so the end pointer must be
    // checked too: "1-2" would otherwise pass as 1.
    if (r.ec != std::errc() || r.ptr != last) return Error("invalid number '" + s + "'" + at(t));
    return bj::value(v);
  }
  double d = 0;
  auto r = std::from_chars(first, last, d, std::chars_format::fixed);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small a magnitude rounds to zero like any other rounding; too
    // large would be an infinity, which has no JSON or SQL form.
    bool wholeIsZero = true;
    // Overflow and underflow share one error code, so the digits before the dot tell them apart. A
    // value too small for a double has only zeros there, while one too large must have a nonzero
    // digit.
    for (const char* p = first; p != last && *p != '.'; ++p) {
      if (*p >= '1' && *p <= '9') wholeIsZero = false;
    }
    if (!wholeIsZero) return Error("number out of range '" + s + "'" + at(t));
    // The sign survives the rounding, so a tiny negative number becomes -0.0.
    return bj::value(s[0] == '-' ? -0.0 : 0.0);
  }
  if (r.ec != std::errc() || r.ptr != last) return Error("invalid number '" + s + "'" + at(t));
  return bj::value(d);
}

// Holds the state of a single parse. Block and attribute parsers are entered with the cursor on
// their opening token, already checked by the caller, and skip it blindly; on success they leave
// it just past the last token they used.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Result<Schema> Parse();

 private:
  const Token& current() const { return pos_ < tokens_.size() ? tokens_[pos_] : kBlankToken; }
  bool check(TokenType t) const { return current().type == t; }
  bool isAtEnd() const { return check(TokenType::kEOF); }
  // Returns the token that was current before the step. Past the end the cursor stays put and the
  // blank token comes back.
  const Token& advance() {
    const Token& t = current();
    if (pos_ < tokens_.size()) ++pos_;
    return t;
  }
  const Token& peekNext() const {
    return pos_ + 1 < tokens_.size() ? tokens_[pos_ + 1] : kBlankToken;
  }
  // The consumed token, whose value the caller may move out: a consumed
  // token is never looked at again.
  Result<Token*> expectAndReturn(TokenType t);
  // Line feeds and comments may stand wherever either may.
  void skipNewlines() {
    while (check(TokenType::kNewline) || check(TokenType::kComment)) ++pos_;
  }

  Result<Datasource> parseDatasource();
  Result<Generator> parseGenerator();
  Result<PropertyValue> parsePropertyValue();
  Result<Model> parseModel();
  Result<Field> parseField();
  Result<FieldAttribute> parseFieldAttribute();
  Result<ModelAttribute> parseModelAttribute();
  Result<Args> parseAttributeArgs();
  Result<bj::value> parseArgValue(std::size_t depth);
  Result<Enum> parseEnum();

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  Schema schema_;
};

// On a mismatch the cursor does not move, so the error names the offending token. The pointer aims
// into tokens_ and remains valid through later calls.
Result<Token*> Parser::expectAndReturn(TokenType t) {
  if (pos_ < tokens_.size() && tokens_[pos_].type == t) return &tokens_[pos_++];
  const Token& cur = current();
  return Error("expected token type " + num(static_cast<int>(t)) + ", got '" + cur.value + "' (" +
               num(static_cast<int>(cur.type)) + ")" + at(cur));
}

Result<Schema> Parser::Parse() {
  skipNewlines();
  while (!isAtEnd()) {
    // Each block parser stops right after its closing brace, so the line feeds and comments that
    // follow are dropped here, before the end test and the switch.
    skipNewlines();
    if (isAtEnd()) break;
    switch (current().type) {
      case TokenType::kDatasource: {
        KS_ASSIGN_OR_RETURN(Datasource d, parseDatasource());
        schema_.datasources.push_back(std::move(d));
        break;
      }
      case TokenType::kGenerator: {
        KS_ASSIGN_OR_RETURN(Generator g, parseGenerator());
        schema_.generators.push_back(std::move(g));
        break;
      }
      case TokenType::kModel: {
        KS_ASSIGN_OR_RETURN(Model m, parseModel());
        schema_.models.push_back(std::move(m));
        break;
      }
      case TokenType::kEnum: {
        KS_ASSIGN_OR_RETURN(Enum e, parseEnum());
        schema_.enums.push_back(std::move(e));
        break;
      }
      // Only the four block keywords may start a top-level entry; any other token, a stray brace
      // or identifier for instance, ends the parse.
      default:
        return unexpectedToken(current());
    }
  }
  // Moving the schema out leaves the member spent, so Parse can run only once per Parser.
  return std::move(schema_);
}

Result<Datasource> Parser::parseDatasource() {
  advance();
  skipNewlines();
  auto name = expectAndReturn(TokenType::kIdent);
  if (!name) return std::move(name).error().wrap("expected datasource name");
  skipNewlines();
  KS_TRY_WRAP(expectAndReturn(TokenType::kLBrace), "expected '{' after datasource name");

  Datasource ds;
  // The name token was consumed several steps ago, but the pointer still holds because tokens_ is
  // never resized.
  ds.name = std::move((*name)->value);
  for (;;) {
    skipNewlines();
    // The end of input leaves the loop as well, so a missing brace is reported once, by the
    // expectation after the loop.
    if (check(TokenType::kRBrace) || isAtEnd()) break;
    auto key = expectAndReturn(TokenType::kIdent);
    if (!key) return std::move(key).error().wrap("expected property key in datasource");
    const std::string k = std::move((*key)->value);
    // No line feeds are skipped between key, "=" and value, so all three must stand on one line.
    // Nothing is required between two properties, which may therefore share a line.
    KS_TRY_WRAP(expectAndReturn(TokenType::kEquals), "expected '=' after property key '" + k + "'");
    KS_ASSIGN_OR_RETURN(PropertyValue pv, parsePropertyValue());
    // A repeated key overwrites the earlier one. For url all three members are set together, so a
    // plain string after an env() reference also clears the flag and the variable name.
    if (k == "url") {
      ds.url = std::move(pv.value);
      ds.isEnvVar = pv.isEnvVar;
      ds.envVarName = std::move(pv.envVarName);
    } else if (k == "provider") {
      ds.provider = std::move(pv.value);
    } else {
      ds.properties.insert_or_assign(k, std::move(pv.value));
    }
  }
  KS_TRY_WRAP(expectAndReturn(TokenType::kRBrace), "expected '}' to close datasource block");
  return ds;
}

// Follows the same steps as parseDatasource, with "output" as a named property and "url" as an
// ordinary one that lands in the map.
Result<Generator> Parser::parseGenerator() {
  advance();
  skipNewlines();
  auto name = expectAndReturn(TokenType::kIdent);
  if (!name) return std::move(name).error().wrap("expected generator name");
  skipNewlines();
  KS_TRY_WRAP(expectAndReturn(TokenType::kLBrace), "expected '{'");

  Generator g;
  g.name = std::move((*name)->value);
  for (;;) {
    skipNewlines();
    if (check(TokenType::kRBrace) || isAtEnd()) break;
    auto key = expectAndReturn(TokenType::kIdent);
    if (!key) return std::move(key).error().wrap("expected property key in generator");
    const std::string k = std::move((*key)->value);
    KS_TRY_WRAP(expectAndReturn(TokenType::kEquals), "expected '='");
    // An env reference keeps only its text here.
    KS_ASSIGN_OR_RETURN(PropertyValue pv, parsePropertyValue());
    if (k == "provider") {
      g.provider = std::move(pv.value);
    } else if (k == "output") {
      g.output = std::move(pv.value);
    } else {
      g.properties.insert_or_assign(k, std::move(pv.value));
    }
  }
  KS_TRY_WRAP(expectAndReturn(TokenType::kRBrace), "expected '}'");
  return g;
}

Result<PropertyValue> Parser::parsePropertyValue() {
  // The reference stays on this token after advance(), which is why t.value can still be read
  // below.
  const Token& t = current();
  PropertyValue pv;
  switch (t.type) {
    case TokenType::kIdent:
      advance();
      // The word env is reserved as a bare value: without a parenthesised string after it the
      // property is refused.
      if (t.value == "env") {
        // A missing parenthesis is reported by the bare expectation.
        KS_TRY(expectAndReturn(TokenType::kLParen));
        auto var = expectAndReturn(TokenType::kString);
        if (!var) return std::move(var).error().wrap("expected string in env()");
        KS_TRY(expectAndReturn(TokenType::kRParen));
        pv.envVarName = std::move((*var)->value);
        // The text is rebuilt rather than copied, so spacing inside the parentheses is lost: env(
        // "DB" ) is stored as env("DB"). The name has to be moved into pv first because it is read
        // from there.
        pv.value = "env(\"" + pv.envVarName + "\")";
        pv.isEnvVar = true;
        return pv;
      }
      pv.value = t.value;
      return pv;
    case TokenType::kString:
    // A boolean is kept as its text, since properties are strings. Numbers and lists fall to the
    // default case and are refused.
    case TokenType::kBoolean:
      advance();
      pv.value = t.value;
      return pv;
    default:
      return Error("expected property value at line " + num(t.line));
  }
}

Result<Model> Parser::parseModel() {
  advance();
  skipNewlines();
  auto name = expectAndReturn(TokenType::kIdent);
  if (!name) return std::move(name).error().wrap("expected model name");
  skipNewlines();
  KS_TRY_WRAP(expectAndReturn(TokenType::kLBrace), "expected '{'");

  Model m;
  m.name = std::move((*name)->value);
  for (;;) {
    skipNewlines();
    if (check(TokenType::kRBrace) || isAtEnd()) break;
    if (check(TokenType::kAtAt)) {
      KS_ASSIGN_OR_RETURN(ModelAttribute a, parseModelAttribute());
      // The first @@map("name") with a non-empty name is the table's name,
      // as the first @map of a field names its column (an empty one names
      // nothing); the attribute stays among the model's attributes.
      if (a.name == "map" && m.dbName.empty()) {
        auto it = a.args.find("_0");
        if (it != a.args.end() && it->second.is_string()) m.dbName = it->second.get_string();
      }
      m.attributes.push_back(std::move(a));
      continue;
    }
    Result<Field> f = parseField();
    if (!f) return std::move(f).error().wrap("error parsing field in model '" + m.name + "'");
    m.fields.push_back(std::move(*f));
  }
  KS_TRY_WRAP(expectAndReturn(TokenType::kRBrace), "expected '}'");
  return m;
}

// The default that a @default attribute sets, or none when it has no
// first positional argument.
std::optional<DefaultValue> extractDefaultValue(const FieldAttribute& attr) {
  // The key "_0" exists only when the first argument is positional, so @default(value: 1) sets no
  // default.
  auto it = attr.args.find("_0");
  if (it == attr.args.end()) return std::nullopt;
  DefaultValue dv;
  const bj::value& v = it->second;
  // parseArgValue turns a call into an object with "_func", so now() gives kFunction with funcName
  // "now". Its "_args" is null when the call is empty, which leaves funcArgs empty.
  if (const bj::object* call = v.if_object()) {
    const bj::value* fn = call->if_contains("_func");
    if (fn != nullptr && fn->is_string()) {
      dv.type = DefaultValueType::kFunction;
      dv.funcName = std::string(fn->get_string());
      const bj::value* args = call->if_contains("_args");
      if (args != nullptr && args->is_array()) {
        const bj::array& a = args->get_array();
        dv.funcArgs.assign(a.begin(), a.end());
      }
      return dv;
    }
  }
  // A bare identifier has already become a string, so an enum member used as a default is recorded
  // as a literal; kEnum is not set here. An empty list gives a default that is present but holds
  // null.
  dv.type = DefaultValueType::kLiteral;
  dv.value = v;
  return dv;
}

// Reads name, type, "[]", "?" and attributes in that fixed order and on one line. "String[]?" is
// accepted, whereas in "String?[]" the bracket is left over and fails as the next field name.
Result<Field> Parser::parseField() {
  auto name = expectAndReturn(TokenType::kIdent);
  if (!name) return std::move(name).error().wrap("expected field name");
  Field f;
  f.name = std::move((*name)->value);
  auto type = expectAndReturn(TokenType::kIdent);
  if (!type) return std::move(type).error().wrap("expected field type for '" + f.name + "'");
  f.type.name = std::move((*type)->value);
  // Only the scalar flag can be settled now, because the enum or model a type names may come later
  // in the text.
  f.type.isScalar = IsScalarType(f.type.name);

  if (check(TokenType::kLBracket)) {
    advance();
    KS_TRY_WRAP(expectAndReturn(TokenType::kRBracket), "expected ']' for list type");
    f.isList = true;
  }
  if (check(TokenType::kQuestion)) {
    advance();
    f.isOptional = true;
  }
  while (check(TokenType::kAt)) {
    Result<FieldAttribute> a = parseFieldAttribute();
    if (!a) return std::move(a).error().wrap("error parsing attribute for field '" + f.name + "'");
    // This must read the attribute before the next line moves it away. The last @default wins, and
    // one without a positional argument clears an earlier default.
    if (a->name == "default") f.defaultValue = extractDefaultValue(*a);
    f.attributes.push_back(std::move(*a));
  }
  // The token that ends the field is left for the model loop.
  return f;
}

Result<FieldAttribute> Parser::parseFieldAttribute() {
  advance();
  auto name = expectAndReturn(TokenType::kIdent);
  if (!name) return std::move(name).error().wrap("expected attribute name");
  FieldAttribute a;
  a.name = std::move((*name)->value);
  if (check(TokenType::kLParen)) {
    advance();
    KS_ASSIGN_OR_RETURN(a.args, parseAttributeArgs());
  }
  return a;
}

Result<ModelAttribute> Parser::parseModelAttribute() {
  advance();
  auto name = expectAndReturn(TokenType::kIdent);
  if (!name) return std::move(name).error().wrap("expected model attribute name");
  ModelAttribute a;
  a.name = std::move((*name)->value);
  if (check(TokenType::kLParen)) {
    advance();
    KS_ASSIGN_OR_RETURN(a.args, parseAttributeArgs());
  }
  return a;
}

// Entered just past the opening parenthesis and consumes the closing one. For (name: "x", 5) the
// keys are "name" and "_1", since the named argument uses up index 0.
Result<Args> Parser::parseAttributeArgs() {
  Args args;
  std::size_t index = 0;  // position among all arguments, named ones too
  while (!check(TokenType::kRParen) && !isAtEnd()) {
    // The comma is optional between arguments. After a trailing one, as in (1,), the value parser
    // meets ")" and fails, and a line feed inside the parentheses fails the same way.
    if (index > 0 && check(TokenType::kComma)) advance();
    // The colon must be seen before anything is consumed, as an identifier alone is a value in its
    // own right.
    if (check(TokenType::kIdent) && peekNext().type == TokenType::kColon) {
      std::string key = std::move(tokens_[pos_].value);
      pos_ += 2;
      KS_ASSIGN_OR_RETURN(bj::value v, parseArgValue(0));
      // A repeated name keeps the last value.
      args.insert_or_assign(key, std::move(v));
    } else {
      KS_ASSIGN_OR_RETURN(bj::value v, parseArgValue(0));
      args.insert_or_assign(positionalKey(index), std::move(v));
    }
    ++index;
  }
  KS_TRY_WRAP(expectAndReturn(TokenType::kRParen), "expected ')'");
  return args;
}

// `depth` is the number of lists and calls that enclose the value.
Result<bj::value> Parser::parseArgValue(std::size_t depth) {
  const Token& t = current();
  const bool opensLevel =
      t.type == TokenType::kLBracket ||
      (t.type == TokenType::kIdent && peekNext().type == TokenType::kLParen);
  // Checked before recursing, so the stack stays bounded. The outermost value has depth 0, so the
  // 512th nested bracket opens at depth 511 and passes, and the 513th is refused. Plain values are
  // accepted at any depth reached.
  if (opensLevel && depth >= kMaxValueDepth) {
    return Error("value nested too deeply (more than " + num(static_cast<int64_t>(kMaxValueDepth)) + " levels)" + at(t));
  }
  switch (t.type) {
    case TokenType::kIdent: {
      advance();
      // An identifier and a quoted string give the same JSON string, so later stages can't tell
      // them apart.
      if (!check(TokenType::kLParen)) return bj::value(t.value);
      advance();
      bj::array callArgs;
      while (!check(TokenType::kRParen) && !isAtEnd()) {
        if (!callArgs.empty() && check(TokenType::kComma)) advance();
        KS_ASSIGN_OR_RETURN(bj::value v, parseArgValue(depth + 1));
        callArgs.push_back(std::move(v));
      }
      // The closing parenthesis, taken unseen; at the end of input this
      // steps past the end token, and the caller then meets the blank token.
      advance();
      bj::object call;
      // The function name is read only after the arguments are parsed; nested calls consume later
      // tokens and leave this one intact.
      call.emplace("_func", t.value);
      if (callArgs.empty()) {
        call.emplace("_args", nullptr);
      } else {
        call.emplace("_args", std::move(callArgs));
      }
      return bj::value(std::move(call));
    }
    case TokenType::kString:
      advance();
      return bj::value(t.value);
    case TokenType::kNumber:
      advance();
      return convertNumber(t);
    case TokenType::kBoolean:
      advance();
      return bj::value(t.value == "true");
    case TokenType::kLBracket: {
      advance();
      bj::array items;
      while (!check(TokenType::kRBracket) && !isAtEnd()) {
        if (!items.empty() && check(TokenType::kComma)) advance();
        KS_ASSIGN_OR_RETURN(bj::value v, parseArgValue(depth + 1));
        items.push_back(std::move(v));
      }
      KS_TRY_WRAP(expectAndReturn(TokenType::kRBracket), "expected ']'");
      // An empty list is an absent one.
      if (items.empty()) return bj::value(nullptr);
      return bj::value(std::move(items));
    }
    default:
      return unexpectedToken(t);
  }
}

Result<Enum> Parser::parseEnum() {
  advance();
  skipNewlines();
  auto name = expectAndReturn(TokenType::kIdent);
  if (!name) return std::move(name).error().wrap("expected enum name");
  skipNewlines();
  KS_TRY_WRAP(expectAndReturn(TokenType::kLBrace), "expected '{'");

  Enum e;
  e.name = std::move((*name)->value);
  for (;;) {
    skipNewlines();
    if (check(TokenType::kRBrace) || isAtEnd()) break;
    // Members need no separator: line feeds are skipped when present, but "A B" on one line gives
    // two values.
    auto member = expectAndReturn(TokenType::kIdent);
    if (!member) return std::move(member).error().wrap("expected enum value");
    EnumValue v;
    v.name = std::move((*member)->value);
    // One attribute at most, read leniently: `@map("x"` still sets the
    // database name, and whatever a failed step leaves in place is met by
    // the next pass as a member.
    if (check(TokenType::kAt)) {
      advance();
      if (check(TokenType::kIdent)) {
        // The identifier is consumed whether or not it is "map", so a plain @other is dropped
        // without an error. In @other("x") the parenthesis remains and fails as the next member.
        const bool isMap = advance().value == "map";
        if (isMap && check(TokenType::kLParen)) {
          advance();
          if (check(TokenType::kString)) v.dbName = advance().value;
          if (check(TokenType::kRParen)) advance();
        }
      }
    }
    e.values.push_back(std::move(v));
  }
  KS_TRY_WRAP(expectAndReturn(TokenType::kRBrace), "expected '}'");
  return e;
}

}  // namespace

Result<Schema> Parse(std::string_view input) {
  // The lexer reads the input in place, but tokens own their text, so the returned Schema does not
  // depend on the input staying alive.
  Lexer lexer(input);
  Result<std::vector<Token>> tokens = lexer.Tokenize();
  if (!tokens) return std::move(tokens).error().wrap("lexer error");
  Parser p(std::move(*tokens));
  return p.Parse();
}

}  // namespace kestrum::schema
