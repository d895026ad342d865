// In-process request handling: one line in, one response line out
// (envelope decoding, dispatch, handler, encoding), on the calling thread;
// and the whole server over pipes (read loop, hand-off to the workers,
// response writes), driven by the benchmark thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "common/json.h"
#include "protocol/decode.h"
#include "protocol/request.h"
#include "protocol/methods.h"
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
    methods = Methods::BindReduced(server, schema);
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
  std::unique_ptr<Methods> methods;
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

double processCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// A server reading from one pipe and writing to another, its read loop on
// a thread of its own. "blob" answers with a JSON string of `resultBytes`
// bytes (quotes included).
class PipeServer {
 public:
  explicit PipeServer(std::size_t resultBytes) {
    if (::pipe2(in_, O_CLOEXEC) != 0 || ::pipe2(out_, O_CLOEXEC) != 0) std::abort();
    server_ = std::make_unique<Server>(in_[0], out_[1]);
    methods_ = Methods::BindReduced(*server_, schema_);
    std::string blob = "\"" + std::string(resultBytes > 2 ? resultBytes - 2 : 0, 'x') + "\"";
    server_->RegisterHandler("blob", [blob](const Context&, std::string_view) -> Result<std::string> {
      return blob;
    });
    loop_ = std::thread([this] { (void)server_->Start(ctx_); });
    ReadLines(1);  // the ready line
  }
  ~PipeServer() {
    ::close(in_[1]);
    loop_.join();
    server_.reset();
    ::close(in_[0]);
    ::close(out_[0]);
    ::close(out_[1]);
  }

  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(in_[1], bytes.data(), bytes.size());
      if (n <= 0) std::abort();
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until `count` more line feeds have arrived. The server writes
  // nothing unasked, so no bytes of a later line are read ahead.
  void ReadLines(std::size_t count) {
    while (count > 0) {
      ssize_t n = ::read(out_[0], buf_.data(), buf_.size());
      if (n <= 0) std::abort();
      const char* p = buf_.data();
      const char* end = p + n;
      while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        --count;
        p = static_cast<const char*>(nl) + 1;
      }
    }
  }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  schema::Schema schema_;
  Context ctx_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Methods> methods_;
  std::thread loop_;
  std::string buf_ = std::string(1 << 16, '\0');
};

// Batches of range(0) requests written at once, then all their responses
// read; range(1) is the result size (0: "ping").
void BM_ServeOverPipes(benchmark::State& state) {
  const auto inFlight = static_cast<std::size_t>(state.range(0));
  const auto resultBytes = static_cast<std::size_t>(state.range(1));
  PipeServer ps(resultBytes);
  std::string batch;
  for (std::size_t i = 1; i <= inFlight; ++i) {
    batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":")" +
             (resultBytes == 0 ? "ping" : "blob") + "\"}\n";
  }
  const double cpuBefore = processCpuNs();
  for (auto _ : state) {
    ps.Write(batch);
    ps.ReadLines(inFlight);
  }
  const auto items = state.iterations() * static_cast<int64_t>(inFlight);
  // The CPU of every thread (read loop, workers and this one), which the
  // CPU column leaves out.
  state.counters["process_cpu_ns_per_request"] = (processCpuNs() - cpuBefore) / static_cast<double>(items);
  state.SetItemsProcessed(items);
  if (resultBytes > 0) {
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(inFlight * resultBytes));
  }
}
BENCHMARK(BM_ServeOverPipes)
    ->ArgNames({"inflight", "result"})
    ->Args({1, 0})
    ->Args({32, 0})
    ->Args({4, 1 << 20})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
