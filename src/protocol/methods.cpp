/*
 * Builds the object behind the method names and fills the server's table in one of two shapes,
 * with or without a database. The Binder pairs each name with a member and, for some, a prefix for
 * decoding errors. Handlers that need the database go through db_, which is null in the reduced
 * set, so the table a handler is bound in decides whether it may use db_. The pool, ping and
 * shutdown handlers are defined here too.
 */
#include "protocol/methods.h"

#include <unistd.h>

#include "protocol/binder.h"

namespace kestrum::protocol {

Methods::Methods(Server& server, const schema::Schema& s, std::unique_ptr<Database> db)
    : exitProcess([](int status) { ::_exit(status); }),
      server_(server),
      schema_(s),
      db_(std::move(db)) {}

std::unique_ptr<Methods> Methods::BindFull(Server& server, connector::Connector& conn,
                                           const schema::Schema& s,
                                           connector::ReplicaSet* replicas) {
  // The constructor is private, so make_unique cannot reach it. The binder is given a reference to
  // the heap object, which stays at its address when the pointer is returned.
  std::unique_ptr<Methods> m(
      new Methods(server, s, std::make_unique<Database>(conn, s, replicas)));
  server.SetErrorSchema(&s);
  Binder<Methods> bind(server, *m);
  bind.method("query", &Methods::query, "invalid query params");
  // Both names run the same member; only the prefix differs.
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
  bind.method("ping", &Methods::ping);
  bind.method("shutdown", &Methods::shutdown);
  return m;
}

// db_ stays null here, so a handler that dereferences it must not be bound in this table; ping has
// a variant of its own for that reason.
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
  // An empty replica set is reported like none at all; the null test has to come before size().
  if (db_->replicas != nullptr && db_->replicas->size() > 0) {
    a.withReplicas = true;
    a.replicas = db_->replicas->Stats();
  }
  return a;
}

Result<Pong> Methods::ping(const Context& ctx, const NoParams&) {
  // A failed ping returns its error from here, so a Pong means the database answered.
  KS_TRY(db_->conn.Ping(ctx));
  return Pong{};
}

Result<DisconnectedPong> Methods::pingWithoutDatabase(const Context&, const NoParams&) {
  return DisconnectedPong{};
}

Result<JsonText> Methods::shutdown(const Context& ctx, const NoParams&) {
  // Output is stopped before the pool closes. The result of Disconnect is dropped, so a failed
  // disconnect still ends the process with status 0.
  server_.StopOutput();
  (void)db_->conn.Disconnect(ctx);
  exitProcess(0);
  // Reached only when a test replaced exitProcess.
  return Error("shutdown");
}

}  // namespace kestrum::protocol
