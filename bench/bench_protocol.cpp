// In-process request handling: one line in, one response line out
// (envelope decoding, dispatch, handler, encoding), on the calling thread.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.h"
#include "protocol/decode.h"
#include "protocol/request.h"
#include "protocol/schema_methods.h"
#include "protocol/server.h"
#include "schema/model.h"

namespace {

using namespace kestrum;
using namespace kestrum::protocol;

// A query-shaped request of about 300 bytes.
constexpr std::string_view kQueryLine =
    R"({"jsonrpc":"2.0","id":12345,"method":"echo","params":{"model":"User","action":"findMany",)"
    R"("args":{"where":{"email":{"contains":"example.com"},"age":{"gte":18},"role":{"in":["USER","ADMIN"]}},)"
    R"("include":{"posts":{"where":{"published":true},"take":10}},"orderBy":{"createdAt":"desc"},"take":50,"skip":100}}})"
    "\n";

constexpr std::string_view kPingLine = R"({"jsonrpc":"2.0","id":7,"method":"ping"})" "\n";

struct Fixture {
  Fixture() {
    RegisterReducedMethods(server, schema);
    // Decodes params like the "query" handler does and answers {"data":null}.
    server.RegisterHandler("echo", [](const Context&, std::string_view params) -> Result<std::string> {
      KS_ASSIGN_OR_RETURN(bj::object obj, DecodeParamsObject(params));
      std::string model, action;
      const bj::object* args = nullptr;
      KS_TRY(ReadString(obj, "model", model));
      KS_TRY(ReadString(obj, "action", action));
      KS_TRY(ReadObject(obj, "args", args));
      std::string out;
      json::JsonWriter w(out);
      w.BeginObject();
      w.Key("data");
      w.Null();
      w.EndObject();
      return ResultText(w, std::move(out));
    });
  }
  schema::Schema schema;
  Server server{-1, -1};
  Context ctx;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_HandlePingLine(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::string resp = f.server.HandleLine(f.ctx, kPingLine);
    benchmark::DoNotOptimize(resp);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandlePingLine);

void BM_HandleQueryShapedLine(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::string resp = f.server.HandleLine(f.ctx, kQueryLine);
    benchmark::DoNotOptimize(resp);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kQueryLine.size()));
}
BENCHMARK(BM_HandleQueryShapedLine);

void BM_DecodeEnvelope(benchmark::State& state) {
  for (auto _ : state) {
    auto req = DecodeRequest(kQueryLine);
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kQueryLine.size()));
}
BENCHMARK(BM_DecodeEnvelope);

void BM_ParseErrorLine(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string_view bad = R"({"jsonrpc":"2.0","id":1,"method":"ping",)" "\n";
  for (auto _ : state) {
    std::string resp = f.server.HandleLine(f.ctx, bad);
    benchmark::DoNotOptimize(resp);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseErrorLine);

}  // namespace

BENCHMARK_MAIN();
