// Cold start: the whole process, from spawn to the ready line on its
// standard output, without a database and without a schema file. Each run
// then closes the engine's input and waits for it to exit.
//
//   bench_cold_start [path/to/kestrum] [runs]
//
// Prints the minimum, median, 90th percentile and maximum in milliseconds
// of the wall time to the ready line, and the same of the CPU time (user
// and system) of each whole run, which a busy machine disturbs less.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

// The environment without the variables that would give the engine a
// database or a schema.
std::vector<char*> cleanEnvironment() {
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DATABASE_URL=", 13) == 0 || std::strncmp(*e, "KESTRUM_", 8) == 0) continue;
    env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

double cpuMsOfChildren() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto ms = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// One run; the time to the ready line in milliseconds, or a negative value
// on failure.
double runOnce(const char* binary, std::vector<char*>& env) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  char* argv[] = {const_cast<char*>(binary), nullptr};

  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, binary, &fa, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (rc != 0) return -1;
  std::string got;
  char buf[256];
  while (got.find('\n') == std::string::npos) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  auto ready = std::chrono::steady_clock::now();
  close(in[1]);
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (got.find("\"status\":\"ready\"") == std::string::npos) return -1;
  return std::chrono::duration<double, std::milli>(ready - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const char* binary = argc > 1 ? argv[1] : "build/kestrum";
  int runs = argc > 2 ? std::atoi(argv[2]) : 300;
  char tmpl[] = "/tmp/kestrum-cold-XXXXXX";
  if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0) return 1;  // no schema file here
  std::string abs = binary[0] == '/' ? binary : std::string(getenv("PWD") ? getenv("PWD") : ".") + "/" + binary;
  std::vector<char*> env = cleanEnvironment();

  for (int i = 0; i < 10; ++i) runOnce(abs.c_str(), env);  // warm the page cache
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    double before = cpuMsOfChildren();
    double t = runOnce(abs.c_str(), env);
    if (t < 0) {
      std::fprintf(stderr, "run %d failed (binary %s)\n", i, abs.c_str());
      return 1;
    }
    wall.push_back(t);
    cpu.push_back(cpuMsOfChildren() - before);
  }
  rmdir(tmpl);
  auto report = [&](const char* what, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
    std::printf("%s over %d runs: min %.2f ms, median %.2f ms, p90 %.2f ms, max %.2f ms\n", what, runs,
                ms.front(), at(0.5), at(0.9), ms.back());
  };
  report("wall time to ready line", wall);
  report("CPU time per run       ", cpu);
  return 0;
}
