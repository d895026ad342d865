// End-to-end harness: runs the real `kestrum` binary over pipes.
//
//   e2e::EngineProcess p({.env = {{"DATABASE_URL", url}}});
//   ASSERT_EQ(p.ReadLine(), e2e::kReadyLine);
//   p.Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
//   EXPECT_EQ(p.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":{"status":"pong"}})");
//   p.CloseStdin();
//   EXPECT_EQ(p.Wait(), 0);
//
// The binary is KESTRUM_BINARY_DIR/kestrum. Every process starts from the
// test's environment with DATABASE_URL, KESTRUM_SCHEMA_PATH, the
// KESTRUM_POOL_* and KESTRUM_REPLICA_* variables and KESTRUM_STATEMENT_CACHE_SIZE removed (so a
// test sees only what it sets), in a fresh empty working directory unless
// `cwd` names one.
//
// Header-only so that every e2e test file can include it; the process is
// killed and reaped when the EngineProcess is destroyed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace kestrum::e2e {

using namespace std::chrono_literals;

inline constexpr std::string_view kReadyLine =
    R"({"jsonrpc":"2.0","id":0,"result":{"status":"ready","version":"0.3.0"}})";

// The datasource block of a test schema: PostgreSQL at DATABASE_URL.
inline constexpr std::string_view kPostgresDatasource = R"(datasource db {
  provider = "postgresql"
  url      = env("DATABASE_URL")
}
)";

// Whether the binaries run under a sanitizer that keeps freed memory
// (ASan's quarantine) or shadows all of it: resident sizes say nothing then.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedMemory = true;
#else
inline constexpr bool kSanitizedMemory = false;
#endif

inline std::string BinaryPath() { return std::string(KESTRUM_BINARY_DIR) + "/kestrum"; }

// The test database, or empty when tests run without one.
inline std::string TestDatabaseUrl() {
  const char* v = std::getenv("KESTRUM_TEST_DATABASE_URL");
  return v == nullptr ? std::string() : std::string(v);
}

// `url` naming database `db` instead of its own.
inline std::string WithDatabase(const std::string& url, const std::string& db) {
  std::size_t q = url.find('?');
  std::size_t slash = url.rfind('/', q);
  return url.substr(0, slash + 1) + db + (q == std::string::npos ? "" : url.substr(q));
}

using kestrum::testing::TempDir;

struct ProcessOptions {
  std::vector<std::string> args{};           // after the program name
  std::map<std::string, std::string> env{};  // set on top of the filtered environment
  std::vector<std::string> unsetEnv{};       // removed as well
  std::string cwd{};                         // empty: a fresh empty directory
  std::string stdinPath{};                   // read standard input from this file
                                             // instead of a pipe (Send then fails)
};

