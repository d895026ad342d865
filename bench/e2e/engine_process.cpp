/*
 * Runs the engine as a child process and measures it. RunPipelined() splits the work between a
 * writer thread, which batches request lines into the child's input, and the calling thread, which
 * matches answers by id, checks them and frees slots. A semaphore bounds the requests in flight,
 * and atomics carry send times and stop flags between the two threads. Stats() and ResetPeak()
 * read and reset the kernel's figures through /proc, so they need a child that is still running.
 * CloseAndWait() ends the session by ending the input.
 */
#include "engine_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <semaphore>
#include <sstream>
#include <thread>

namespace kestrum::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Matched byte for byte, so a response with other spacing or member order counts as an unexpected
// line.
constexpr std::string_view kIdPrefix = R"({"jsonrpc":"2.0","id":)";
constexpr std::ptrdiff_t kMaxSlots = 1024;

// A steady clock keeps differences valid when the system time is adjusted, and a plain integer
// fits the atomics that carry send times across threads.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool EngineProcess::Start(const std::string& binary, const std::vector<std::string>& env,
                          const std::string& cwd) {
  // True for a name that `env` sets itself, so the inherited value gives way and the entry
  // appended below is the one the child sees. Only the part before '=' is compared: "A=1"
  // overrides A but not AB.
  std::vector<std::string> envStrings = kestrum::testing::EnvironmentWithout([&env](std::string_view key) {
    for (const auto& o : env) {
      if (o.substr(0, o.find('=')) == key) return true;
    }
    return false;
  });
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  return child_.Start({.program = binary,
                       .env = std::move(envStrings),
                       .cwd = cwd,
                       .captureStderr = false,
                       .pipeSize = 1 << 20,
                       .readChunk = 1 << 20});
}

