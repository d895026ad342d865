#include "protocol/query_methods.h"

#include <utility>

#include "common/json.h"
#include "protocol/decode.h"
#include "protocol/server.h"

namespace kestrum::protocol {

namespace {

const bj::object& emptyArgs() {
  static const bj::object kEmpty;
  return kEmpty;
}

struct RawParams {
  std::string query;
  connector::Args args;
};

Result<RawParams> decodeRawParams(std::string_view params) {
  KS_ASSIGN_OR_RETURN(bj::object obj, DecodeParamsObject(params));
  RawParams p;
  KS_TRY(ReadString(obj, "query", p.query));
  const bj::array* args = nullptr;
  KS_TRY(ReadArray(obj, "args", args));
  if (args != nullptr) {
    // The params object is ours: its argument values are moved, not copied.
    auto* owned = const_cast<bj::array*>(args);
    p.args.reserve(owned->size());
    for (bj::value& v : *owned) p.args.push_back(std::move(v));
  }
  return p;
}

}  // namespace

Result<std::string> HandleQuery(engine::Engine& eng, const Context& ctx,
                                std::string_view params, std::string_view decodeMessage) {
  auto obj = DecodeParamsObject(params);
  if (!obj) return std::move(obj).error().wrap(decodeMessage);
  std::string model, action;
  const bj::object* args = nullptr;
  Status st = ReadString(*obj, "model", model);
  if (st) st = ReadString(*obj, "action", action);
  if (st) st = ReadObject(*obj, "args", args);
  if (!st) return std::move(st).error().wrap(decodeMessage);

  // {"data": ...}, the data written by the engine straight into the text.
  std::string out = "{\"data\":";
  KS_TRY(eng.ExecuteJson(ctx, model, action, args != nullptr ? *args : emptyArgs(), out));
  out.push_back('}');
  return out;
}

Result<std::string> HandleExecuteRaw(engine::Engine& eng, const Context& ctx,
                                     std::string_view params) {
  KS_ASSIGN_OR_RETURN(RawParams p, decodeRawParams(params));
  KS_ASSIGN_OR_RETURN(bj::value result, eng.ExecuteRaw(ctx, p.query, p.args));
  std::string out;
  json::JsonWriter w(out);
  w.Value(result);
  return ResultText(w, std::move(out));
}

Result<std::string> HandleQueryRaw(engine::Engine& eng, const Context& ctx,
                                   std::string_view params) {
  KS_ASSIGN_OR_RETURN(RawParams p, decodeRawParams(params));
  KS_ASSIGN_OR_RETURN(bj::array rows, eng.QueryRaw(ctx, p.query, p.args));
  std::string out;
  json::JsonWriter w(out);
  w.Value(bj::value(std::move(rows)));
  return ResultText(w, std::move(out));
}

}  // namespace kestrum::protocol
