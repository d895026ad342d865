#include "protocol/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/metrics.h"
#include "common/trace_context.h"
#include "protocol/error_data.h"
#include "protocol/request.h"

namespace kestrum::protocol {

Result<std::string> ResultText(const json::JsonWriter& w, std::string out) {
  if (w.failed()) return w.Failure();
  return out;
}

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// Sleeps on `word` while it holds `expected`; may also return early. The
// caller re-reads the word either way.
void sleepOn(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
#if defined(__linux__)
  // A bare futex: std::atomic::wait spins and yields first, and its
  // notify wakes the kernel whenever any thread waits on an address that
  // shares its bucket; here the word itself says whether anyone sleeps.
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
            nullptr, nullptr, 0);
#else
  word.wait(expected, std::memory_order_acquire);
#endif
}

// Wakes the thread sleeping on `word`.
void wake(std::atomic<std::uint32_t>& word) {
#if defined(__linux__)
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
#else
  word.notify_all();
#endif
}

// Wakes every thread sleeping on `word`.
void wakeAll(std::atomic<std::uint32_t>& word) {
#if defined(__linux__)
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
#else
  word.notify_all();
#endif
}

}  // namespace

// One pooled thread; it serves requests until the server is destroyed.
struct Server::Worker {
  std::thread thread;
};

// The response to one line: a success (the handler's result text, to be
// wrapped in the envelope) or a whole response line.
struct Server::Reply {
  bool success = false;
  int64_t id = 0;
  std::string text;
};

namespace {

// Gives the allocator's free pages back to the system. The many small
// blocks of a large request (rows, values, pieces of text) are freed in
// the middle of the heap, where no trimming of its top reaches them.
void releaseFreeMemory() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

std::string tooLongAnswer(std::size_t maxLineBytes) {
  return NullIdErrorLine(kInvalidRequest, "Request line longer than " +
                                              std::to_string(maxLineBytes) + " bytes");
}

}  // namespace

Server::Server(int inFd, int outFd, std::size_t maxLineBytes)
    : inFd_(inFd),
      outFd_(outFd),
      maxLineBytes_(maxLineBytes > 0 ? maxLineBytes : kDefaultMaxLineBytes),
      tooLongLine_(tooLongAnswer(maxLineBytes_)) {}

Server::~Server() {
  // Start has returned (or never ran), so the input has ended for good
  // and the pool no longer grows. A worker still serving a request
  // finishes it first.
  const std::size_t n = workerCount_.load(std::memory_order_acquire);
  reader_.fetch_or(kStop, std::memory_order_acq_rel);
  wakeAll(reader_);
  for (std::size_t i = 0; i < n; ++i) {
    if (workers_[i]->thread.joinable()) workers_[i]->thread.join();
  }
}

void Server::RegisterHandler(std::string method, Handler h) {
  std::unique_lock<std::shared_mutex> lk(handlersMu_);
  const std::size_t slot = requests_.AddMethod(method);
  handlers_[std::move(method)] = std::make_shared<const Registered>(Registered{std::move(h), slot});
}

void Server::WriteRequestMetrics(std::string& out) const {
  std::shared_lock<std::shared_mutex> lk(handlersMu_);
  requests_.Write(out);
}

std::shared_ptr<const Server::Registered> Server::lookup(std::string_view method) const {
  std::shared_lock<std::shared_mutex> lk(handlersMu_);
  auto it = handlers_.find(method);
  if (it == handlers_.end()) return nullptr;
  return it->second;
}

std::size_t Server::WorkerCount() const { return workerCount_.load(std::memory_order_acquire); }

