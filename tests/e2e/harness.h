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
// killed and reaped when the EngineProcess is destroyed. The pipes, the
// line reading and the waiting are kestrum::testing::ChildProcess.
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

#include "support/child_process.h"
#include "support/schema_text.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

namespace kestrum::e2e {

using namespace std::chrono_literals;

inline constexpr std::string_view kReadyLine =
    R"({"jsonrpc":"2.0","id":0,"result":{"status":"ready","version":"0.3.0"}})";

using kestrum::testing::kPostgresDatasource;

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
  const char* v = kestrum::testing::DatabaseUrl();
  return v == nullptr ? std::string() : std::string(v);
}

using kestrum::testing::LowerIdent;
using kestrum::testing::SearchPathOption;
using kestrum::testing::TestSchemaName;
using kestrum::testing::WithDatabase;
using kestrum::testing::WithSearchPath;

using kestrum::testing::TempDir;

// `s` as a JSON string: quoted, with '"' and '\\' escaped.
inline std::string QuoteJson(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

struct ProcessOptions {
  std::vector<std::string> args{};           // after the program name
  std::map<std::string, std::string> env{};  // set on top of the filtered environment
  std::vector<std::string> unsetEnv{};       // removed as well
  std::string cwd{};                         // empty: a fresh empty directory
  std::string stdinPath{};                   // read standard input from this file
                                             // instead of a pipe (Send then fails)
};

class EngineProcess : public kestrum::testing::ChildProcess {
 public:
  explicit EngineProcess(ProcessOptions opts = {}) {
    if (opts.cwd.empty()) {
      ownDir_ = std::make_unique<TempDir>();
      opts.cwd = ownDir_->path();
    }
    std::vector<std::string> env =
        kestrum::testing::EnvironmentWithout([&opts](std::string_view key) {
          if (key == "DATABASE_URL" || key == "KESTRUM_SCHEMA_PATH" ||
              key.substr(0, 13) == "KESTRUM_POOL_" || key.substr(0, 16) == "KESTRUM_REPLICA_" ||
              key == "KESTRUM_STATEMENT_CACHE_SIZE" || opts.env.count(std::string(key)) > 0) {
            return true;
          }
          for (const auto& u : opts.unsetEnv) {
            if (key == u) return true;
          }
          return false;
        });
    for (const auto& [k, v] : opts.env) env.push_back(k + "=" + v);
    (void)Start({.program = BinaryPath(),
                 .args = std::move(opts.args),
                 .env = std::move(env),
                 .cwd = opts.cwd,
                 .stdinPath = opts.stdinPath});
  }
  // The process goes before its working directory.
  ~EngineProcess() { Kill(); }
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Everything left on standard output until it ends (call after Wait).
  std::string ReadRemaining(std::chrono::milliseconds timeout = 5s) {
    std::string rest;
    while (auto line = ReadLine(timeout)) rest += *line + "\n";
    return rest + lines().TakeRest();
  }

  // The process's resident memory (VmRSS) in bytes, or -1 when it cannot
  // be read.
  int64_t RssBytes() const {
    int64_t kb = kestrum::testing::ProcStatusValue(pid(), "VmRSS");
    return kb < 0 ? -1 : kb * 1024;
  }

 private:
  std::unique_ptr<TempDir> ownDir_;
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
