// Read replicas: streaming replicas of the primary that serve reads.
//
// A ReplicaSet keeps one Connector (its own pool, with the primary's pool
// settings, statement cache and session rules) per replica, and a monitor
// thread that checks every replica at most every `checkIntervalMs`:
// reachable, and how far its replay trails the primary. A replica is
// healthy when the last check reached it and found it at most `maxLagMs`
// behind; only healthy replicas are picked. A read that fails on a replica
// for a connection reason marks it down at once (until a check finds it
// healthy again), so that the next read goes elsewhere without waiting for
// the monitor.
//
// Lag is measured in time without relying on commit timestamps: each check
// samples the primary's WAL position (pg_current_wal_lsn) and each
// replica's replay position (pg_last_wal_replay_lsn). A replica that has
// replayed everything the primary had written at the check is 0 behind;
// otherwise it is behind by the time since the newest earlier check whose
// primary position it has replayed. An idle primary therefore never makes
// a paused or idle replica look late, and a replica whose replay stalls
// while the primary writes is found late within one interval of passing
// the limit. A server that is not in recovery (a promoted replica) is
// never behind.
//
// Thread safety: every member may be called from many threads at once.
// No lock is held while a statement runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "connector/connector.h"

namespace kestrum::connector {

struct ReplicaConfig {
  std::vector<std::string> urls;
  // A replica further behind than this gets no reads; 0 or less: the
  // default.
  int64_t maxLagMs = 0;
  // How often the monitor checks the replicas; 0 or less: the default.
  int64_t checkIntervalMs = 0;

  static constexpr int64_t kDefaultMaxLagMs = 10000;
  static constexpr int64_t kDefaultCheckIntervalMs = 2000;
};

// The replica URLs of a comma-separated list: entries trimmed of blanks,
// empty entries dropped.
std::vector<std::string> SplitReplicaUrls(std::string_view list);

struct ReplicaStats {
  PoolStats pool;
  bool healthy = false;
  // How far behind the last check found it; -1 when it could not tell
  // (the replica or the primary was not reached).
  int64_t lagMs = -1;
  // How many reads it has been given.
  int64_t reads = 0;
};

class ReplicaSet {
 public:
  // Makes the connector of one replica (no connection made yet).
  using Factory = std::function<std::unique_ptr<Connector>(const std::string& url)>;

  // `primary` must outlive the set. Connects nothing until Start.
  ReplicaSet(Connector& primary, ReplicaConfig cfg, Factory factory);
  // Stops the monitor and closes every replica's pool.
  ~ReplicaSet();
  ReplicaSet(const ReplicaSet&) = delete;
  ReplicaSet& operator=(const ReplicaSet&) = delete;

  // Connects every replica and checks each once, so that reads use the
  // healthy ones from the first request on, then starts the monitor. A
  // replica that cannot be reached is only unhealthy: the monitor keeps
  // trying it.
  void Start(const Context& ctx);

  // A healthy replica other than `except`, in turn; null when there is
  // none. The pointer stays valid while held.
  std::shared_ptr<Connector> Pick(const Connector* except = nullptr);
  // Takes `replica` out of the rotation until a check finds it healthy.
  void MarkDown(const Connector* replica);

  // Per replica, in the order of the configuration.
  std::vector<ReplicaStats> Stats() const;
  std::size_t size() const { return replicas_.size(); }

  // Whether a read that failed with `e` may succeed elsewhere: the server
  // could not be reached, the connection broke, or the server is shutting
  // down or starting up.
  static bool IsConnectionFault(const Error& e);

  // One round of checks now (the monitor's work; tests call it directly).
  void CheckNow(const Context& ctx);

 private:
  struct Replica {
    std::string url;
    std::shared_ptr<Connector> conn;  // null until a Connect has succeeded
    std::atomic<bool> healthy{false};
    std::atomic<int64_t> lagMs{-1};
    std::atomic<int64_t> reads{0};
  };
  struct Sample {
    std::chrono::steady_clock::time_point at;
    int64_t lsn = 0;
  };

  // The replica's lag in ms given its replay position, or -1.
  int64_t lagFor(int64_t replayLsn, std::chrono::steady_clock::time_point now) const;
  void checkOne(const Context& ctx, Replica& r, std::chrono::steady_clock::time_point now);
  void monitor();

  Connector& primary_;
  const ReplicaConfig cfg_;
  const Factory factory_;
  std::vector<std::unique_ptr<Replica>> replicas_;
  std::atomic<std::size_t> next_{0};

  // Guards the `conn` of every replica (swapped in by a successful
  // reconnect) and the stop flag.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  // One round of checks at a time; never taken by a request.
  std::mutex checkMu_;
  // The primary's positions at the recent checks, oldest first; under
  // checkMu_.
  std::deque<Sample> samples_;
  Context monitorCtx_;
  std::thread monitor_;
};

}  // namespace kestrum::connector
