// The engine binary as a child process, driven over its standard input and
// output like a client library drives it: one request per line, responses
// matched by id.
//
// Pipelined runs keep a fixed number of requests in flight: a writer thread
// sends a request whenever a slot is free (several at once in one write
// when several slots freed meanwhile), and the calling thread reads the
// responses, checks each one and frees its slot.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.h"

namespace kestrum::bench {

// Figures of a process from /proc.
struct ProcStats {
  int64_t peakRssKb = 0;  // VmHWM
  int64_t rssKb = 0;      // VmRSS
  double cpuSeconds = 0;  // user + system
  int threads = 0;
};

struct RunResult {
  bool ok = false;
  std::string error;         // the first failed check or IO fault
  double seconds = 0;        // first request written to last response read
  std::size_t responses = 0;
  std::size_t bytes = 0;     // response bytes read
  std::vector<double> latencyMs;  // per request, in request order
};

// The pipes, the line reading and the reaping are
// kestrum::testing::ChildProcess, shared with the end-to-end tests.
class EngineProcess {
 public:
  // Starts `binary` in `cwd` with the driver's environment plus `env`
  // ("NAME=value" entries, overriding). Standard error is inherited.
  bool Start(const std::string& binary, const std::vector<std::string>& env,
             const std::string& cwd);
  pid_t pid() const { return child_.pid(); }

  // One request line (line feed added) and its response line.
  std::optional<std::string> Call(std::string_view request,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return child_.Call(request, timeout);
  }
  // The next line of output without its line feed; nullopt on timeout or
  // end of output.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
    return child_.ReadLine(timeout);
  }

  // Sends lines[i] (each ending in a line feed, with id firstId + i) keeping
  // `inFlight` requests outstanding, and hands each response to
  // check(i, rest), `rest` being the response after its id
  // (",\"result\":..."). A check returns an empty string when the answer is
  // right, otherwise the reason. Stops reading at the first failure.
  RunResult RunPipelined(const std::vector<std::string>& lines, int64_t firstId, int inFlight,
                         const std::function<std::string(std::size_t, std::string_view)>& check);

  ProcStats Stats() const;
  // Starts a new peak (VmHWM) from the current resident size.
  bool ResetPeak() const;

  // Closes standard input and waits for the exit status.
  int CloseAndWait();

 private:
  kestrum::testing::ChildProcess child_;
};

}  // namespace kestrum::bench
