// The JSON-RPC 2.0 server on the engine's standard input and output.
//
// One request per line in, one response per line out, a ready
// notification first. Lines are served on a pool of at most kMaxInFlight
// threads, started as needed; a thread that has answered a line reads the
// next one itself (leader and followers: one free thread at a time holds
// the input), so nothing is read while every thread is busy. Responses
// are written in the order in which requests finish, each as one whole
// line in a single writev() under the write lock (a success as envelope
// head, the handler's result text as it is, and the envelope tail).
//
// A line longer than the bound (its bytes before the line feed) is never
// held whole: once past the bound its bytes are dropped up to its line
// feed, and the line is answered with a -32600 error of id null.
//
// The server knows nothing about methods: they are registered as Handlers.
#pragma once

#include <atomic>
#include <chrono>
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
#include "protocol/request_metrics.h"
#include "schema/model.h"

namespace kestrum::protocol {

// The engine's version, written in the ready notification and the banner.
inline constexpr std::string_view kVersion = "0.3.0";

// A method handler. `params` is the exact source text of the request's
// "params" value ("null" when the key holds null, empty when the key is
// absent); the handler decodes it itself (protocol/decode.h).
//
// On success the handler returns the already-serialised JSON text of its
// result, written with json::JsonWriter. An Error becomes a -32603 response
// carrying the error's whole message and, as "data", its typed members
// (protocol/error_data.h); an Error of kind ErrorKind::kMarshal
// (see ResultText) answers the request's own id with a message that starts
// with "marshal error" and names what could not be written.
//
// Handlers run concurrently on worker threads. Each receives a view of the
// root context (Context(parent, values)) carrying the request's id and its
// valid "traceparent"; anything kept beyond the request keeps ctx.root().
using Handler = std::function<Result<std::string>(const Context& ctx, std::string_view params)>;

// The result text of a handler that wrote `out` through `w`: `out` itself,
// or the writer's kMarshal error when it met a value it cannot write (NaN,
// infinity).
Result<std::string> ResultText(const json::JsonWriter& w, std::string out);

class Server {
 public:
  // Largest number of requests in progress at once.
  static constexpr std::size_t kMaxInFlight = 32;
  // Largest number of requests that may wait for a pooled database
  // connection at once (the pool's maxWaiting). The other slots stay for
  // requests that need no new connection (those of open transactions,
  // which end them and give connections back; requests without a
  // database), so that input is always read and served even when open
  // transactions hold every connection.
  static constexpr std::size_t kMaxWaitingForConnection = kMaxInFlight - 4;
  // The unit of reading from the input.
  static constexpr std::size_t kReadBufferSize = 4096;
  // The default bound of a request line, line feed not counted: room for
  // large batches of rows.
  static constexpr std::size_t kDefaultMaxLineBytes = std::size_t{256} << 20;

  // Reads requests from `inFd` and writes responses to `outFd`; neither is
  // closed by the server. Lines longer than `maxLineBytes` (0: the
  // default) are answered with an error instead of being served.
  explicit Server(int inFd = 0, int outFd = 1, std::size_t maxLineBytes = 0);
  // Stops the worker threads, waiting for requests still being served.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sets the handler for `method`, replacing an earlier one. Safe at any
  // time, also while Start runs.
  void RegisterHandler(std::string method, Handler h);

  // The schema whose model and field names the "data" of error answers
  // uses (ErrorData); none by default. Set before Start; `s` must outlive
  // the server's read loop.
  void SetErrorSchema(const schema::Schema* s) { errorSchema_ = s; }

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

  // Appends the request counters (RequestMetrics::Write).
  void WriteRequestMetrics(std::string& out) const;

  // After Start has returned: waits until no request is in progress any
  // more, or `timeout` has passed; true when none is. For the end of the
  // process, once the root context has been cancelled, so that statements
  // still running are cancelled on the server before the process exits.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

 private:
  struct Worker;
  struct Reply;

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  // A handler and the slot of its method in requests_.
  struct Registered {
    Handler fn;
    std::size_t metricSlot;
  };
  std::shared_ptr<const Registered> lookup(std::string_view method) const;
  // The response to `line`: HandleLine without building a success line.
  Reply reply(const Context& ctx, std::string_view line) const;
  // Writes the parts as one line, in one writev() unless the output takes
  // less; empty parts are skipped.
  void writeParts(std::string_view a, std::string_view b = {}, std::string_view c = {});
  // reply() and its write, never throwing; the size of the answer.
  std::size_t serveLine(const Context& ctx, std::string_view line);

