/*
 * Reduces the samples of each round to medians, percentiles and ratios and prints them as Markdown
 * on standard output. PrintReport() goes through the cases several times, for throughput, wall
 * time, memory and finally SQL, and recomputes what each section needs. Samples of the two sides
 * are paired by their position, so both lists must be in the same round order for the per-round
 * ratios to mean anything.
 */
#include "report.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace kestrum::bench {

// The prepared flag is read when the name is printed, not stored with the samples, so it must
// still hold the value the runs used.
const char* ModeName(Workload::BareMode m) {
  if (PgConn::UsingPrepared()) {
    return m == Workload::BareMode::kJson ? "bare libpq prepared, same JSON"
                                          : "bare libpq prepared, rows only";
  }
  return m == Workload::BareMode::kJson ? "bare libpq, same JSON" : "bare libpq, rows only";
}

namespace {

// Takes a copy because sorting would disturb the round order of the caller's list. An even count
// averages the middle two: {1, 2, 3, 10} gives 2.5. An empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

std::vector<double> throughputs(const std::vector<Sample>& v) {
  std::vector<double> t;
  for (const auto& s : v) t.push_back(s.throughput());
  return t;
}

// Pools the requests of all rounds, so a percentile is taken over single requests and not averaged
// from per-round percentiles.
std::vector<double> allLatencies(const std::vector<Sample>& v) {
  std::vector<double> all;
  for (const auto& s : v) all.insert(all.end(), s.latencyMs.begin(), s.latencyMs.end());
  return all;
}

}  // namespace

