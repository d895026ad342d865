#include "connector/replicas.h"
#include "connector/pg_error.h"

#include <algorithm>
#include <utility>

namespace kestrum::connector {

namespace {

// The primary's WAL position, in bytes.
constexpr std::string_view kPrimaryLsnSql =
    "SELECT (pg_current_wal_lsn() - '0/0'::pg_lsn)::int8 AS lsn";
// A replica's replay position; null when it is not in recovery.
constexpr std::string_view kReplayLsnSql =
    "SELECT CASE WHEN pg_is_in_recovery() "
    "THEN (pg_last_wal_replay_lsn() - '0/0'::pg_lsn)::int8 END AS lsn";

// The single int8 (or null) of a one-row result.
Result<std::optional<int64_t>> oneLsn(Connector& c, const Context& ctx, std::string_view sql) {
  KS_ASSIGN_OR_RETURN(QueryResult r, c.Query(ctx, sql, {}));
  if (r.rows.empty()) return Error("no rows in result set", ErrorKind::kNoRows);
  const bj::value* v = r.rows[0].as_object().if_contains("lsn");
  if (v == nullptr || v->is_null()) return std::optional<int64_t>();
  if (v->is_int64()) return std::optional<int64_t>(v->get_int64());
  return Error("unexpected WAL position " + bj::serialize(*v));
}

int64_t orDefault(int64_t v, int64_t def) { return v > 0 ? v : def; }

}  // namespace

std::vector<std::string> SplitReplicaUrls(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

ReplicaSet::ReplicaSet(Connector& primary, ReplicaConfig cfg, Factory factory)
    : primary_(primary),
      cfg_{std::move(cfg.urls), orDefault(cfg.maxLagMs, ReplicaConfig::kDefaultMaxLagMs),
           orDefault(cfg.checkIntervalMs, ReplicaConfig::kDefaultCheckIntervalMs)},
      factory_(std::move(factory)) {
  for (const std::string& url : cfg_.urls) {
    auto r = std::make_unique<Replica>();
    r->url = url;
    replicas_.push_back(std::move(r));
  }
}

ReplicaSet::~ReplicaSet() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  monitorCtx_.Cancel();
  if (monitor_.joinable()) monitor_.join();
  Context closing;
  for (auto& r : replicas_) {
    std::shared_ptr<Connector> c;
    {
      std::lock_guard<std::mutex> lk(mu_);
      c = std::move(r->conn);
    }
    if (c) (void)c->Disconnect(closing);
  }
}

void ReplicaSet::Start(const Context& ctx) {
  CheckNow(ctx);
  if (!replicas_.empty()) monitor_ = std::thread([this] { monitor(); });
}

std::shared_ptr<Connector> ReplicaSet::Pick(const Connector* except) {
  const std::size_t n = replicas_.size();
  if (n == 0) return nullptr;
  const std::size_t start = next_.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < n; ++i) {
    Replica& r = *replicas_[(start + i) % n];
    if (!r.healthy.load(std::memory_order_acquire)) continue;
    std::shared_ptr<Connector> c;
    {
      std::lock_guard<std::mutex> lk(mu_);
      c = r.conn;
    }
    if (c && c.get() != except) {
      r.reads.fetch_add(1, std::memory_order_relaxed);
      return c;
    }
  }
  return nullptr;
}

void ReplicaSet::MarkDown(const Connector* replica) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& r : replicas_) {
    if (r->conn.get() == replica) r->healthy.store(false, std::memory_order_release);
  }
}

std::vector<ReplicaStats> ReplicaSet::Stats() const {
  std::vector<ReplicaStats> out;
  out.reserve(replicas_.size());
  for (const auto& r : replicas_) {
    std::shared_ptr<Connector> c;
    {
      std::lock_guard<std::mutex> lk(mu_);
      c = r->conn;
    }
    ReplicaStats s;
    if (c) s.pool = c->GetPoolStats();
    s.healthy = r->healthy.load(std::memory_order_acquire);
    s.lagMs = r->lagMs.load(std::memory_order_relaxed);
    s.reads = r->reads.load(std::memory_order_relaxed);
    out.push_back(s);
  }
  return out;
}

bool ReplicaSet::IsConnectionFault(const Error& e) {
  if (e.kind() == ErrorKind::kConnectionLost) return true;
  if (e.kind() != ErrorKind::kDatabase) return false;
  const std::string& s = e.sqlstate();
  // libpq's own failures (refused, lost, timed out) carry no SQLSTATE;
  // class 08 is the server's "connection exception"; 57P01-57P03 are
  // shutdown and start-up.
  return s.empty() || IsConnectionSqlstate(s);
}

int64_t ReplicaSet::lagFor(int64_t replayLsn, std::chrono::steady_clock::time_point now) const {
  if (samples_.empty()) return -1;
  if (replayLsn >= samples_.back().lsn) return 0;
  for (auto it = samples_.rbegin(); it != samples_.rend(); ++it) {
    if (replayLsn >= it->lsn) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(now - it->at).count();
    }
  }
  // Behind every position kept: at least as old as the oldest sample.
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - samples_.front().at).count();
}

void ReplicaSet::checkOne(const Context& ctx, Replica& r, std::chrono::steady_clock::time_point now) {
  std::shared_ptr<Connector> c;
  {
    std::lock_guard<std::mutex> lk(mu_);
    c = r.conn;
  }
  if (!c) {
    // Never connected: a fresh connector, swapped in once it has one
    // connection. Readers never saw the old one.
    std::shared_ptr<Connector> fresh(factory_(r.url));
    if (!fresh->Connect(ctx)) {
      r.healthy.store(false, std::memory_order_release);
      r.lagMs.store(-1, std::memory_order_relaxed);
      return;
    }
    std::lock_guard<std::mutex> lk(mu_);
    r.conn = fresh;
    c = std::move(fresh);
  }
  Result<std::optional<int64_t>> replay = oneLsn(*c, ctx, kReplayLsnSql);
  if (!replay) {
    r.healthy.store(false, std::memory_order_release);
    r.lagMs.store(-1, std::memory_order_relaxed);
    return;
  }
  int64_t lag = replay->has_value() ? lagFor(**replay, now) : 0;
  r.lagMs.store(lag, std::memory_order_relaxed);
  // Without a primary position to compare with, a reachable replica keeps
  // serving: reads are better off there than failing on a primary that
  // cannot be reached either.
  r.healthy.store(lag <= cfg_.maxLagMs, std::memory_order_release);
}

void ReplicaSet::CheckNow(const Context& ctx) {
  std::lock_guard<std::mutex> rounds(checkMu_);
  const auto now = std::chrono::steady_clock::now();
  if (Result<std::optional<int64_t>> p = oneLsn(primary_, ctx, kPrimaryLsnSql); p && p->has_value()) {
    samples_.push_back({now, **p});
    // Kept for a little longer than the lag limit: enough to tell any lag
    // up to it, and a replica behind all of them is too late anyway.
    const auto keep = std::chrono::milliseconds(cfg_.maxLagMs + 2 * cfg_.checkIntervalMs);
    while (samples_.size() > 1 && now - samples_.front().at > keep) samples_.pop_front();
  }
  for (auto& r : replicas_) checkOne(ctx, *r, now);
}

void ReplicaSet::monitor() {
  const auto interval = std::chrono::milliseconds(cfg_.checkIntervalMs);
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (cv_.wait_for(lk, interval, [this] { return stopping_; })) return;
    lk.unlock();
    CheckNow(monitorCtx_);
    lk.lock();
  }
}

}  // namespace kestrum::connector
