#include "protocol/server.h"

#include <sys/uio.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#endif

#include <bit>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "protocol/request.h"

namespace kestrum::protocol {

Result<std::string> ResultText(const json::JsonWriter& w, std::string out) {
  if (w.failed()) return Error("marshal error", ErrorKind::kMarshal);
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

}  // namespace

// One pooled thread. The read loop writes a job into line and ctx while
// the worker is idle (its bit in Server::idle_ set) and then sets kJob in
// state; the worker takes the job and clears kJob before it becomes idle
// again.
struct alignas(64) Server::Worker {
  // Bits of state. kSleeping: the worker sleeps on state, or is about to,
  // and a thread setting another bit must wake it. kStop: the server is
  // being destroyed; the worker ends once it has no job.
  static constexpr std::uint32_t kSleeping = 1;
  static constexpr std::uint32_t kJob = 2;
  static constexpr std::uint32_t kStop = 4;

  std::atomic<std::uint32_t> state{0};
  std::uint32_t index = 0;  // in Server::workers_ and idle_
  std::string line;
  const Context* ctx = nullptr;
  std::thread thread;
};

// The response to one line: a success (the handler's result text, to be
// wrapped in the envelope) or a whole response line.
struct Server::Reply {
  bool success = false;
  int64_t id = 0;
  std::string text;
};

Server::Server(int inFd, int outFd) : inFd_(inFd), outFd_(outFd) {}

Server::~Server() {
  // Start has returned (or never ran), so the pool no longer grows. A
  // worker still serving a request finishes it first.
  const std::size_t n = workerCount_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    Worker& w = *workers_[i];
    if (w.state.fetch_or(Worker::kStop, std::memory_order_acq_rel) & Worker::kSleeping) wake(w.state);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (workers_[i]->thread.joinable()) workers_[i]->thread.join();
  }
}

void Server::RegisterHandler(std::string method, Handler h) {
  std::unique_lock<std::shared_mutex> lk(handlersMu_);
  handlers_[std::move(method)] = std::make_shared<const Handler>(std::move(h));
}

std::shared_ptr<const Handler> Server::lookup(std::string_view method) const {
  std::shared_lock<std::shared_mutex> lk(handlersMu_);
  auto it = handlers_.find(method);
  if (it == handlers_.end()) return nullptr;
  return it->second;
}

std::size_t Server::WorkerCount() const { return workerCount_.load(std::memory_order_acquire); }

Server::Reply Server::reply(const Context& ctx, std::string_view line) const {
  Result<Request> req = DecodeRequest(line);
  if (!req) return {false, 0, ParseErrorLine(req.error().message())};
  if (req->jsonrpc != "2.0") {
    return {false, 0, ErrorLine(req->id, kInvalidRequest, "Invalid JSON-RPC version")};
  }
  std::shared_ptr<const Handler> h = lookup(req->method);
  if (!h) {
    return {false, 0, ErrorLine(req->id, kMethodNotFound, "Method '" + req->method + "' not found")};
  }
  Result<std::string> res = Error();
  // A surprise thrown by a handler becomes an answer, not a dead process.
  try {
    res = (*h)(ctx, req->params);
  } catch (const std::exception& e) {
    res = Error(std::string("internal error: ") + e.what());
  } catch (...) {
    res = Error("internal error");
  }
  if (!res) {
    if (res.error().kind() == ErrorKind::kMarshal) return {false, 0, std::string(kMarshalErrorLine)};
    return {false, 0, ErrorLine(req->id, kInternalError, res.error().message())};
  }
  return {true, req->id, std::move(*res)};
}

std::string Server::HandleLine(const Context& ctx, std::string_view line) const {
  Reply r = reply(ctx, line);
  if (!r.success) return std::move(r.text);
  return SuccessLine(r.id, r.text);
}

void Server::serveLine(const Context& ctx, std::string_view line) {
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
  } catch (...) {
    try {
      writeParts(ErrorLine(0, kInternalError, "internal error"));
    } catch (...) {
    }
  }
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

void Server::releaseSlot() {
  std::uint32_t old = slots_.fetch_sub(1, std::memory_order_acq_rel);
  // Of the threads that see the read loop waiting, the one that clears the
  // mark wakes it.
  if ((old & kSlotWaiter) &&
      (slots_.fetch_and(~kSlotWaiter, std::memory_order_acq_rel) & kSlotWaiter)) {
    wake(slots_);
  }
}

