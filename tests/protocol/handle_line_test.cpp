// One line in, one response line out: envelope decoding, error codes and
// ids, served in process through Server::HandleLine.
#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "protocol/request.h"
#include "protocol/server.h"

namespace kestrum::protocol {
namespace {

// Echoes the raw params text as a JSON string, so tests see exactly what a
// handler received.
Result<std::string> echoParams(const Context&, std::string_view params) {
  // The writer appends to `out` by reference, so `out` is declared before `w`, and it holds a
  // complete object only once EndObject has run.
  std::string out;
  json::JsonWriter w(out);
  w.BeginObject();
  // Field escapes the text as a JSON string, so params `[1,"x"]` come back as `"[1,\"x\"]"`. A
  // request without params passes empty text, which still gives a valid object with an empty
  // string.
  w.Field("params", params);
  w.EndObject();
  return out;
}

// GoogleTest builds a new fixture object for each test, so a handler that one test replaces is
// back in its first form for the next. A handler returns JSON text, which goes into the response
// unquoted, or an Error, which becomes a -32603 response with the request's id.
class HandleLineTest : public ::testing::Test {
 protected:
  HandleLineTest() {
    server_.RegisterHandler("echo", echoParams);
    server_.RegisterHandler("ping", [](const Context&, std::string_view) -> Result<std::string> {
      return std::string(R"({"status":"pong"})");
    });
    // Each wrap puts its text and a colon in front of the message so far, so the response reads
    // from the outermost context inwards: "outer: middle: inner cause".
    server_.RegisterHandler("fail", [](const Context&, std::string_view) -> Result<std::string> {
      return Error("inner cause").wrap("middle").wrap("outer");
    });
    // Two values that JSON cannot hold are written here, and the expected message names column
    // "score" and NaN. The writer must therefore keep its first failure and not let the later
    // infinity replace it.
    server_.RegisterHandler("nan", [](const Context&, std::string_view) -> Result<std::string> {
      std::string out;
      json::JsonWriter w(out);
      w.BeginObject();
      w.Key("score");
      w.Double(std::numeric_limits<double>::quiet_NaN());
      w.Key("later");
      w.Double(std::numeric_limits<double>::infinity());
      w.EndObject();
      // The handler does not check the single writes, so a failure surfaces only here, where
      // ResultText returns the error recorded in `w` instead of the text.
      return ResultText(w, std::move(out));
    });
    // An array element has no key, so this message names no column. The handler wraps the failure
    // twice, yet the response must still start with "marshal error: " and carry the kind Marshal:
    // the prefix goes outside the added context, and the kind survives wrapping.
    server_.RegisterHandler("wrappedNan", [](const Context&, std::string_view) -> Result<std::string> {
      std::string out;
      json::JsonWriter w(out);
      w.BeginArray();
      w.Double(-std::numeric_limits<double>::infinity());
      w.EndArray();
      return w.Failure().wrap("error loading relation 'posts'").wrap("relation resolve error");
    });
    // The exception leaves the handler in place of a Result. HandleLine must turn it into
    // "internal error: boom" under the request's id, so that the caller still gets its one
    // response line.
    server_.RegisterHandler("throws", [](const Context&, std::string_view) -> Result<std::string> {
      throw std::runtime_error("boom");
    });
  }
  std::string serve(std::string_view line) { return server_.HandleLine(ctx_, line); }

