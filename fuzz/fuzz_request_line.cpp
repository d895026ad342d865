// Feeds arbitrary bytes to the server as one request line.
//
// Oracles: every line gets exactly one response line, which is valid JSON
// ending in one line feed; whenever the envelope decodes, the params text
// handed to the handler is itself exactly one valid JSON value (or empty).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"
#include "protocol/decode.h"
#include "protocol/request.h"
#include "protocol/server.h"

namespace {

using namespace kestrum;
using namespace kestrum::protocol;

// Decodes params like a real handler and writes them back.
Result<std::string> roundTrip(const Context&, std::string_view params) {
  if (params.empty()) return std::string("null");
  Result<bj::value> v = json::Parse(params);
  if (!v) std::abort();  // the envelope handed over text that is no JSON value
  KS_ASSIGN_OR_RETURN(bj::object obj, DecodeParamsObject(params));
  std::string s;
  int64_t i = 0;
  bool b = false;
  const bj::object* o = nullptr;
  const bj::array* a = nullptr;
  KS_TRY(ReadString(obj, "s", s));
  KS_TRY(ReadInt64(obj, "i", i));
  KS_TRY(ReadBool(obj, "b", b));
  KS_TRY(ReadObject(obj, "o", o));
  KS_TRY(ReadArray(obj, "a", a));
  std::string out;
  json::JsonWriter w(out);
  w.Value(*v);
  return ResultText(w, std::move(out));
}

Server& server() {
  static Server* s = [] {
    auto* srv = new Server(-1, -1);
    srv->RegisterHandler("echo", roundTrip);
    return srv;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Context ctx;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::string resp = server().HandleLine(ctx, line);
  if (resp.empty() || resp.back() != '\n') std::abort();
  std::string_view body(resp.data(), resp.size() - 1);
  if (body.find('\n') != std::string_view::npos) std::abort();
  if (!json::Parse(body)) std::abort();

  Result<Request> req = DecodeRequest(line);
  if (req && !req->params.empty() && !json::Parse(req->params)) std::abort();
  return 0;
}