void PrintReport(const RunFacts& f, const std::vector<Case>& cases,
                 const std::vector<std::pair<std::string, ShapingCost>>& shaping) {
  // `inflight` is printed twice on purpose of the wording: once as the number of bare connections,
  // once as the requests in flight.
  std::printf("Data: %d users, %d posts, %d comments (8 columns each). Engine pool: %s; bare "
              "libpq: %d connections; %d requests in flight (include: %d).\n",
              f.size.users, f.size.posts(), f.size.comments(), f.poolSetting.c_str(), f.inflight,
              f.inflight, f.includeInflight);
  std::printf("Rounds: %d; load average (1/5/15 min) before: %s, after: %s; %ld cores.\n\n",
              f.rounds, f.loadBefore.c_str(), f.loadAfter.c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));

  std::printf("| workload | side | median req/s | median wall ms/req | p50 / p99 latency ms | "
              "client CPU ms/req | engine/side ratio (of medians; median of per-round) |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const Case& c : cases) {
    const std::vector<double> et = throughputs(c.engine);
    const double eMed = median(et);
    auto lat = allLatencies(c.engine);
    // Wall time per request is the run's length divided by its requests, not a latency: 1000
    // requests in 2 s give 2 ms, while with 16 in flight each one may take about 32 ms.
    std::vector<double> cpu, wall;
    for (const auto& s : c.engine) {
      cpu.push_back(s.cpuMsPerRequest());
      wall.push_back(s.wallMsPerRequest());
    }
    // The ratio cell stays empty here; each bare row below carries the ratio against this engine
    // row and leaves the workload cell blank.
    std::printf("| %s (%zu req) | engine | %.1f | %.3f | %.3f / %.3f | %.3f (engine process) | |\n",
                c.workload->name().c_str(), c.requests, eMed, median(wall), percentile(lat, 0.5),
                percentile(lat, 0.99), median(cpu));
    for (auto m : c.bareModes) {
      // at() throws when a listed mode has no entry in `bare`, so each mode in bareModes needs
      // one.
      const auto& samples = c.bare.at(m);
      const std::vector<double> bt = throughputs(samples);
      std::vector<double> perRound, bcpu, bwall;
      // Dividing round by round cancels load that slowed both sides alike. With engine 100, 60, 80
      // and bare 200, 100, 100 req/s, the medians give 80 / 100 = 0.8, but the rounds give 0.5,
      // 0.6 and 0.8, so 0.6.
      for (std::size_t i = 0; i < samples.size() && i < c.engine.size(); ++i)
        perRound.push_back(c.engine[i].throughput() / samples[i].throughput());
      for (const auto& s : samples) {
        bcpu.push_back(s.cpuMsPerRequest());
        bwall.push_back(s.wallMsPerRequest());
      }
      auto blat = allLatencies(samples);
      std::printf("| | %s | %.1f | %.3f | %.3f / %.3f | %.3f (driver process) | %.3f; %.3f |\n",
                  ModeName(m), median(bt), median(bwall), percentile(blat, 0.5),
                  percentile(blat, 0.99), median(bcpu), eMed / median(bt), median(perRound));
    }
  }

  std::printf("\nWall-time ratios (engine time over bare time, lower is better):\n\n");
  for (const Case& c : cases) {
    // Times turn the direction round: 4 ms against 5 ms is 0.8 and means a faster engine, where
    // the throughput ratio in the table would be 1.25.
    std::vector<double> ew;
    for (const auto& s : c.engine) ew.push_back(s.wallMsPerRequest());
    for (auto m : c.bareModes) {
      std::vector<double> bw, per;
      const auto& samples = c.bare.at(m);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        bw.push_back(samples[i].wallMsPerRequest());
        // Bare rounds without an engine partner still count in the median of `bw`, but form no
        // ratio.
        if (i < c.engine.size()) per.push_back(c.engine[i].wallMsPerRequest() / samples[i].wallMsPerRequest());
      }
      std::printf("- %s vs %s: %.3f (median of per-round ratios %.3f)\n",
                  c.workload->name().c_str(), ModeName(m), median(ew) / median(bw), median(per));
    }
  }

  // The casts match %lld, as the type behind int64_t differs between platforms.
  std::printf("\nEngine resident memory: %lld kB at start-up; peak (VmHWM) %lld kB over the whole "
              "run (push, seeding, verification and warm-up included: %lld kB); per workload "
              "(peak while it ran, median / max over rounds):\n\n",
              static_cast<long long>(f.startupRssKb), static_cast<long long>(f.endPeakKb),
              static_cast<long long>(f.setupPeakKb));
  for (const Case& c : cases) {
    std::vector<double> peaks;
    for (const auto& s : c.engine) peaks.push_back(static_cast<double>(s.peakRssKb));
    // max_element returns the end iterator for an empty list, which must not be dereferenced;
    // median() handles that case itself.
    std::printf("- %s: %.0f / %.0f kB\n", c.workload->name().c_str(), median(peaks),
                peaks.empty() ? 0.0 : *std::max_element(peaks.begin(), peaks.end()));
  }
  std::printf("\nEngine at the end: VmRSS %lld kB, %d threads; pool.getStats: `%s`\n",
              static_cast<long long>(f.endRssKb), f.threads, f.poolStats.c_str());
  std::printf("\nServer sessions started during the rounds (pg_stat_database, both sides): %lld\n",
              static_cast<long long>(f.sessionsOpened));

  std::printf("\nCPU time of shaping one result into the response text, in the driver process "
              "on one thread (median; thread CPU clock, so not inflated by the load):\n\n");
  std::printf("| result | rows | JSON bytes | ScanRows | JsonWriter::Value | response-line copy | "
              "freeing the rows | engine path total | direct (RowJsonWriter) | engine/direct |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& [name, s] : shaping) {
    // A ratio above 1 means the engine's path costs more CPU than direct writing. A direct time of
    // 0 prints 0.00 in place of a division by zero.
    std::printf("| %s | %zu | %zu | %.3f ms | %.3f ms | %.3f ms | %.3f ms | %.3f ms | %.3f ms | %.2f |\n",
                name.c_str(), s.rows, s.bytes, s.scanMs, s.writeMs, s.lineCopyMs, s.freeMs,
                s.engineMs(), s.directMs, s.directMs > 0 ? s.engineMs() / s.directMs : 0.0);
  }

  std::printf("\nStatements (the same text for both sides):\n\n");
  // Printed per case without removing repeats, so a statement shared by two cases appears twice.
  for (const Case& c : cases)
    for (const auto& sql : c.workload->Sql()) std::printf("- `%s`\n", sql.c_str());
}

}  // namespace kestrum::bench
