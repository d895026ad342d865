#include "protocol/server.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "protocol/request.h"

namespace kestrum::protocol {

Result<std::string> ResultText(const json::JsonWriter& w, std::string out) {
  if (w.failed()) return Error("marshal error", ErrorKind::kMarshal);
  return out;
}

// One pooled thread. A worker is either idle (in idle_, waiting on cv) or
// owns exactly one job; job fields are guarded by Server::mu_.
struct Server::Worker {
  std::thread thread;
  std::condition_variable cv;
  bool hasJob = false;
  std::string line;
  const Context* ctx = nullptr;
};

Server::Server(int inFd, int outFd) : inFd_(inFd), outFd_(outFd) {}

Server::~Server() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
    for (auto& w : workers_) w->cv.notify_one();
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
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

std::size_t Server::WorkerCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return workers_.size();
}

std::string Server::HandleLine(const Context& ctx, std::string_view line) const {
  Result<Request> req = DecodeRequest(line);
  if (!req) return ParseErrorLine(req.error().message());
  if (req->jsonrpc != "2.0") return ErrorLine(req->id, kInvalidRequest, "Invalid JSON-RPC version");
  std::shared_ptr<const Handler> h = lookup(req->method);
  if (!h) {
    return ErrorLine(req->id, kMethodNotFound, "Method '" + req->method + "' not found");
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
    if (res.error().kind() == ErrorKind::kMarshal) return std::string(kMarshalErrorLine);
    return ErrorLine(req->id, kInternalError, res.error().message());
  }
  return SuccessLine(req->id, *res);
}

void Server::serveLine(const Context& ctx, std::string_view line) {
  // Handler exceptions are answered inside HandleLine; what is left is
  // running out of memory while decoding or encoding, which must not end
  // the worker thread (and with it the process).
  try {
    writeLine(HandleLine(ctx, line));
  } catch (...) {
    try {
      writeLine(ErrorLine(0, kInternalError, "internal error"));
    } catch (...) {
    }
  }
}

void Server::StopOutput() {
  std::lock_guard<std::mutex> lk(writeMu_);
  outputStopped_ = true;
}

void Server::writeLine(std::string_view line) {
  std::lock_guard<std::mutex> lk(writeMu_);
  if (outputStopped_) return;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(outFd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the client has gone; nothing useful to do
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Server::workerLoop(Worker* w) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    w->cv.wait(lk, [&] { return w->hasJob || stopping_; });
    if (!w->hasJob) return;
    std::string line = std::move(w->line);
    w->line = std::string();
    const Context* ctx = w->ctx;
    lk.unlock();

    serveLine(*ctx, line);
    line = std::string();

    lk.lock();
    w->hasJob = false;
    // Freeing the slot and becoming idle happen together, so a reader that
    // takes the freed slot always finds an idle worker or room for a new
    // one.
    --inFlight_;
    idle_.push_back(w);
    slotFreed_.notify_one();
  }
}

bool Server::dispatchLocked(std::string& line, const Context& ctx) {
  Worker* w = nullptr;
  if (!idle_.empty()) {
    w = idle_.back();
    idle_.pop_back();
    w->line = std::move(line);
    w->ctx = &ctx;
    w->hasJob = true;
    w->cv.notify_one();
    return true;
  }
  auto fresh = std::make_unique<Worker>();
  fresh->line = std::move(line);
  fresh->ctx = &ctx;
  fresh->hasJob = true;
  try {
    fresh->thread = std::thread(&Server::workerLoop, this, fresh.get());
  } catch (const std::system_error&) {
    line = std::move(fresh->line);
    return false;
  }
  workers_.push_back(std::move(fresh));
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
    writeLine(SuccessLine(0, ready));
  }

  // Cancellation must wake a read loop waiting for a slot. Taking mu_
  // orders the notification after the loop's check of the flag.
  Context::Registration reg = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> lk(mu_);
    slotFreed_.notify_all();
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
      std::unique_lock<std::mutex> lk(mu_);
      slotFreed_.wait(lk, [&] { return inFlight_ < kMaxInFlight || ctx.cancelled(); });
      if (ctx.cancelled()) return Context::CancelledError();
      ++inFlight_;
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

    std::unique_lock<std::mutex> lk(mu_);
    haveSlot = false;
    if (!dispatchLocked(line, ctx)) {
      // No thread could be started: serve the line here rather than drop it.
      lk.unlock();
      serveLine(ctx, line);
      lk.lock();
      --inFlight_;
    }
  }
}

}  // namespace kestrum::protocol
