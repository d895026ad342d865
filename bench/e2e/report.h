// Samples of the end-to-end runs and their Markdown report (standard
// output).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dataset.h"
#include "shaping_cost.h"
#include "workloads.h"

namespace kestrum::bench {

// One measured run of one side.
struct Sample {
  double seconds = 0;
  std::size_t requests = 0;
  double cpuSeconds = 0;    // engine process, or this process for bare runs
  int64_t peakRssKb = 0;    // engine only
  std::vector<double> latencyMs;

  double throughput() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
  double wallMsPerRequest() const {
    return requests > 0 ? seconds * 1000 / static_cast<double>(requests) : 0;
  }
  double cpuMsPerRequest() const {
    return requests > 0 ? cpuSeconds * 1000 / static_cast<double>(requests) : 0;
  }
};

// One request shape: its runs on both sides.
struct Case {
  Workload* workload;
  std::size_t requests;
  int concurrency;
  std::vector<Workload::BareMode> bareModes;  // the first is the target's baseline
  std::vector<Sample> engine;
  std::map<Workload::BareMode, std::vector<Sample>> bare;
};

const char* ModeName(Workload::BareMode m);

// Facts of the whole run that the report states.
struct RunFacts {
  DatasetSize size;
  int inflight = 0;
  int includeInflight = 0;
  int rounds = 0;
  std::string loadBefore, loadAfter;
  int64_t startupRssKb = 0;
  int64_t setupPeakKb = 0;  // push, verification and warm-up
  int64_t endPeakKb = 0;    // the whole run
  int64_t endRssKb = 0;
  int threads = 0;
  std::string poolStats;    // the "pool.getStats" response line
  std::string poolSetting;  // the engine's pool settings, as words
  int64_t sessionsOpened = 0;  // server sessions started during the rounds
};

// Medians over the rounds, ratios, latencies, memory, shaping costs and the
// statements, as Markdown.
void PrintReport(const RunFacts& f, const std::vector<Case>& cases,
                 const std::vector<std::pair<std::string, ShapingCost>>& shaping);

}  // namespace kestrum::bench