bool Server::WaitIdle(std::chrono::milliseconds timeout) const {
  // Polled: this runs once, at the end of the process.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (serving_.load(std::memory_order_acquire) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

namespace {

// The message of an answer whose result could not be written starts with
// "marshal error" whatever context the layers put around the cause:
// "relation resolve error: ...: marshal error: column ..." is answered as
// "marshal error: relation resolve error: ...: column ...".
std::string marshalMessage(const std::string& message) {
  constexpr std::string_view kHead = "marshal error";
  constexpr std::string_view kInner = "marshal error: ";
  if (message.rfind(kHead, 0) == 0) return message;
  std::string out(kInner);
  const std::size_t at = message.find(kInner);
  if (at == std::string::npos) return out.append(message);
  return out.append(message, 0, at).append(message, at + kInner.size());
}

}  // namespace

Server::Reply Server::reply(const Context& ctx, std::string_view line) const {
  Result<Request> req = DecodeRequest(line);
  if (!req) return {false, 0, ParseErrorLine(req.error().message())};
  if (req->jsonrpc != "2.0") {
    return {false, 0, ErrorLine(req->id, kInvalidRequest, "Invalid JSON-RPC version")};
  }
  std::shared_ptr<const Registered> h = lookup(req->method);
  if (!h) {
    return {false, 0, ErrorLine(req->id, kMethodNotFound, "Method '" + req->method + "' not found")};
  }
  const ParamsTags tags = ScanParamsTags(req->params);
  RequestValues values;
  values.id = req->id;
  if (ValidTraceparent(tags.traceparent)) values.traceparent = tags.traceparent;
  const Context reqCtx(ctx, &values);
  const auto started = std::chrono::steady_clock::now();
  Result<std::string> res = Error();
  // A surprise thrown by a handler becomes an answer, not a dead process.
  try {
    res = h->fn(reqCtx, req->params);
  } catch (const std::exception& e) {
    res = Error(std::string("internal error: ") + e.what(), ErrorKind::kInternal);
  } catch (...) {
    res = Error("internal error", ErrorKind::kInternal);
  }
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count();
  const std::size_t action = RequestMetrics::ActionSlot(tags.action);
  if (res) {
    requests_.Record(h->metricSlot, action, 0, us);
  } else {
    const std::string_view kind = ErrorKindName(res.error());
    requests_.Record(h->metricSlot, action, RequestMetrics::OutcomeSlot(kind), us);
    if (log::Enabled(log::Level::kInfo)) {
      // The message may quote a value (the server's text of a bad
      // input): only at debug.
      log::Line ev(log::Level::kInfo, "request failed");
      ev.Int("requestId", req->id).Str("method", req->method);
      if (action != 0) ev.Str("action", tags.action);
      ev.Str("kind", kind).Num("durationMs", static_cast<double>(us) / 1000.0);
      if (log::Enabled(log::Level::kDebug)) ev.Str("error", res.error().message());
      ev.Write();
    }
  }
  if (!res) {
    const Error& err = res.error();
    const std::string data = ErrorData(err, errorSchema_);
    if (err.kind() == ErrorKind::kMarshal) {
      return {false, 0, ErrorLine(req->id, kInternalError, marshalMessage(err.message()), data)};
    }
    return {false, 0, ErrorLine(req->id, kInternalError, err.message(), data)};
  }
  return {true, req->id, std::move(*res)};
}

std::string Server::HandleLine(const Context& ctx, std::string_view line) const {
  Reply r = reply(ctx, line);
  if (!r.success) return std::move(r.text);
  return SuccessLine(r.id, r.text);
}

std::size_t Server::serveLine(const Context& ctx, std::string_view line) {
  // Handler exceptions are answered inside reply(); what is left is
  // running out of memory while decoding or encoding, which must not end
  // the worker thread (and with it the process).
  try {
    Reply r = reply(ctx, line);
    if (r.success) {
      // The result text goes out as it is, between the envelope's head and
      // tail, rather than copied into a line of its own.
      SuccessHead head(r.id);
      writeParts(head.text(), SuccessBody(r.text), kSuccessTail);
    } else {
      writeParts(r.text);
    }
    return r.text.size();
  } catch (...) {
    try {
      writeParts(ErrorLine(0, kInternalError, "internal error", R"({"kind":"Internal"})"));
    } catch (...) {
    }
  }
  return 0;
}

void Server::StopOutput() {
  std::lock_guard<std::mutex> lk(writeMu_);
  outputStopped_ = true;
}

void Server::writeParts(std::string_view a, std::string_view b, std::string_view c) {
  iovec iov[3];
  int count = 0;
  for (std::string_view part : {a, b, c}) {
    if (!part.empty()) iov[count++] = {const_cast<char*>(part.data()), part.size()};
  }
  std::lock_guard<std::mutex> lk(writeMu_);
  if (outputStopped_) return;
  // Counted before the write: a client that has read this line and then
  // asks for the metrics must find it counted, and the writing thread may
  // not have come back from writev() yet. Only a client gone mid-line
  // makes the count larger than what it received.
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  metrics::Global().bytesWritten.Add(total);
  iovec* v = iov;
  while (count > 0) {
    ssize_t n = ::writev(outFd_, v, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the client has gone; nothing useful to do
    }
    auto done = static_cast<std::size_t>(n);
    while (count > 0 && done >= v->iov_len) {
      done -= v->iov_len;
      ++v;
      --count;
    }
    if (count > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + done;
      v->iov_len -= done;
    }
  }
}

// The reader token.
//
// Whoever holds it owns buf_, begin_, end_, pending_, the input fd and
// the growth of the pool. A thread holds it only while it has no request
// to serve, that is while it occupies a free slot: the pool has at most
// kMaxInFlight threads, each serving at most one request, so nothing is
// read from the input while every slot is busy. Free threads that find
// the token held sleep on reader_ (followers); the holder, once it has
// taken a line, wakes one of them on giving the token back, and only
// when one sleeps. Under saturation a thread that finishes a request
// finds the token free, takes the next buffered line and gives the token
// back without any system call.

bool Server::acquireReader(bool counted, bool onStart) {
  // A thread that has just finished a request is counted free in the
  // same step in which it takes the token or announces its sleep.
  std::uint32_t add = counted ? 0 : kFreeUnit;
  bool sleeping = false;  // counted in kSleeperMask
  std::uint32_t v = reader_.load(std::memory_order_acquire);
  for (;;) {
    if (v & kStop) return false;
    if (v & kFinished) {
      // The input has ended: nothing will be read again. A worker waits
      // for the destructor; Start's own thread returns.
      if (onStart) return false;
      sleepOn(reader_, v);
      v = reader_.load(std::memory_order_acquire);
      continue;
    }
    std::uint32_t next;
    if (!(v & kHeld)) {
      next = (v | kHeld) + add - (sleeping ? kSleeperUnit : 0);
    } else if (!sleeping) {
      // Announce the sleep first, so that the holder knows to wake us.
      next = v + add + kSleeperUnit;
    } else {
      sleepOn(reader_, v);
      v = reader_.load(std::memory_order_acquire);
      continue;
    }
    if (!reader_.compare_exchange_weak(v, next, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      continue;
    }
    if (!(v & kHeld)) return true;
    add = 0;
    sleeping = true;
    v = next;
  }
}

bool Server::releaseReader(bool busy) {
  std::uint32_t v = reader_.load(std::memory_order_relaxed);
  std::uint32_t next;
  do {
    // Cancelled while we held the token: the token is kept and the
    // input ends here.
    if (v & kCancelled) return false;
    next = (v & ~kHeld) - (busy ? kFreeUnit : 0);
  } while (!reader_.compare_exchange_weak(v, next, std::memory_order_acq_rel,
                                          std::memory_order_relaxed));
  // A follower sleeps: it is a free thread, and it becomes the reader.
  if (v & kSleeperMask) wake(reader_);
  return true;
}

void Server::finish(Status st) {
  result_ = std::move(st);
  reader_.fetch_or(kFinished, std::memory_order_acq_rel);
  wakeAll(reader_);
  done_.store(1, std::memory_order_release);
  wake(done_);
}

void Server::cancelReader() {
  std::uint32_t v = reader_.load(std::memory_order_acquire);
  std::uint32_t next;
  do {
    if (v & (kFinished | kCancelled)) return;
    // A held token is the holder's to give up: it notices the mark
    // before reading from the input and when it gives the token back.
    // A free token means that every slot is busy: the wait ends now.
    next = v | kCancelled | kHeld;
  } while (!reader_.compare_exchange_weak(v, next, std::memory_order_acq_rel,
                                          std::memory_order_acquire));
  if (!(v & kHeld)) finish(Context::CancelledError());
}

void Server::spawnWorker() {
  const std::size_t n = workerCount_.load(std::memory_order_relaxed);
  if (n + (startServes_ ? 1 : 0) >= kMaxInFlight) return;
  auto w = std::make_unique<Worker>();
  // Counted free before it runs, so that the next reader does not start
  // yet another thread for the same free slot.
  reader_.fetch_add(kFreeUnit, std::memory_order_relaxed);
  try {
    w->thread = std::thread(&Server::serveLoop, this, false);
  } catch (const std::system_error&) {
    // The caller serves its line itself, and whoever reads next tries
    // again.
    reader_.fetch_sub(kFreeUnit, std::memory_order_relaxed);
    return;
  }
  workers_[n] = std::move(w);
  workerCount_.store(n + 1, std::memory_order_release);
}

bool Server::takeLine(std::string& line, Status& end) {
  line.clear();
  if (hasPending_) {
    hasPending_ = false;
    line.swap(pending_);
    return true;
  }
  // The line has outgrown the bound: the rest of it is dropped as it
  // arrives, and what was kept is given back to the allocator at once.
  bool tooLong = false;
  for (;;) {
    // One line, line feed included; it may span many buffer fills.
    for (;;) {
      const char* from = buf_.data() + begin_;
      const void* nl = std::memchr(from, '\n', end_ - begin_);
      const std::size_t take =
          nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - from) + 1
                        : end_ - begin_;
      if (!tooLong) {
        if (line.size() + take - (nl != nullptr ? 1 : 0) > maxLineBytes_) {
          tooLong = true;
          std::string().swap(line);
        } else {
          line.append(from, take);
        }
      }
      begin_ += take;
      if (nl != nullptr) break;
      begin_ = end_ = 0;
      if (line.empty() && !tooLong && (reader_.load(std::memory_order_acquire) & kCancelled)) {
        end = Context::CancelledError();
        return false;
      }
      ssize_t n = ::read(inFd_, buf_.data(), buf_.size());
      if (n == 0) {
        end = Ok();  // end of input; an unterminated last line is dropped
        return false;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        end = Error(std::string("read error: ") + std::strerror(errno));
        return false;
      }
      end_ = static_cast<std::size_t>(n);
      metrics::Global().bytesRead.Add(end_);
    }
    if (tooLong || line.size() >= 2) return true;
    line.clear();  // an empty line
  }
}

Status Server::serveLoop(bool onStart) {
  // A started worker has been counted free by its starter; Start's own
  // thread counts itself here.
  bool counted = !onStart;
  std::string line;
  for (;;) {
    if (!acquireReader(counted, onStart)) break;
    counted = true;
    Status end = Ok();
    if (!takeLine(line, end)) {
      finish(std::move(end));
      continue;
    }
    // Someone must read while this thread serves: a free thread (woken
    // below if it sleeps) or a new one.
    if (((reader_.load(std::memory_order_relaxed) & kFreeMask) >> kFreeShift) == 1) spawnWorker();
    // Counted before the token goes, so that the end of input read by the
    // next holder never finds this request uncounted.
    serving_.fetch_add(1, std::memory_order_acq_rel);
    if (!releaseReader(/*busy=*/true)) {
      serving_.fetch_sub(1, std::memory_order_acq_rel);
      finish(Context::CancelledError());
      continue;
    }
    std::size_t big = line.capacity();
    if (line.empty()) {
      // Up to the bound was held before the line was found too long.
      big = maxLineBytes_;
      writeParts(tooLongLine_);
    } else {
      big = std::max(big, serveLine(*ctx_, line));
    }
    serving_.fetch_sub(1, std::memory_order_acq_rel);
    // Swapped with an empty string: assigning one would keep the memory.
    if (line.capacity() > kKeepLineCapacity) std::string().swap(line);
    if (big >= kTrimAfterBytes) releaseFreeMemory();
    counted = false;
  }
  return onStart ? result_ : Ok();
}

namespace {

// Large answers (relation loading returns megabytes) cross the output pipe
// in fewer hand-overs between us and the client when the pipe holds more
// than the default 64 KiB. Best effort: the system's limit for unprivileged
// processes may be lower, and the output need not be a pipe at all.
void growOutputPipe(int fd) {
  constexpr int kPipeBytes = 1 << 20;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const int now = ::fcntl(fd, F_GETPIPE_SZ);
  if (now >= 0 && now < kPipeBytes) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
}

}  // namespace

Status Server::Start(Context& ctx) {
  growOutputPipe(outFd_);
  Status st = readLoop(ctx);
  StopOutput();
  return st;
}

Status Server::readLoop(Context& ctx) {
  {
    std::string ready;
    json::JsonWriter w(ready);
    w.BeginObject();
    w.Field("status", "ready");
    w.Field("version", kVersion);
    w.EndObject();
    writeParts(SuccessLine(0, ready));
  }

  ctx_ = &ctx;
  buf_.assign(kReadBufferSize, '\0');
  // This thread holds the token for the first line, so that no thread is
  // started before there is a request.
  reader_.store(kHeld, std::memory_order_relaxed);
  Context::Registration reg = ctx.OnCancel([this] { cancelReader(); });

  std::string first;
  Status end = Ok();
  if (!takeLine(first, end)) {
    finish(std::move(end));
    return result_;
  }
  pending_ = std::move(first);
  hasPending_ = true;
  spawnWorker();
  // No thread could be started: this thread serves lines too, in one of
  // the slots.
  startServes_ = workerCount_.load(std::memory_order_relaxed) == 0;
  const bool serveHere = startServes_;
  if (!releaseReader(/*busy=*/false)) {
    finish(Context::CancelledError());
    return result_;
  }
  if (serveHere) return serveLoop(true);

  while (done_.load(std::memory_order_acquire) == 0) sleepOn(done_, 0);
  return result_;
}

}  // namespace kestrum::protocol
