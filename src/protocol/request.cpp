/*
 * Turns one line of JSON-RPC text into a Request and builds the lines that answer it.
 * DecodeRequest first has the whole line checked by a parser that builds no value, then walks it
 * with small scanners that cut out the envelope's fields. That order is required, because the
 * scanners index without bounds tests. ScanParamsTags later walks the params span in the same way
 * and depends on the same check. On the way out, error lines go through JsonWriter, while success
 * lines are joined from a head, a body and a tail.
 */
#include "protocol/request.h"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cstring>
#include <optional>

#include "common/json.h"
#include "common/text.h"
#include "protocol/decode.h"

namespace kestrum::protocol {

namespace {

// A Boost.JSON event handler that accepts everything: the basic parser
// then only checks syntax, UTF-8 and nesting depth, without building a
// value.
struct ValidateOnly {
  // The largest size_t values put no practical limit on sizes, which leaves nesting depth as the
  // one limit set here.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using ec_t = boost::system::error_code;
  using sv_t = bj::string_view;
  // Returning true lets the parse go on. No handler sets an error, so a failure can come only from
  // the parser itself.
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(std::size_t, ec_t&) { return true; }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t, ec_t&) { return true; }
  bool on_key_part(sv_t, std::size_t, ec_t&) { return true; }
  bool on_key(sv_t, std::size_t, ec_t&) { return true; }
  bool on_string_part(sv_t, std::size_t, ec_t&) { return true; }
  bool on_string(sv_t, std::size_t, ec_t&) { return true; }
  bool on_number_part(sv_t, ec_t&) { return true; }
  bool on_int64(int64_t, sv_t, ec_t&) { return true; }
  bool on_uint64(uint64_t, sv_t, ec_t&) { return true; }
  bool on_double(double, sv_t, ec_t&) { return true; }
  bool on_bool(bool, ec_t&) { return true; }
  bool on_null(ec_t&) { return true; }
  bool on_comment_part(sv_t, ec_t&) { return true; }
  bool on_comment(sv_t, ec_t&) { return true; }
};

// Checks that `text` is exactly one JSON value (white space around it
// allowed). The error describes the first fault.
Status validate(std::string_view text) {
  bj::parse_options opts;
  opts.max_depth = json::kMaxDepth;
  bj::basic_parser<ValidateOnly> p(opts);
  boost::system::error_code ec;
  // False says that no more input follows, so a line that breaks off inside a value is an error
  // rather than a pause.
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec) return Error(json::DescribeError(ec, n));
  // The parser stops after the first complete value: for "{} {}" it reports no error, but n falls
  // short of the end and becomes the offset in the message.
  if (n != text.size()) {
    boost::system::error_code extra = bj::error::extra_data;
    return Error(json::DescribeError(extra, n));
  }
  return Ok();
}

// The scanners below run only over text that validate() accepted, so they
// need not check syntax.

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipWs(std::string_view s, std::size_t i) {
  while (i < s.size() && isWs(s[i])) ++i;
  return i;
}

// `i` is at an opening quote; returns the index after the closing one.
std::size_t skipString(std::string_view s, std::size_t i) {
  ++i;
  for (;;) {
    // Valid text has a closing quote, so memchr finds one. In "a\"b" the quote at index 3 follows
    // one backslash and is passed over; the one at index 5 follows none, and 6 is returned.
    const void* hit = std::memchr(s.data() + i, '"', s.size() - i);
    std::size_t q = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
    // The quote is escaped when an odd number of backslashes precede it.
    std::size_t bs = 0;
    while (q - bs > i && s[q - bs - 1] == '\\') ++bs;
    if (bs % 2 == 0) return q + 1;
    i = q + 1;
  }
}

