// The JSON-RPC 2.0 server on the engine's standard input and output.
//
// One request per line in, one response per line out, a ready
// notification first. Each accepted line is served on one of at most
// kMaxInFlight worker threads; the read loop does not read the next line
// while all of them are busy. Responses are written in the order in which
// requests finish, each as one whole line in a single writev() under the
// write lock (a success as envelope head, the handler's result text as it
// is, and the envelope tail).
//
// The server knows nothing about methods: they are registered as Handlers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/context.h"
#include "common/json.h"
#include "common/result.h"

namespace kestrum::protocol {

// The engine's version, written in the ready notification and the banner.
inline constexpr std::string_view kVersion = "0.3.0";

// A method handler. `params` is the exact source text of the request's
// "params" value ("null" when the key holds null, empty when the key is
// absent); the handler decodes it itself (protocol/decode.h).
//
// On success the handler returns the already-serialised JSON text of its
// result, written with json::JsonWriter. An Error becomes a -32603 response
// carrying the error's whole message; an Error of kind ErrorKind::kMarshal
// (see ResultText) becomes the fixed "marshal error" line with id 0.
//
// Handlers run concurrently on worker threads and all receive the root
// context.
using Handler = std::function<Result<std::string>(const Context& ctx, std::string_view params)>;

// The result text of a handler that wrote `out` through `w`: `out` itself,
// or a kMarshal error when the writer met a value it cannot write (NaN,
// infinity).
Result<std::string> ResultText(const json::JsonWriter& w, std::string out);

class Server {
 public:
  // Largest number of requests in progress at once.
  static constexpr std::size_t kMaxInFlight = 32;
  // The unit of reading from the input.
  static constexpr std::size_t kReadBufferSize = 4096;

  // Reads requests from `inFd` and writes responses to `outFd`; neither is
  // closed by the server.
  explicit Server(int inFd = 0, int outFd = 1);
  // Stops the worker threads, waiting for requests still being served.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sets the handler for `method`, replacing an earlier one. Safe at any
  // time, also while Start runs.
  void RegisterHandler(std::string method, Handler h);

  // Writes the ready notification, then reads and dispatches lines until
  // the input ends (returns Ok; a last line without line feed is dropped),
  // the input fails ("read error: <cause>") or `ctx` is cancelled (the
  // cancellation error, noticed after the next line has been read or while
  // waiting for a free slot). Does not wait for requests still in
  // progress: they are abandoned, and no response is written once Start
  // has returned (the process is about to end). Call at most once.
  Status Start(Context& ctx);

  // From now on no response line is written; for "shutdown", which ends
  // the process without answering anything still in progress.
  void StopOutput();

  // Serves one line synchronously on the calling thread and returns the
  // response line, line feed included, without writing it anywhere. For
  // tests, benchmarks and fuzzing; Start serves lines the same way.
  std::string HandleLine(const Context& ctx, std::string_view line) const;

  // Number of worker threads started so far (never more than
  // kMaxInFlight). For tests.
  std::size_t WorkerCount() const;

 private:
  struct Worker;
  struct Reply;

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  std::shared_ptr<const Handler> lookup(std::string_view method) const;
  // The response to `line`: HandleLine without building a success line.
  Reply reply(const Context& ctx, std::string_view line) const;
  // Writes the parts as one line, in one writev() unless the output takes
  // less; empty parts are skipped.
  void writeParts(std::string_view a, std::string_view b = {}, std::string_view c = {});
  // reply() and its write, never throwing.
  void serveLine(const Context& ctx, std::string_view line);
  // Hands `line` to an idle worker or a new one; a slot has been taken.
  // False, with `line` untouched, when no thread could be started.
  bool dispatch(std::string& line, const Context& ctx);
  void workerLoop(Worker* w);
  // Gives back a slot taken by the read loop, waking the loop when it
  // waits for one.
  void releaseSlot();
  Status readLoop(Context& ctx);

  int inFd_;
  int outFd_;

  // Guards handlers_: exclusive to register, shared to look up.
  mutable std::shared_mutex handlersMu_;
  // Shared pointers, so that a handler replaced while it runs stays alive.
  std::unordered_map<std::string, std::shared_ptr<const Handler>, NameHash, std::equal_to<>>
      handlers_;

  // Serialises response lines; guards outputStopped_.
  std::mutex writeMu_;
  bool outputStopped_ = false;

  // Slots in use (the low bits; only the read loop takes one, a worker
  // gives its slot back when done), with kSlotWaiter set while the read
  // loop sleeps on the word for a slot and kSlotCancelled set when the
  // read loop's context is cancelled.
  static constexpr std::uint32_t kSlotWaiter = 1u << 30;
  static constexpr std::uint32_t kSlotCancelled = 1u << 31;
  static constexpr std::uint32_t kSlotCount = kSlotWaiter - 1;
  std::atomic<std::uint32_t> slots_{0};

  // The pool, grown by the read loop only. Bit i of idle_ is set while
  // workers_[i] waits for a job; the worker sets it, only the read loop
  // clears it, so a worker found idle stays idle until it is given a job.
  static_assert(kMaxInFlight <= 32);
  std::unique_ptr<Worker> workers_[kMaxInFlight];
  std::atomic<std::size_t> workerCount_{0};
  std::atomic<std::uint32_t> idle_{0};
};

}  // namespace kestrum::protocol