  // The reader token (see reader_). acquireReader takes it for a free
  // thread, sleeping while another holds it; `counted` when the thread
  // is already counted free. False once the server stops, and on Start's
  // own thread once the input has ended.
  bool acquireReader(bool counted, bool onStart);
  // Gives the token back, waking one sleeping follower; `busy` when the
  // holder goes on to serve a line. False, with the token kept, when the
  // context has been cancelled meanwhile.
  bool releaseReader(bool busy);
  // With the token held: the next non-empty line, line feed included, or
  // false with how the input ended. A line over the bound comes back
  // empty, its bytes dropped.
  bool takeLine(std::string& line, Status& end);
  // With the token held: ends the input for good with `st`, the result of
  // Start; the token is never given back.
  void finish(Status st);
  // The cancel callback of Start.
  void cancelReader();
  // With the token held: starts one more thread, counted free, unless the
  // pool is full or the thread cannot be started.
  void spawnWorker();
  // Takes a line, serves it, again: the body of every pool thread, and of
  // Start's own thread when no thread could be started (then it returns
  // the result of Start once the input has ended).
  Status serveLoop(bool onStart);
  Status readLoop(Context& ctx);

  int inFd_;
  int outFd_;
  const schema::Schema* errorSchema_ = nullptr;
  const std::size_t maxLineBytes_;
  // The answer to a line over the bound.
  const std::string tooLongLine_;

  // Guards handlers_: exclusive to register, shared to look up.
  mutable std::shared_mutex handlersMu_;
  // Shared pointers, so that a handler replaced while it runs stays alive.
  std::unordered_map<std::string, std::shared_ptr<const Registered>, NameHash, std::equal_to<>>
      handlers_;
  // Counted in reply(); method slots assigned under handlersMu_.
  mutable RequestMetrics requests_;

  // Serialises response lines; guards outputStopped_.
  std::mutex writeMu_;
  bool outputStopped_ = false;

  // The reader token and the count of free threads. kHeld: a thread
  // holds the token and owns the input (buf_, begin_, end_, pending_, the
  // fd) and the pool's growth. kCancelled: Start's context was cancelled
  // while the token was held. kFinished: the input has ended (result_
  // says how); the token stays held. kStop: the server is being
  // destroyed. The count of free threads (not serving a request: the
  // holder, followers, threads on their way to the token) is at
  // kFreeShift; the count of followers that sleep on the word, or are
  // about to, at kSleeperShift.
  static constexpr std::uint32_t kHeld = 1;
  static constexpr std::uint32_t kCancelled = 2;
  static constexpr std::uint32_t kFinished = 4;
  static constexpr std::uint32_t kStop = 8;
  static constexpr unsigned kFreeShift = 8;
  static constexpr std::uint32_t kFreeUnit = 1u << kFreeShift;
  static constexpr std::uint32_t kFreeMask = 0xffu << kFreeShift;
  static constexpr unsigned kSleeperShift = 16;
  static constexpr std::uint32_t kSleeperUnit = 1u << kSleeperShift;
  static constexpr std::uint32_t kSleeperMask = 0xffu << kSleeperShift;
  static_assert(kMaxInFlight + 1 < 0xff);
  std::atomic<std::uint32_t> reader_{0};

  // Owned by the token holder: the read buffer (unread bytes in
  // [begin_, end_)) and the first line, read by Start's thread before the
  // first worker starts (hasPending_: pending_ holds it, empty when the
  // line was over the bound).
  std::string buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string pending_;
  bool hasPending_ = false;
  // Start's own thread serves lines as well (no thread could be started
  // for the first one), so the pool has one slot less.
  bool startServes_ = false;
  const Context* ctx_ = nullptr;

  // Requests being served right now (WaitIdle).
  std::atomic<std::uint32_t> serving_{0};

  // Set to 1 once result_ holds the result of Start; Start's thread
  // sleeps on it.
  std::atomic<std::uint32_t> done_{0};
  Status result_ = Ok();

  // A thread keeps its line's memory across requests up to this size.
  static constexpr std::size_t kKeepLineCapacity = 64 << 10;
  // After a request line or an answer of this size, the allocator's free
  // memory goes back to the system: such a request leaves far more free
  // than the allocator's own top pad keeps, and trimming costs little
  // beside it.
  static constexpr std::size_t kTrimAfterBytes = std::size_t{16} << 20;

  // The pool, grown by the token holder only.
  std::unique_ptr<Worker> workers_[kMaxInFlight];
  std::atomic<std::size_t> workerCount_{0};
};

}  // namespace kestrum::protocol