// `i` is at the first byte of a value; returns the index after its end.
std::size_t skipValue(std::string_view s, std::size_t i) {
  char c = s[i];
  if (c == '"') return skipString(s, i);
  if (c == '{' || c == '[') {
    // One counter serves braces and brackets alike, since valid text pairs them correctly. For
    // {"a":[1]} the depth goes 1, 2, 1, 0 and the result is 9.
    std::size_t depth = 0;
    while (true) {
      c = s[i];
      // Strings are jumped over whole, so that a brace or bracket inside one does not change the
      // depth.
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
  }
  while (i < s.size() && !isWs(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// The text of a string literal span (quotes included).
std::string decodeString(std::string_view lit) {
  std::string_view body = lit.substr(1, lit.size() - 2);
  if (body.find('\\') == std::string_view::npos) return std::string(body);
  // Escapes are rare in envelope keys and values; let the full parser
  // decode them.
  boost::system::error_code ec;
  // The error code is left unread: the literal comes from text that already passed validate(), so
  // it parses as a string.
  bj::value v = bj::parse(bj::string_view(lit.data(), lit.size()), ec);
  const bj::string& str = v.get_string();
  return std::string(str.data(), str.size());
}

// The first byte is enough to tell the kinds of valid JSON values apart; what is left for the
// default is a digit or a minus sign.
std::string_view kindOfLiteral(char c) {
  switch (c) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

enum class Field { kNone, kJsonrpc, kId, kMethod, kParams };

Field fieldOf(std::string_view key) {
  // Exact and case-insensitive matches name the same field, so one
  // case-insensitive comparison covers both.
  switch (key.size()) {
    case 2: return EqualFoldAscii(key, "id") ? Field::kId : Field::kNone;
    case 6:
      if (EqualFoldAscii(key, "method")) return Field::kMethod;
      if (EqualFoldAscii(key, "params")) return Field::kParams;
      return Field::kNone;
    case 7: return EqualFoldAscii(key, "jsonrpc") ? Field::kJsonrpc : Field::kNone;
    default: return Field::kNone;
  }
}

Error fieldTypeError(std::string_view field, std::string_view want, char first) {
  std::string m = "field \"";
  m.append(field).append("\": expected ").append(want).append(", got ").append(kindOfLiteral(first));
  return Error(std::move(m));
}

// A null clears `out` instead of leaving it, so a later null also wipes the value of an earlier
// duplicate key.
Status decodeText(std::string_view field, std::string_view lit, std::string& out) {
  if (lit[0] == 'n') {
    out.clear();
    return Ok();
  }
  if (lit[0] != '"') return fieldTypeError(field, "a string", lit[0]);
  out = decodeString(lit);
  return Ok();
}

Status decodeId(std::string_view lit, int64_t& out) {
  if (lit[0] == 'n') {
    out = 0;
    return Ok();
  }
  if (lit[0] != '-' && (lit[0] < '0' || lit[0] > '9')) return fieldTypeError("id", "an integer", lit[0]);
  // This test comes after the one on the first byte, so the letter e in true or false cannot reach
  // it and they get the type error instead.
  if (lit.find_first_of(".eE") != std::string_view::npos) {
    return Error("field \"id\": expected an integer, got a number with a fraction or exponent");
  }
  int64_t v = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // Digits that do not fit int64_t, such as 9223372036854775808, set an error code here, and `out`
  // keeps its former value.
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) {
    return Error("field \"id\": integer out of range");
  }
  out = v;
  return Ok();
}

}  // namespace

// Fields are decoded as they are met, so each occurrence of a duplicate key must have the right
// type: "id":"x" followed by "id":1 still fails. The returned params view is usable only as long
// as the text behind `line`.
Result<Request> DecodeRequest(std::string_view line) {
  KS_TRY(validate(line));
  Request req;
  std::size_t i = skipWs(line, 0);
  // An empty or blank line has already failed in validate(), so there is a byte to read at i.
  if (line[i] == 'n') return req;  // null decodes as the empty request
  if (line[i] != '{') return Error("expected a JSON object, got " + std::string(kindOfLiteral(line[i])));
  i = skipWs(line, i + 1);
  // At the top of each round i is at a key's opening quote or at the closing brace. For {"id":7}
  // the key spans 1 to 5, the value 6 to 7, and i ends on the brace at 7.
  while (line[i] != '}') {
    std::size_t keyEnd = skipString(line, i);
    std::string_view keyLit = line.substr(i, keyEnd - i);
    i = skipWs(line, keyEnd);
    i = skipWs(line, i + 1);  // ':'
    std::size_t valEnd = skipValue(line, i);
    std::string_view val = line.substr(i, valEnd - i);
    i = skipWs(line, valEnd);
    if (line[i] == ',') i = skipWs(line, i + 1);

    std::string_view keyBody = keyLit.substr(1, keyLit.size() - 2);
    Field f = Field::kNone;
    if (keyBody.find('\\') == std::string_view::npos) {
      f = fieldOf(keyBody);
    } else {
      f = fieldOf(decodeString(keyLit));
    }
    switch (f) {
      case Field::kNone: break;
      case Field::kJsonrpc: KS_TRY(decodeText("jsonrpc", val, req.jsonrpc)); break;
      case Field::kMethod: KS_TRY(decodeText("method", val, req.method)); break;
      case Field::kId: KS_TRY(decodeId(val, req.id)); break;
      // The raw span is kept without decoding, so params of the wrong shape are not noticed here.
      case Field::kParams: req.params = val; break;
    }
  }
  return req;
}

ParamsTags ScanParamsTags(std::string_view s) {
  ParamsTags tags;
  std::size_t i = skipWs(s, 0);
  // Absent params give an empty view, and null or an array starts with another byte; both end here
  // with empty tags.
  if (i >= s.size() || s[i] != '{') return tags;
  i = skipWs(s, i + 1);
  while (s[i] != '}') {
    const std::size_t keyEnd = skipString(s, i);
    const std::string_view key = s.substr(i + 1, keyEnd - i - 2);
    i = skipWs(s, keyEnd);
    i = skipWs(s, i + 1);  // ':'
    const std::size_t valEnd = skipValue(s, i);
    const std::string_view val = s.substr(i, valEnd - i);
    i = skipWs(s, valEnd);
    if (s[i] == ',') i = skipWs(s, i + 1);
    // A string literal has at least its two quotes, so this drops the other kinds of value before
    // the quotes are cut off.
    if (val.size() < 2 || val[0] != '"') continue;
    const std::string_view body = val.substr(1, val.size() - 2);
    // The tags are views into the params and cannot hold decoded text, so a value with an escape
    // is passed over.
    if (body.find('\\') != std::string_view::npos) continue;
    if (key == "action") tags.action = body;
    else if (key == "traceparent") tags.traceparent = body;
  }
  return tags;
}

namespace {
// A null `id` is written as null.
void beginResponse(json::JsonWriter& w, std::optional<int64_t> id) {
  // The object stays open: the caller adds its own member and must close it.
  w.BeginObject();
  w.Field("jsonrpc", "2.0");
  w.Key("id");
  if (id) {
    w.Int(*id);
  } else {
    w.Null();
  }
}

std::string errorLine(std::optional<int64_t> id, int code, std::string_view message,
                      std::string_view dataJson = {}) {
  std::string out;
  out.reserve(64 + message.size() + dataJson.size());
  json::JsonWriter w(out);
  beginResponse(w, id);
  w.Key("error");
  w.BeginObject();
  w.Field("code", code);
  w.Field("message", message);
  if (!dataJson.empty()) {
    w.Key("data");
    // The data is JSON text already, so it is passed to Raw, unlike the message, which is plain
    // text.
    w.Raw(dataJson);
  }
  w.EndObject();
  w.EndObject();
  out.push_back('\n');
  return out;
}
}  // namespace

SuccessHead::SuccessHead(int64_t id) {
  constexpr std::string_view kBefore = "{\"jsonrpc\":\"2.0\",\"id\":";
  constexpr std::string_view kAfter = ",\"result\":";
  // The longest id, "-9223372036854775808", has 20 characters.
  static_assert(kBefore.size() + 20 + kAfter.size() <= sizeof buf_);
  // No terminator is written, so the text is bounded by len_ alone. The longest head takes 22 + 20
  // + 10 = 52 of the 64 bytes, so the result of to_chars needs no check.
  char* p = buf_;
  std::memcpy(p, kBefore.data(), kBefore.size());
  p += kBefore.size();
  p = std::to_chars(p, buf_ + sizeof buf_, id).ptr;
  std::memcpy(p, kAfter.data(), kAfter.size());
  p += kAfter.size();
  len_ = static_cast<std::size_t>(p - buf_);
}

std::string SuccessLine(int64_t id, std::string_view resultJson) {
  // The head needs a name of its own because text() is a view into its buffer, which must live
  // until the append below.
  SuccessHead head(id);
  std::string_view body = SuccessBody(resultJson);
  std::string out;
  out.reserve(head.text().size() + body.size() + kSuccessTail.size());
  out.append(head.text()).append(body).append(kSuccessTail);
  return out;
}

std::string ErrorLine(int64_t id, int code, std::string_view message,
                      std::string_view dataJson) {
  // The id converts to a filled optional, so an id of 0 is written as 0 and not as null.
  return errorLine(id, code, message, dataJson);
}

std::string NullIdErrorLine(int code, std::string_view message) {
  return errorLine(std::nullopt, code, message);
}

// Here `data` is plain text written as a string member, whereas ErrorLine expects JSON text for
// its data. The id in this line is 0.
std::string ParseErrorLine(std::string_view data) {
  std::string out;
  out.reserve(96 + data.size());
  json::JsonWriter w(out);
  beginResponse(w, 0);
  w.Key("error");
  w.BeginObject();
  w.Field("code", kParseError);
  w.Field("message", "Parse error");
  w.Field("data", data);
  w.EndObject();
  w.EndObject();
  out.push_back('\n');
  return out;
}

}  // namespace kestrum::protocol