  Context ctx_;
  Server server_{-1, -1};
};

struct LineCase {
  const char* name;
  std::string line;
  std::string response;  // without the line feed
};

// The id is 0 even where the line holds a readable one, as in the "method as number" case with id
// 1. `data` is pasted in without escaping, so callers write inner quotes as `\"`, which their raw
// string literals keep.
std::string parseError(std::string_view data) {
  return R"({"jsonrpc":"2.0","id":0,"error":{"code":-32700,"message":"Parse error","data":")" +
         std::string(data) + "\"}}";
}

// The cases follow the order of the checks. A line that does not decode gives -32700 with id 0, a
// wrong version gives -32600, an unknown method -32601 and a failing handler -32603, the last
// three with the request's own id. A missing or null id counts as 0. The line `null` decodes as a
// request with no fields, so it fails at the version, not as a parse error.
TEST_F(HandleLineTest, ServesEachLineAsSpecified) {
  // Offsets count bytes from 0. In `{"jsonrpc":"2.0",}` the comma is at 16 and the unexpected
  // brace at 17. In the bad UTF-8 line the method's opening quote is at 33, `p` at 34 and the bad
  // byte at 35. In the bad escape the backslash is at 34, and the error points at the `x` after
  // it, again 35.
  const LineCase cases[] = {
      {"success", R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n",
       R"({"jsonrpc":"2.0","id":1,"result":{"status":"pong"}})"},
      {"negative id", R"({"jsonrpc":"2.0","id":-42,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":-42,"result":{"status":"pong"}})"},
      {"largest id", R"({"jsonrpc":"2.0","id":9223372036854775807,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":9223372036854775807,"result":{"status":"pong"}})"},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":0,"result":{"status":"pong"}})"},
      {"no id", R"({"jsonrpc":"2.0","method":"ping"})",
       R"({"jsonrpc":"2.0","id":0,"result":{"status":"pong"}})"},
      {"keys in capitals", R"({"JSONRPC":"2.0","ID":5,"METHOD":"ping"})",
       R"({"jsonrpc":"2.0","id":5,"result":{"status":"pong"}})"},
      {"last duplicate wins", R"({"jsonrpc":"2.0","id":1,"Id":2,"method":"nope","Method":"ping"})",
       R"({"jsonrpc":"2.0","id":2,"result":{"status":"pong"}})"},
      {"escaped key and method", R"({"jsonrpc":"2.0","id":3,"meth\u006fd":"p\u0069ng"})",
       R"({"jsonrpc":"2.0","id":3,"result":{"status":"pong"}})"},
      {"unknown keys ignored", R"({"x":[1,{"y":"}"}],"jsonrpc":"2.0","id":4,"method":"ping","z":null})",
       R"({"jsonrpc":"2.0","id":4,"result":{"status":"pong"}})"},
      {"white space around", " \t{ \"jsonrpc\" : \"2.0\" , \"id\" : 6 , \"method\" : \"ping\" } \r\n",
       R"({"jsonrpc":"2.0","id":6,"result":{"status":"pong"}})"},

      {"wrong version", R"({"jsonrpc":"1.0","id":7,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
      {"no version", R"({"id":7,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
      {"version with space", R"({"jsonrpc":"2.0 ","id":7,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
      {"null request", "null",
       R"({"jsonrpc":"2.0","id":0,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},

      {"unknown method", R"({"jsonrpc":"2.0","id":9,"method":"nope"})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method 'nope' not found"}})"},
      {"no method", R"({"jsonrpc":"2.0","id":9})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method '' not found"}})"},
      {"method name escaped in message", R"({"jsonrpc":"2.0","id":9,"method":"<a\"b>"})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method '\u003ca\"b\u003e' not found"}})"},
      {"method names are case-sensitive", R"({"jsonrpc":"2.0","id":9,"method":"PING"})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method 'PING' not found"}})"},

      {"handler error keeps the chain", R"({"jsonrpc":"2.0","id":10,"method":"fail"})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32603,"message":"outer: middle: inner cause","data":{"kind":"Internal"}}})"},
      {"unwritable result", R"({"jsonrpc":"2.0","id":11,"method":"nan"})",
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32603,"message":"marshal error: column \"score\": NaN cannot be written as JSON","data":{"kind":"Marshal"}}})"},
      {"unwritable result under context", R"({"jsonrpc":"2.0","id":13,"method":"wrappedNan"})",
       R"({"jsonrpc":"2.0","id":13,"error":{"code":-32603,"message":"marshal error: relation resolve error: error loading relation 'posts': -Infinity cannot be written as JSON","data":{"kind":"Marshal"}}})"},
      {"handler throws", R"({"jsonrpc":"2.0","id":12,"method":"throws"})",
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32603,"message":"internal error: boom","data":{"kind":"Internal"}}})"},

      {"syntax error", R"({"jsonrpc":"2.0",})", parseError("syntax error at offset 17")},
      {"carriage return only", "\r\n", parseError("unexpected end of JSON input")},
      {"white space only", "   \n", parseError("unexpected end of JSON input")},
      {"truncated", R"({"jsonrpc":"2.0","id":1)", parseError("unexpected end of JSON input")},
      {"two objects", R"({"id":1}{"id":2})", parseError("extra data after JSON value at offset 8")},
      {"trailing garbage", R"({"id":1} x)", parseError("extra data after JSON value at offset 9")},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       parseError("expected a JSON object, got array")},
      {"string request", R"("ping")", parseError("expected a JSON object, got string")},
      {"number request", "42", parseError("expected a JSON object, got number")},
      {"id as text", R"({"jsonrpc":"2.0","id":"a","method":"ping"})",
       parseError(R"(field \"id\": expected an integer, got string)")},
      {"id with fraction", R"({"jsonrpc":"2.0","id":3.5,"method":"ping"})",
       parseError(R"(field \"id\": expected an integer, got a number with a fraction or exponent)")},
      {"id 1.0", R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})",
       parseError(R"(field \"id\": expected an integer, got a number with a fraction or exponent)")},
      {"id 1e2", R"({"jsonrpc":"2.0","id":1e2,"method":"ping"})",
       parseError(R"(field \"id\": expected an integer, got a number with a fraction or exponent)")},
      {"id above int64", R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"ping"})",
       parseError(R"(field \"id\": integer out of range)")},
      {"id as object", R"({"jsonrpc":"2.0","id":{},"method":"ping"})",
       parseError(R"(field \"id\": expected an integer, got object)")},
      {"id as bool", R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
       parseError(R"(field \"id\": expected an integer, got bool)")},
      {"method as number", R"({"jsonrpc":"2.0","id":1,"method":5})",
       parseError(R"(field \"method\": expected a string, got number)")},
      {"version as number", R"({"jsonrpc":2.0,"id":1,"method":"ping"})",
       parseError(R"(field \"jsonrpc\": expected a string, got number)")},
      {"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xff\"}",
       parseError("syntax error at offset 35")},
      {"bad escape", R"({"jsonrpc":"2.0","id":1,"method":"\x"})", parseError("syntax error at offset 35")},
      {"bare word", "ping", parseError("syntax error at offset 0")},
  };
  for (const auto& c : cases) {
    // The line feed is added here for each case, so a response must end in exactly one, whether
    // the request ended in "\n", "\r\n" or nothing.
    EXPECT_EQ(serve(c.line), c.response + "\n") << c.name;
  }
}

