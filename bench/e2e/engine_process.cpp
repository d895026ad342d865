#include "engine_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <semaphore>
#include <sstream>
#include <thread>

extern char** environ;

namespace kestrum::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kIdPrefix = R"({"jsonrpc":"2.0","id":)";
constexpr std::ptrdiff_t kMaxSlots = 1024;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace

EngineProcess::~EngineProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

bool EngineProcess::Start(const std::string& binary, const std::vector<std::string>& env,
                          const std::string& cwd) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    bool overridden = false;
    for (const auto& o : env) overridden = overridden || o.substr(0, o.find('=')) == key;
    if (!overridden) envStrings.emplace_back(kv);
  }
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = binary;
  char* argv[] = {bin.data(), nullptr};

  int inPipe[2], outPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return false;
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return false;
  }
  // Room for many pipelined requests and large answers per system call.
  ::fcntl(inPipe[1], F_SETPIPE_SZ, 1 << 20);
  ::fcntl(outPipe[0], F_SETPIPE_SZ, 1 << 20);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::signal(SIGPIPE, SIG_DFL);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(bin.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  if (pid < 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    return false;
  }
  pid_ = pid;
  in_ = inPipe[1];
  out_ = outPipe[0];
  return true;
}

bool EngineProcess::writeAll(std::string_view bytes) {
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

std::optional<std::string> EngineProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{out_, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> EngineProcess::Call(std::string_view request,
                                               std::chrono::milliseconds timeout) {
  std::string line(request);
  line.push_back('\n');
  if (!writeAll(line)) return std::nullopt;
  return ReadLine(timeout);
}

RunResult EngineProcess::RunPipelined(
    const std::vector<std::string>& lines, int64_t firstId, int inFlight,
    const std::function<std::string(std::size_t, std::string_view)>& check) {
  RunResult res;
  const std::size_t total = lines.size();
  std::counting_semaphore<kMaxSlots> slots(std::min<std::ptrdiff_t>(inFlight, kMaxSlots));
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
      std::size_t n = 1;
      while (next + n < total && slots.try_acquire()) ++n;
      batch.clear();
      const int64_t t = nowNs();
      for (std::size_t k = 0; k < n; ++k) {
        sentAt[next + k].store(t, std::memory_order_relaxed);
        batch.append(lines[next + k]);
      }
      if (!writeAll(batch)) {
        writeFailed = true;
        return;
      }
      next += n;
    }
  });

  auto handle = [&](std::string_view line) -> bool {
    res.bytes += line.size() + 1;
    if (line.substr(0, kIdPrefix.size()) != kIdPrefix) {
      res.error = "unexpected line: " + std::string(line.substr(0, 300));
      return false;
    }
    const char* p = line.data() + kIdPrefix.size();
    const char* end = line.data() + line.size();
    int64_t id = 0;
    auto [q, ec] = std::from_chars(p, end, id);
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
    res.latencyMs[i] =
        static_cast<double>(nowNs() - sentAt[i].load(std::memory_order_relaxed)) / 1e6;
    std::string why = check(i, std::string_view(q, static_cast<std::size_t>(end - q)));
    if (!why.empty()) {
      res.error = "request " + std::to_string(id) + ": " + why;
      return false;
    }
    ++res.responses;
    slots.release();
    return true;
  };

  std::vector<char> buf(1 << 20);
  std::string partial = std::move(pending_);
  pending_.clear();
  bool failed = false;
  // Lines already buffered by an earlier synchronous read.
  for (std::size_t nl; !failed && (nl = partial.find('\n')) != std::string::npos;) {
    std::string line = partial.substr(0, nl);
    partial.erase(0, nl + 1);
    failed = !handle(line);
  }
  while (!failed && res.responses < total) {
    ssize_t n = ::read(out_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      res.error = writeFailed ? "the engine stopped reading requests" : "the engine's output ended";
      failed = true;
      break;
    }
    const char* p = buf.data();
    const char* end = p + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (nl == nullptr) {
        partial.append(p, end);
        break;
      }
      bool ok;
      if (partial.empty()) {
        ok = handle(std::string_view(p, static_cast<std::size_t>(nl - p)));
      } else {
        partial.append(p, nl);
        ok = handle(partial);
        partial.clear();
      }
      p = nl + 1;
      if (!ok) {
        failed = true;
        break;
      }
    }
  }
  res.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) {
    // Unblock and abandon the writer; the process is not used afterwards.
    stop = true;
    slots.release(std::min<std::ptrdiff_t>(inFlight, kMaxSlots));
    ::kill(pid_, SIGKILL);
  }
  writer.join();
  pending_ = std::move(partial);
  res.ok = !failed;
  return res;
}

ProcStats EngineProcess::Stats() const {
  ProcStats s;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream in(line);
    std::string key;
    int64_t v = 0;
    in >> key >> v;
    if (key == "VmHWM:") s.peakRssKb = v;
    else if (key == "VmRSS:") s.rssKb = v;
    else if (key == "Threads:") s.threads = static_cast<int>(v);
  }
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends at the last ')'.
  std::size_t close = all.rfind(')');
  if (close != std::string::npos) {
    std::istringstream in(all.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; in >> x;) f.push_back(x);
    // utime and stime are fields 14 and 15 of the line: f[11] and f[12].
    if (f.size() > 13) {
      const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
      s.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
    }
  }
  return s;
}

bool EngineProcess::ResetPeak() const {
  std::ofstream f("/proc/" + std::to_string(pid_) + "/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

int EngineProcess::CloseAndWait() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  int st = 0;
  if (::waitpid(pid_, &st, 0) != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace kestrum::bench