void Server::workerLoop(Worker* w) {
  const std::uint32_t bit = std::uint32_t{1} << w->index;
  for (;;) {
    std::uint32_t s = w->state.load(std::memory_order_acquire);
    while (!(s & Worker::kJob)) {
      if (s & Worker::kStop) return;
      if (!(s & Worker::kSleeping)) {
        // Announce the sleep first, so that whoever sets kJob or kStop
        // after this knows to wake the worker.
        if (!w->state.compare_exchange_weak(s, s | Worker::kSleeping, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
          continue;
        }
        s |= Worker::kSleeping;
      }
      sleepOn(w->state, s);
      s = w->state.load(std::memory_order_acquire);
    }
    std::string line = std::move(w->line);
    w->line = std::string();
    const Context* ctx = w->ctx;
    w->state.fetch_and(Worker::kStop, std::memory_order_acq_rel);

    serveLine(*ctx, line);
    line = std::string();

    // Idle before the slot is free, so a reader that takes the freed slot
    // always finds an idle worker or room for a new one.
    idle_.fetch_or(bit, std::memory_order_release);
    releaseSlot();
  }
}

bool Server::dispatch(std::string& line, const Context& ctx) {
  std::uint32_t idle = idle_.load(std::memory_order_acquire);
  if (idle != 0) {
    // The lowest idle worker, so that a light load keeps few threads busy.
    const std::uint32_t i = static_cast<std::uint32_t>(std::countr_zero(idle));
    idle_.fetch_and(~(std::uint32_t{1} << i), std::memory_order_relaxed);
    Worker* w = workers_[i].get();
    w->line = std::move(line);
    w->ctx = &ctx;
    if (w->state.fetch_or(Worker::kJob, std::memory_order_acq_rel) & Worker::kSleeping) wake(w->state);
    return true;
  }
  const std::size_t n = workerCount_.load(std::memory_order_relaxed);
  // Cannot happen: a slot is free only when a worker is idle or the pool
  // has room. Should it, the line is served on this thread.
  if (n == kMaxInFlight) return false;
  auto fresh = std::make_unique<Worker>();
  fresh->index = static_cast<std::uint32_t>(n);
  fresh->line = std::move(line);
  fresh->ctx = &ctx;
  fresh->state.store(Worker::kJob, std::memory_order_relaxed);
  try {
    fresh->thread = std::thread(&Server::workerLoop, this, fresh.get());
  } catch (const std::system_error&) {
    line = std::move(fresh->line);
    return false;
  }
  workers_[n] = std::move(fresh);
  workerCount_.store(n + 1, std::memory_order_release);
  return true;
}

Status Server::Start(Context& ctx) {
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

  // Cancellation must wake a read loop waiting for a slot: the mark
  // changes the word the loop sleeps on, so the loop either sees it before
  // sleeping or is woken.
  Context::Registration reg = ctx.OnCancel([this] {
    slots_.fetch_or(kSlotCancelled, std::memory_order_acq_rel);
    wake(slots_);
  });

  std::string buf(kReadBufferSize, '\0');
  std::size_t begin = 0, end = 0;
  bool haveSlot = false;  // a slot taken for the next line, kept across empty lines
  for (;;) {
    if (ctx.cancelled()) return Context::CancelledError();

    // The slot is taken before the line is read, so that while every slot
    // is busy the next request stays in the input stream (or in the
    // unread part of the buffer).
    if (!haveSlot) {
      std::uint32_t v = slots_.load(std::memory_order_acquire);
      for (;;) {
        if ((v & kSlotCancelled) || ctx.cancelled()) return Context::CancelledError();
        if ((v & kSlotCount) < kMaxInFlight) break;
        if (!(v & kSlotWaiter)) {
          if (!slots_.compare_exchange_weak(v, v | kSlotWaiter, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
            continue;
          }
          v |= kSlotWaiter;
        }
        sleepOn(slots_, v);
        v = slots_.load(std::memory_order_acquire);
      }
      slots_.fetch_add(1, std::memory_order_acq_rel);
      haveSlot = true;
    }

    // One line, line feed included; it may span many buffer fills.
    std::string line;
    for (;;) {
      const void* nl = std::memchr(buf.data() + begin, '\n', end - begin);
      if (nl != nullptr) {
        std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
        line.append(buf.data() + begin, stop - begin);
        begin = stop;
        break;
      }
      line.append(buf.data() + begin, end - begin);
      begin = end = 0;
      ssize_t n = ::read(inFd_, buf.data(), buf.size());
      if (n == 0) return Ok();  // end of input; an unterminated last line is dropped
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(std::string("read error: ") + std::strerror(errno));
      }
      end = static_cast<std::size_t>(n);
    }
    if (line.size() < 2) continue;

    haveSlot = false;
    if (!dispatch(line, ctx)) {
      // No thread could be started: serve the line here rather than drop it.
      serveLine(ctx, line);
      releaseSlot();
    }
  }
}

}  // namespace kestrum::protocol
