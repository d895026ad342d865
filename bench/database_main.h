// The main of a benchmark binary that needs the throwaway database of
// scripts/with-postgres.sh: without KESTRUM_TEST_DATABASE_URL it prints a
// note and exits 0; otherwise it runs setUp(url), the benchmarks when that
// succeeded (exit 1 when not), and tearDown in either case.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace kestrum::bench {

inline int RunWithDatabase(int argc, char** argv, const char* name, bool (*setUp)(const char* url),
                           void (*tearDown)()) {
  const char* url = std::getenv("KESTRUM_TEST_DATABASE_URL");
  if (url == nullptr) {
    std::fprintf(stderr, "%s: KESTRUM_TEST_DATABASE_URL is not set; skipped\n", name);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int status = 0;
  if (setUp(url)) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    std::fprintf(stderr, "%s: set-up failed\n", name);
    status = 1;
  }
  tearDown();
  benchmark::Shutdown();
  return status;
}

}  // namespace kestrum::bench
