// The request envelope of one line and the response lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrum::protocol {

struct Request {
  std::string jsonrpc;     // "jsonrpc"; empty when absent or null
  int64_t id = 0;          // "id"; 0 when absent or null
  std::string method;      // "method"; empty when absent or null
  std::string_view params; // exact text of "params" (points into the line);
                           // "null" for null, empty when absent
};

// Decodes one request line (a trailing line feed is white space). The
// whole line must be exactly one JSON value with nesting up to
// json::kMaxDepth; a JSON object, or null, which leaves every field at its
// zero value. Keys match field names exactly or without regard to ASCII
// case, the last matching key wins, unknown keys are ignored. "id" must be
// written as a plain integer in the int64 range (1.0, 1e2 and "1" fail).
// The error message describes the fault ("syntax error at offset 9",
// "field \"id\": expected an integer, got string").
Result<Request> DecodeRequest(std::string_view line);

// The members of a request's params that the server itself looks at, as
// the texts of their string values (empty when absent, not a string, or
// written with escapes): "action" (for the request counters) and
// "traceparent" (for the statements, unchecked here). Top-level keys of
// a params object only, matched exactly. `params` is Request::params of a
// line DecodeRequest accepted.
struct ParamsTags {
  std::string_view action;
  std::string_view traceparent;
};
ParamsTags ScanParamsTags(std::string_view params);

// Response lines, line feed included, keys in wire order.
std::string SuccessLine(int64_t id, std::string_view resultJson);
// `dataJson`, when not empty, is the JSON text of the error's "data".
std::string ErrorLine(int64_t id, int code, std::string_view message,
                      std::string_view dataJson = {});
// An error line whose id is null: for a line whose id cannot be known.
std::string NullIdErrorLine(int code, std::string_view message);
std::string ParseErrorLine(std::string_view data);

// A success line in its three parts, so that a large result can be written
// without copying it into the line: SuccessLine(id, r) is exactly
// SuccessHead(id).text(), SuccessBody(r) and kSuccessTail in this order.
class SuccessHead {
 public:
  // {"jsonrpc":"2.0","id":<id>,"result":
  explicit SuccessHead(int64_t id);
  std::string_view text() const { return {buf_, len_}; }

 private:
  char buf_[64];
  std::size_t len_ = 0;
};
// The result as written: "null" in place of an empty text.
inline std::string_view SuccessBody(std::string_view resultJson) {
  return resultJson.empty() ? std::string_view("null") : resultJson;
}
inline constexpr std::string_view kSuccessTail = "}\n";

// JSON-RPC 2.0 error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInternalError = -32603;

}  // namespace kestrum::protocol
