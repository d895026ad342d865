// A child process driven over pipes, the way a client library drives the
// engine: lines written to its standard input, lines read from its
// standard output with a timeout. Shared by the end-to-end tests
// (tests/e2e/harness.h) and the end-to-end benchmark driver
// (bench/e2e/engine_process.h), which add their own environment rules and
// checks on top.
//
// Header-only: the tests are header-only fixtures and the benchmark driver
// includes it from tests/support without a library of its own. The child
// is killed and reaped when the ChildProcess is destroyed, unless Wait has
// already reaped it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrum::testing {

// Splits what arrives on a pipe into lines. Lines are handed out as views
// into its buffer, valid until the next call; consumed bytes are dropped
// in bulk rather than once a line, so that many short lines in one large
// read cost no more than the read.
class LineReader {
 public:
  explicit LineReader(int fd = -1, std::size_t chunk = 65536) : fd_(fd), chunk_(chunk) {}

  void Reset(int fd) {
    fd_ = fd;
    buf_.clear();
    start_ = searched_ = 0;
    ended_ = false;
  }

  // The next line without its line feed; nullopt when the output has ended
  // or no whole line arrives within `timeout`. Lines already buffered are
  // handed out even after the timeout has passed.
  std::optional<std::string_view> Next(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Only bytes not searched yet: a long line arrives in many reads.
      std::size_t nl = buf_.find('\n', searched_);
      if (nl != std::string::npos) {
        std::string_view line(buf_.data() + start_, nl - start_);
        start_ = searched_ = nl + 1;
        return line;
      }
      searched_ = buf_.size();
      if (ended_ || fd_ < 0) return std::nullopt;
      // Rounded up: a timeout never ends early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{fd_, POLLIN, 0};
      int wait = left.count() > std::numeric_limits<int>::max()
                     ? std::numeric_limits<int>::max()
                     : static_cast<int>(left.count());
      int r = ::poll(&pfd, 1, wait);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      if (!chunkBuf_) chunkBuf_ = std::make_unique<char[]>(chunk_);
      ssize_t n = ::read(fd_, chunkBuf_.get(), chunk_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
        return std::nullopt;
      }
      compact();
      buf_.append(chunkBuf_.get(), static_cast<std::size_t>(n));
    }
  }

  // Whether the output has ended (no more bytes will arrive).
  bool ended() const { return ended_; }

  // The bytes buffered after the last line handed out, which are no
  // longer buffered afterwards.
  std::string TakeRest() {
    std::string rest = buf_.substr(start_);
    buf_.clear();
    start_ = searched_ = 0;
    return rest;
  }

 private:
  // Drops the consumed bytes once they make up most of the buffer.
  void compact() {
    if (start_ == 0 || start_ < buf_.size() / 2) return;
    buf_.erase(0, start_);
    searched_ -= start_;
    start_ = 0;
  }

  int fd_;
  std::size_t chunk_;
  std::unique_ptr<char[]> chunkBuf_;  // what one read fills, made on first use
  std::string buf_;
  std::size_t start_ = 0;     // the first byte not handed out
  std::size_t searched_ = 0;  // buf_ holds no line feed in [start_, searched_)
  bool ended_ = false;
};

// How to start a child.
struct ChildOptions {
  std::string program;                // path of the executable
  std::vector<std::string> args{};    // after the program name
  std::vector<std::string> env{};     // its whole environment, "NAME=value" each
  std::string cwd{};                  // empty: the parent's
  std::string stdinPath{};            // read standard input from this file
                                      // instead of a pipe (Send then fails)
  bool captureStderr = true;          // false: standard error is inherited
  int pipeSize = 0;                   // > 0: the capacity of the stdin and stdout pipes
  std::size_t readChunk = 65536;      // bytes asked for per read of standard output
};

// The parent's environment as "NAME=value" entries, without those for which
// drop(name) holds.
template <class Drop>
std::vector<std::string> EnvironmentWithout(Drop drop) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (!drop(kv.substr(0, kv.find('=')))) out.emplace_back(kv);
  }
  return out;
}