// Params must reach the handler as a slice of the request, not as a value parsed and written
// again: that would turn 2.50 into 2.5 or drop the inner spaces. The cases with brackets and
// braces inside strings check that the end of the value is not found by counting brackets alone.
TEST_F(HandleLineTest, HandsParamsOverAsExactSourceText) {
  const struct {
    const char* name;
    std::string params;  // as written in the request
    std::string seen;    // as the handler must receive it, JSON-escaped
  } cases[] = {
      {"object with spacing", R"({ "a" : [1, 2.50, "x"] })", R"({ \"a\" : [1, 2.50, \"x\"] })"},
      {"null", "null", "null"},
      {"number literal kept", "1.50e3", "1.50e3"},
      {"string with escapes and brackets", R"("a\"}]\\")", R"(\"a\\\"}]\\\\\")"},
      {"nested strings with braces", R"({"q":"}{","r":["]"]})", R"({\"q\":\"}{\",\"r\":[\"]\"]})"},
      {"empty array", "[]", "[]"},
  };
  for (const auto& c : cases) {
    // `params` is spliced in unescaped, so what the table holds is byte for byte what the line
    // contains. The response escapes it once more, which is why two backslashes in the request
    // appear as four in `seen`.
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":)" + c.params + "}";
    EXPECT_EQ(serve(line), R"({"jsonrpc":"2.0","id":1,"result":{"params":")" + c.seen + "\"}}\n")
        << c.name;
  }
  // Absent params are empty text.
  EXPECT_EQ(serve(R"({"jsonrpc":"2.0","id":2,"method":"echo"})"),
            R"({"jsonrpc":"2.0","id":2,"result":{"params":""}})" "\n");
  // The last "params" key wins, whatever its case.
  EXPECT_EQ(serve(R"({"jsonrpc":"2.0","id":3,"method":"echo","params":[1],"PARAMS":[2]})"),
            R"({"jsonrpc":"2.0","id":3,"result":{"params":"[2]"}})" "\n");
}

TEST_F(HandleLineTest, BoundsNestingOfTheWholeLine) {
  // Gives `depth` opening brackets followed by as many closing ones, so nested(2) is `[[]]`.
  auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The request object is one level, so params may nest 511 deep.
  std::string ok = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + nested(511) + "}";
  // 1 level for the object plus 511 arrays makes 512, the deepest line accepted. The ping handler
  // ignores its params, so the limit belongs to decoding the line and not to the handler.
  EXPECT_EQ(serve(ok), R"({"jsonrpc":"2.0","id":1,"result":{"status":"pong"}})" "\n");

  std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + nested(512) + "}";
  // The text before the params is 49 bytes long, so the first `[` is at offset 49 and opens level
  // 2. Level 513 is opened 511 brackets later, at 49 + 511 = 560, and that bracket is the one
  // reported.
  EXPECT_EQ(serve(deep), parseError("nesting too deep (more than 512 levels) at offset 560") + "\n");

  // Far deeper than any stack could take by recursion.
  std::string huge = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + nested(1000000) + "}";
  // The offset is the same as for 512 arrays, because scanning stops at the first bracket over the
  // limit whatever follows it.
  EXPECT_EQ(serve(huge), parseError("nesting too deep (more than 512 levels) at offset 560") + "\n");
}

TEST_F(HandleLineTest, ServesLongLines) {
  // 1 << 20 is 1048576 characters, so the line is a little over one mebibyte.
  std::string big(1 << 20, 'x');
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":")" + big + "\"}";
  // The params text includes the string's own quotes, so the echo shows each of them as `\"`
  // around the unchanged characters.
  EXPECT_EQ(serve(line), R"({"jsonrpc":"2.0","id":1,"result":{"params":"\")" + big + "\\\"\"}}\n");
}

TEST_F(HandleLineTest, ReplacesHandlerRegisteredTwice) {
  // The fixture has already registered "ping". The second registration must take over the name,
  // not fail or leave the first handler in use.
  server_.RegisterHandler("ping", [](const Context&, std::string_view) -> Result<std::string> {
    return std::string("2");
  });
  // The handler's text `2` lands in the response as a JSON number, since result text is inserted
  // as it stands and not quoted.
  EXPECT_EQ(serve(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":1,"result":2})" "\n");
}

}  // namespace
}  // namespace kestrum::protocol