// `inFlight` must be at least 1: with no slots the writer would wait in its first acquire() while
// the reader waits for an answer. Values above kMaxSlots are clamped to it. With no lines at all,
// both loops are skipped and the run succeeds.
RunResult EngineProcess::RunPipelined(
    const std::vector<std::string>& lines, int64_t firstId, int inFlight,
    const std::function<std::string(std::size_t, std::string_view)>& check) {
  RunResult res;
  const std::size_t total = lines.size();
  std::counting_semaphore<kMaxSlots> slots(std::min<std::ptrdiff_t>(inFlight, kMaxSlots));
  // Atomic because the writer stores a time that the calling thread reads; `done` and `res` are
  // touched by the calling thread alone.
  std::vector<std::atomic<int64_t>> sentAt(total);
  std::vector<char> done(total, 0);
  res.latencyMs.assign(total, 0.0);
  std::atomic<bool> stop{false};
  std::atomic<bool> writeFailed{false};

  const auto start = Clock::now();
  std::thread writer([&] {
    std::string batch;
    std::size_t next = 0;
    while (next < total && !stop.load(std::memory_order_relaxed)) {
      slots.acquire();
      // Blocks for one slot, then takes whatever else is free without waiting. With three slots
      // free, three requests go out in one write; with two lines left, n stops at 2 however many
      // slots remain.
      std::size_t n = 1;
      while (next + n < total && slots.try_acquire()) ++n;
      batch.clear();
      // One time for the whole batch, taken before the write, so latency includes time spent
      // waiting for room in the pipe.
      const int64_t t = nowNs();
      for (std::size_t k = 0; k < n; ++k) {
        sentAt[next + k].store(t, std::memory_order_relaxed);
        batch.append(lines[next + k]);
      }
      if (!child_.SendRaw(batch)) {
        writeFailed = true;
        return;
      }
      next += n;
    }
  });

  auto handle = [&](std::string_view line) -> bool {
    // The line arrives without its line feed, which the 1 adds back.
    res.bytes += line.size() + 1;
    if (line.substr(0, kIdPrefix.size()) != kIdPrefix) {
      res.error = "unexpected line: " + std::string(line.substr(0, 300));
      return false;
    }
    const char* p = line.data() + kIdPrefix.size();
    const char* end = line.data() + line.size();
    int64_t id = 0;
    auto [q, ec] = std::from_chars(p, end, id);
    // With firstId 100 and three lines, ids 100 to 102 pass and 103 fails, as 103 - 100 is not
    // below 3. A number too large for int64_t is caught through ec.
    if (ec != std::errc() || id < firstId || id - firstId >= static_cast<int64_t>(total)) {
      res.error = "response with an unknown id: " + std::string(line.substr(0, 300));
      return false;
    }
    const std::size_t i = static_cast<std::size_t>(id - firstId);
    if (done[i]) {
      res.error = "second response for id " + std::to_string(id);
      return false;
    }
    done[i] = 1;
    // Taken before check() runs, so a response's own check is not in its latency. Time it spent
    // queued while earlier ones were checked is.
    res.latencyMs[i] =
        static_cast<double>(nowNs() - sentAt[i].load(std::memory_order_relaxed)) / 1e6;
    std::string why = check(i, std::string_view(q, static_cast<std::size_t>(end - q)));
    if (!why.empty()) {
      res.error = "request " + std::to_string(id) + ": " + why;
      return false;
    }
    ++res.responses;
    // Freed only after the check, so a slow check also holds back new requests.
    slots.release();
    return true;
  };

  bool failed = false;
  while (!failed && res.responses < total) {
    // No timeout of its own: a run ends by its answers, a failed check or
    // the end of the output.
    auto line = child_.lines().Next(std::chrono::hours(24));
    if (!line) {
      res.error = writeFailed ? "the engine stopped reading requests" : "the engine's output ended";
      failed = true;
      break;
    }
    failed = !handle(*line);
  }
  // Read before the join, which keeps the shutdown of a failed run out of the time.
  res.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) {
    // Unblock and abandon the writer; the process is not used afterwards.
    stop = true;
    slots.release(std::min<std::ptrdiff_t>(inFlight, kMaxSlots));
    // Ends a write that is stuck because the child no longer reads; the join below would otherwise
    // wait on it.
    child_.Signal(SIGKILL);
  }
  writer.join();
  res.ok = !failed;
  return res;
}

ProcStats EngineProcess::Stats() const {
  ProcStats s;
  const pid_t pid = child_.pid();
  // 0 for what cannot be read (the process has gone).
  auto status = [pid](std::string_view key) {
    return std::max<int64_t>(0, kestrum::testing::ProcStatusValue(pid, key));
  };
  s.peakRssKb = status("VmHWM");
  s.rssKb = status("VmRSS");
  s.threads = static_cast<int>(status("Threads"));
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends at the last ')'.
  std::size_t close = all.rfind(')');
  if (close != std::string::npos) {
    // Skips the parenthesis and the space, so f[0] is field 3 and field n is f[n - 3]. An
    // unreadable file leaves `all` empty, no ')' is found and cpuSeconds stays 0.
    std::istringstream in(all.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; in >> x;) f.push_back(x);
    // utime and stime are fields 14 and 15 of the line: f[11] and f[12].
    if (f.size() > 13) {
      // Both times count clock ticks: at 100 per second, 250 + 50 ticks give 3 seconds.
      const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
      s.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
    }
  }
  return s;
}

// Writing 5 to clear_refs makes the kernel set VmHWM back to the current resident size. The flush
// forces the write now, so a refusal shows in the returned state instead of being lost in the
// destructor.
bool EngineProcess::ResetPeak() const {
  std::ofstream f("/proc/" + std::to_string(child_.pid()) + "/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

// Input is closed first because a child that reads to the end of its input would not exit before
// that.
int EngineProcess::CloseAndWait() {
  child_.CloseStdin();
  return child_.Wait(std::chrono::hours(24));
}

}  // namespace kestrum::bench