class EngineProcess {
 public:
  explicit EngineProcess(ProcessOptions opts = {}) {
    // Writing to a child that has exited must fail, not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    if (opts.cwd.empty()) {
      ownDir_ = std::make_unique<TempDir>();
      opts.cwd = ownDir_->path();
    }
    spawn(opts);
    if (pid_ > 0) stderrThread_ = std::thread([this] { drainStderr(); });
  }

  ~EngineProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    closeFd(in_);
    if (stderrThread_.joinable()) stderrThread_.join();
    closeFd(out_);
    closeFd(err_);
  }
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes `line` and a line feed to the engine's standard input.
  bool Send(std::string_view line) { return SendRaw(std::string(line) + "\n"); }

  // Writes bytes as they are.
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
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Only bytes not searched yet: a long line arrives in many reads.
      std::size_t nl = outBuf_.find('\n', searched_);
      if (nl != std::string::npos) {
        std::string line = outBuf_.substr(0, nl);
        outBuf_.erase(0, nl + 1);
        searched_ = 0;
        return line;
      }
      searched_ = outBuf_.size();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd pfd{out_, POLLIN, 0};
      int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char buf[65536];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) {
        closeFd(out_);
        return std::nullopt;
      }
      outBuf_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Sends `request` and reads one line.
  std::optional<std::string> Call(std::string_view request,
                                  std::chrono::milliseconds timeout = 10s) {
    if (!Send(request)) return std::nullopt;
    return ReadLine(timeout);
  }

  // Everything left on standard output until it ends (call after Wait).
  std::string ReadRemaining(std::chrono::milliseconds timeout = 5s) {
    std::string rest;
    while (auto line = ReadLine(timeout)) rest += *line + "\n";
    rest += outBuf_;
    outBuf_.clear();
    searched_ = 0;
    return rest;
  }

  void CloseStdin() { closeFd(in_); }
  void Signal(int sig) {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }

  // The exit status once the process has ended (128 + signal number when a
  // signal killed it), or -1 when it is still running after `timeout`.
  int Wait(std::chrono::milliseconds timeout = 10s) {
    if (exited_) return status_;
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
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(2ms);
    }
  }

  // The process's resident memory (VmRSS) in bytes, or -1 when it cannot
  // be read.
  int64_t RssBytes() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    while (in >> key) {
      if (key == "VmRSS:") {
        int64_t kb = -1;
        in >> kb;
        return kb < 0 ? -1 : kb * 1024;
      }
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return -1;
  }

  // Standard error so far; complete once Wait has returned a status.
  std::string Stderr() {
    std::lock_guard<std::mutex> lk(errMu_);
    return errBuf_;
  }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void spawn(const ProcessOptions& opts) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      std::string_view key = kv.substr(0, kv.find('='));
      if (key == "DATABASE_URL" || key == "KESTRUM_SCHEMA_PATH" ||
          key.substr(0, 13) == "KESTRUM_POOL_" || key.substr(0, 16) == "KESTRUM_REPLICA_" ||
          key == "KESTRUM_STATEMENT_CACHE_SIZE" ||
          opts.env.count(std::string(key)) > 0) {
        continue;
      }
      bool unset = false;
      for (const auto& u : opts.unsetEnv) unset = unset || key == u;
      if (!unset) envStrings.emplace_back(kv);
    }
    for (const auto& [k, v] : opts.env) envStrings.push_back(k + "=" + v);

    std::string bin = BinaryPath();
    std::vector<std::string> argStrings{bin};
    argStrings.insert(argStrings.end(), opts.args.begin(), opts.args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    int inPipe[2], outPipe[2], errPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
        ::pipe2(errPipe, O_CLOEXEC) != 0) {
      return;
    }
    int stdinFd = inPipe[0];
    if (!opts.stdinPath.empty()) {
      stdinFd = ::open(opts.stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
      if (stdinFd < 0) {
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
        return;
      }
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls until exec.
      ::dup2(stdinFd, 0);
      ::dup2(outPipe[1], 1);
      ::dup2(errPipe[1], 2);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      if (::chdir(opts.cwd.c_str()) != 0) ::_exit(127);
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(inPipe[0]);
    if (stdinFd != inPipe[0]) ::close(stdinFd);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    in_ = inPipe[1];
    out_ = outPipe[0];
    err_ = errPipe[0];
    pid_ = pid;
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

  std::unique_ptr<TempDir> ownDir_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string outBuf_;
  std::size_t searched_ = 0;  // outBuf_ holds no line feed before this
  std::mutex errMu_;
  std::string errBuf_;
  std::thread stderrThread_;
};

// A command-line run to completion.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline RunResult RunEngine(ProcessOptions opts, std::string_view input = {},
                     std::chrono::milliseconds timeout = 10s) {
  EngineProcess p(std::move(opts));
  RunResult r;
  if (!p.started()) return r;
  p.SendRaw(input);
  p.CloseStdin();
  r.status = p.Wait(timeout);
  r.out = p.ReadRemaining(1s);
  r.err = p.Stderr();
  return r;
}

}  // namespace kestrum::e2e
