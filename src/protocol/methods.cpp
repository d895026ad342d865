#include "protocol/methods.h"

#include <unistd.h>

#include "common/metrics.h"
#include "protocol/binder.h"
#include "protocol/request_metrics.h"

namespace kestrum::protocol {

Methods::Methods(Server& server, const schema::Schema& s, std::unique_ptr<Database> db)
    : exitProcess([](int status) { ::_exit(status); }),
      server_(server),
      schema_(s),
      db_(std::move(db)) {}

std::unique_ptr<Methods> Methods::BindFull(Server& server, connector::Connector& conn,
                                           const schema::Schema& s,
                                           connector::ReplicaSet* replicas) {
  std::unique_ptr<Methods> m(
      new Methods(server, s, std::make_unique<Database>(conn, s, replicas)));
  server.SetErrorSchema(&s);
  Binder<Methods> bind(server, *m);
  bind.method("query", &Methods::query, "invalid query params");
  bind.method("mutation", &Methods::query, "invalid mutation params");
  bind.method("schema.parse", &Methods::schemaParse, "invalid schema params");
  bind.method("schema.validate", &Methods::schemaValidate, "invalid schema params");
  bind.method("schema.getJSON", &Methods::schemaGetJSON);
  bind.method("db.push", &Methods::dbPush, "invalid db push params");
  bind.method("db.pull", &Methods::dbPull);
  bind.method("migrate.status", &Methods::migrateStatus, "invalid migrate status params");
  bind.method("migrate.deploy", &Methods::migrateDeploy, "invalid migrate deploy params");
  bind.method("migrate.dev", &Methods::migrateDev, "invalid migrate dev params");
  bind.method("migrate.baseline", &Methods::migrateBaseline, "invalid migrate baseline params");
  bind.method("migrate.markApplied", &Methods::migrateMarkApplied,
              "invalid migrate markApplied params");
  bind.method("migrate.markRolledBack", &Methods::migrateMarkRolledBack,
              "invalid migrate markRolledBack params");
  bind.method("migrate.down", &Methods::migrateDown, "invalid migrate down params");
  bind.method("db.executeRaw", &Methods::executeRaw);
  bind.method("db.queryRaw", &Methods::queryRaw);
  bind.method("transaction.begin", &Methods::transactionBegin, "invalid transaction begin params");
  bind.method("transaction.commit", &Methods::transactionCommit, "invalid transaction commit params");
  bind.method("transaction.rollback", &Methods::transactionRollback,
              "invalid transaction rollback params");
  bind.method("transaction.query", &Methods::transactionQuery, "invalid transaction query params");
  bind.method("transaction.mutation", &Methods::transactionQuery,
              "invalid transaction mutation params");
  bind.method("transaction.batch", &Methods::transactionBatch, "invalid transaction batch params");
  bind.method("pool.getStats", &Methods::poolGetStats);
  bind.method("metrics", &Methods::metrics);
  bind.method("ping", &Methods::ping);
  bind.method("shutdown", &Methods::shutdown);
  return m;
}

std::unique_ptr<Methods> Methods::BindReduced(Server& server, const schema::Schema& s) {
  std::unique_ptr<Methods> m(new Methods(server, s, nullptr));
  server.SetErrorSchema(&s);
  Binder<Methods> bind(server, *m);
  bind.method("schema.parse", &Methods::schemaParseWithoutDatabase);
  bind.method("schema.getJSON", &Methods::schemaGetJSON);
  bind.method("ping", &Methods::pingWithoutDatabase);
  return m;
}

Result<PoolStatsAnswer> Methods::poolGetStats(const Context&, const NoParams&) {
  PoolStatsAnswer a;
  a.primary = db_->conn.GetPoolStats();
  if (db_->replicas != nullptr && db_->replicas->size() > 0) {
    a.withReplicas = true;
    a.replicas = db_->replicas->Stats();
  }
  return a;
}

namespace {

void writePool(std::string& out, const std::string& pool, const connector::PoolStats& s) {
  const std::string l = "pool=\"" + pool + "\"";
  AppendSample(out, "kestrum_pool_connections", l + ",state=\"open\"",
               static_cast<uint64_t>(s.openConnections));
  AppendSample(out, "kestrum_pool_connections", l + ",state=\"idle\"",
               static_cast<uint64_t>(s.idle));
  AppendSample(out, "kestrum_pool_connections", l + ",state=\"in_use\"",
               static_cast<uint64_t>(s.inUse));
}

}  // namespace

Result<JsonText> Methods::metrics(const Context&, const NoParams&) {
  const metrics::Process& g = metrics::Global();
  std::string m;
  server_.WriteRequestMetrics(m);
  AppendMetricHead(m, "kestrum_statements_total", "counter",
                   "Statements sent to the database.");
  AppendSample(m, "kestrum_statements_total", "", g.statements.Get());

  std::vector<std::pair<std::string, connector::PoolStats>> pools;
  pools.emplace_back("primary", db_->conn.GetPoolStats());
  std::vector<connector::ReplicaStats> replicas;
  if (db_->replicas != nullptr) replicas = db_->replicas->Stats();
  for (std::size_t i = 0; i < replicas.size(); ++i) {
    pools.emplace_back("replica" + std::to_string(i), replicas[i].pool);
  }
  AppendMetricHead(m, "kestrum_pool_waits_total", "counter",
                   "Times a request waited for a pooled connection.");
  for (const auto& [name, s] : pools) {
    AppendSample(m, "kestrum_pool_waits_total", "pool=\"" + name + "\"",
                 static_cast<uint64_t>(s.waitCount));
  }
  AppendMetricHead(m, "kestrum_pool_wait_seconds_total", "counter",
                   "Time spent waiting for pooled connections.");
  for (const auto& [name, s] : pools) {
    AppendSample(m, "kestrum_pool_wait_seconds_total", "pool=\"" + name + "\"",
                 static_cast<double>(s.waitDurationMs) / 1000.0);
  }
  AppendMetricHead(m, "kestrum_pool_connections", "gauge",
                   "Connections of a pool, by state (open counts idle and in use).");
  for (const auto& [name, s] : pools) writePool(m, name, s);

  const uint64_t begun = g.transactionsBegun.Get();
  const uint64_t ended = g.transactionsEnded.Get();
  AppendMetricHead(m, "kestrum_transactions_open", "gauge", "Interactive transactions open.");
  AppendSample(m, "kestrum_transactions_open", "", begun > ended ? begun - ended : uint64_t{0});
  AppendMetricHead(m, "kestrum_transactions_begun_total", "counter",
                   "Interactive transactions begun.");
  AppendSample(m, "kestrum_transactions_begun_total", "", begun);
  AppendMetricHead(m, "kestrum_transactions_expired_total", "counter",
                   "Interactive transactions ended by their timeout.");
  AppendSample(m, "kestrum_transactions_expired_total", "", g.transactionsExpired.Get());
  AppendMetricHead(m, "kestrum_retries_total", "counter",
                   "Operations run again after a serialization failure or a deadlock.");
  AppendSample(m, "kestrum_retries_total", "", g.retries.Get());

  if (!replicas.empty()) {
    AppendMetricHead(m, "kestrum_replica_healthy", "gauge",
                     "1 when the replica gets reads, else 0.");
    for (std::size_t i = 0; i < replicas.size(); ++i) {
      AppendSample(m, "kestrum_replica_healthy", "replica=\"" + std::to_string(i) + "\"",
                   uint64_t{replicas[i].healthy ? 1u : 0u});
    }
    AppendMetricHead(m, "kestrum_replica_lag_seconds", "gauge",
                     "How far behind the primary the last check found the replica.");
    for (std::size_t i = 0; i < replicas.size(); ++i) {
      if (replicas[i].lagMs < 0) continue;  // not known
      AppendSample(m, "kestrum_replica_lag_seconds", "replica=\"" + std::to_string(i) + "\"",
                   static_cast<double>(replicas[i].lagMs) / 1000.0);
    }
    AppendMetricHead(m, "kestrum_replica_reads_total", "counter", "Reads given to the replica.");
    for (std::size_t i = 0; i < replicas.size(); ++i) {
      AppendSample(m, "kestrum_replica_reads_total", "replica=\"" + std::to_string(i) + "\"",
                   static_cast<uint64_t>(replicas[i].reads));
    }
  }
  AppendMetricHead(m, "kestrum_stdin_bytes_total", "counter", "Bytes read from standard input.");
  AppendSample(m, "kestrum_stdin_bytes_total", "", g.bytesRead.Get());
  AppendMetricHead(m, "kestrum_stdout_bytes_total", "counter",
                   "Bytes written to standard output.");
  AppendSample(m, "kestrum_stdout_bytes_total", "", g.bytesWritten.Get());

  JsonText out;
  json::JsonWriter w(out.text);
  w.BeginObject();
  w.Field("text", std::string_view(m));
  w.EndObject();
  return out;
}

Result<Pong> Methods::ping(const Context& ctx, const NoParams&) {
  KS_TRY(db_->conn.Ping(ctx));
  return Pong{};
}

Result<DisconnectedPong> Methods::pingWithoutDatabase(const Context&, const NoParams&) {
  return DisconnectedPong{};
}

Result<JsonText> Methods::shutdown(const Context& ctx, const NoParams&) {
  server_.StopOutput();
  (void)db_->conn.Disconnect(ctx);
  exitProcess(0);
  // Reached only when a test replaced exitProcess.
  return Error("shutdown");
}

}  // namespace kestrum::protocol