// A value of /proc/<pid>/status ("VmRSS", "Threads", ...): the number
// after the key (kB for sizes), or -1 when it cannot be read.
inline int64_t ProcStatusValue(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string k;
  while (in >> k) {
    if (k.size() == key.size() + 1 && k.back() == ':' && std::string_view(k).substr(0, key.size()) == key) {
      int64_t v = -1;
      in >> v;
      return v;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return -1;
}

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() {
    Kill();
    closeFd(in_);
    if (stderrThread_.joinable()) stderrThread_.join();
    closeFd(out_);
    closeFd(err_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the child; false when a pipe, the input file or the fork
  // failed. A program that cannot be run exits with status 127.
  bool Start(const ChildOptions& opts) {
    // Writing to a child that has exited must fail, not kill the parent.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> argStrings{opts.program};
    argStrings.insert(argStrings.end(), opts.args.begin(), opts.args.end());
    std::vector<std::string> envStrings = opts.env;
    std::vector<char*> argv, envp;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    auto closeAll = [&] {
      for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
        if (fd >= 0) ::close(fd);
      }
    };
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
        (opts.captureStderr && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
      closeAll();
      return false;
    }
    if (opts.pipeSize > 0) {
      // Room for many pipelined requests and large answers per system call.
      ::fcntl(inPipe[1], F_SETPIPE_SZ, opts.pipeSize);
      ::fcntl(outPipe[0], F_SETPIPE_SZ, opts.pipeSize);
    }
    int stdinFd = inPipe[0];
    if (!opts.stdinPath.empty()) {
      stdinFd = ::open(opts.stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
      if (stdinFd < 0) {
        closeAll();
        return false;
      }
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls until exec.
      ::dup2(stdinFd, 0);
      ::dup2(outPipe[1], 1);
      if (errPipe[1] >= 0) ::dup2(errPipe[1], 2);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (stdinFd != inPipe[0]) ::close(stdinFd);
    for (int* fd : {&inPipe[0], &outPipe[1], &errPipe[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    if (pid < 0) {
      closeAll();
      return false;
    }
    in_ = inPipe[1];
    out_ = outPipe[0];
    err_ = errPipe[0];
    pid_ = pid;
    lines_ = LineReader(out_, opts.readChunk);
    if (err_ >= 0) stderrThread_ = std::thread([this] { drainStderr(); });
    return true;
  }

  // Kills the child unless it has been reaped, and reaps it.
  void Kill() {
    if (pid_ <= 0 || exited_) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    exited_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes `line` and a line feed to the child's standard input.
  bool Send(std::string_view line) { return SendRaw(std::string(line) + "\n"); }

  // Writes bytes as they are. May run on a thread of its own while
  // another reads.
  bool SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next line of standard output without its line feed; nullopt when
  // the output ends or nothing arrives within `timeout`.
  std::optional<std::string> ReadLine(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto line = lines_.Next(timeout);
    if (!line) return std::nullopt;
    return std::string(*line);
  }

  // Sends `request` and reads one line.
  std::optional<std::string> Call(std::string_view request,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!Send(request)) return std::nullopt;
    return ReadLine(timeout);
  }

  // Standard output as lines, for readers that want views.
  LineReader& lines() { return lines_; }

  void CloseStdin() { closeFd(in_); }

  void Signal(int sig) {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }

  // The exit status once the child has ended (128 + signal number when a
  // signal killed it), or -1 when it is still running after `timeout`.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (exited_ || pid_ <= 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (stderrThread_.joinable()) stderrThread_.join();
        return status_;
      }
      if (r < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Standard error so far (when captured); complete once Wait has
  // returned a status.
  std::string Stderr() {
    std::lock_guard<std::mutex> lk(errMu_);
    return errBuf_;
  }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void drainStderr() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(err_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard<std::mutex> lk(errMu_);
      errBuf_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool exited_ = false;
  int status_ = -1;
  LineReader lines_;
  std::mutex errMu_;
  std::string errBuf_;
  std::thread stderrThread_;
};

}  // namespace kestrum::testing
