// The methods the engine serves, and the two sets it serves them in.
//
// Every method is a member of Methods taking its typed params record
// (protocol/params.h) and returning its typed result (protocol/results.h);
// methods.cpp binds them, in one table per set, to their names and their
// decoding prefixes (protocol/binder.h).
//
//   the full set     with a database: queries, raw SQL, schema push,
//                    migrations, interactive transactions, pool statistics,
//                    ping and shutdown;
//   the reduced set  without a database: "schema.parse" (errors without
//                    prefixes), "schema.getJSON" and a "ping" that answers
//                    {"db":"disconnected","status":"pong"}.
//
// A Methods is built once and never changed afterwards (exitProcess
// aside, which tests set before serving), so handlers read it from many
// request threads without locks.
#pragma once

#include <functional>
#include <memory>

#include "common/context.h"
#include "common/result.h"
#include "connector/connector.h"
#include "migration/engine.h"
#include "protocol/params.h"
#include "protocol/results.h"
#include "protocol/server.h"
#include "query/engine/engine.h"
#include "schema/model.h"

namespace kestrum::protocol {

class Methods {
 public:
  // The full set over `conn`: builds the query engine and the migration
  // engine over `conn` and `s` and registers every method with `server`.
  // `server`, `conn` and `s` must outlive the returned object, which must
  // outlive the server's read loop.
  // With `replicas` (which must outlive the object too), reads go to its
  // healthy replicas and "pool.getStats" reports them.
  static std::unique_ptr<Methods> BindFull(Server& server, connector::Connector& conn,
                                           const schema::Schema& s,
                                           connector::ReplicaSet* replicas = nullptr);
  // The reduced set, without a database; the same lifetimes.
  static std::unique_ptr<Methods> BindReduced(Server& server, const schema::Schema& s);

  Methods(const Methods&) = delete;
  Methods& operator=(const Methods&) = delete;

  // Ends the process; "shutdown" calls it with status 0 after closing the
  // pool. Defaults to _exit, which neither waits for requests in progress
  // nor runs destructors. Tests replace it.
  std::function<void(int status)> exitProcess;

 private:
  // What the full set works over; absent in the reduced set. The query
  // engine runs queries, mutations, raw SQL and interactive transactions;
  // the migration engine, with a builder of its own, runs migrations.
  struct Database {
    Database(connector::Connector& c, const schema::Schema& s, connector::ReplicaSet* r)
        : conn(c),
          replicas(r),
          queries(engine::NewQueryEngine(c, s, r)),
          migrations(migration::NewMigrationEngine(c)) {}
    connector::Connector& conn;
    connector::ReplicaSet* replicas;  // null without replicas
    std::unique_ptr<engine::QueryEngine> queries;
    std::unique_ptr<migration::MigrationEngine> migrations;
  };

  Methods(Server& server, const schema::Schema& s, std::unique_ptr<Database> db);

  // --- Both sets (schema_methods.cpp, methods.cpp) ---------------------------

  // "schema.parse": the schema text wins over the path, neither means empty
  // text. A parse failure is a result {"valid":false,"errors":[message]};
  // otherwise the type-resolved schema, valid. A file that cannot be read
  // fails with "failed to read schema file: <cause>".
  Result<SchemaResponse> schemaParse(const Context& ctx, const SchemaParams& p);
  // As schemaParse, the file's error without a prefix.
  Result<SchemaResponse> schemaParseWithoutDatabase(const Context& ctx, const SchemaParams& p);
  // "schema.validate": as "schema.parse", then validation; violations give
  // {"valid":false,"errors":[...]} without the schema. An unreadable file:
  // "failed to read schema: <cause>".
  Result<SchemaResponse> schemaValidate(const Context& ctx, const SchemaParams& p);
  // "schema.getJSON": the schema loaded at start.
  Result<SchemaJson> schemaGetJSON(const Context& ctx, const NoParams& p);
  Result<DisconnectedPong> pingWithoutDatabase(const Context& ctx, const NoParams& p);

  // --- Queries and the schema push (query_methods.cpp) -----------------------

  // "query" and "mutation": {"data": <the action's result>}; the engine's
  // errors unchanged.
  Result<JsonText> query(const Context& ctx, const QueryParams& p);
  // "db.executeRaw": {"count": n}; "db.queryRaw": the rows. The database's
  // errors unchanged.
  Result<bj::value> executeRaw(const Context& ctx, const RawParams& p);
  Result<bj::value> queryRaw(const Context& ctx, const RawParams& p);
  // "db.push": reads, parses and type-resolves the schema file and creates
  // its enums and tables over the connector; the schema the engine serves
  // stays the one loaded at start. Errors: "failed to read schema: ...",
  // "schema parse error: ...", "db push error: ...".
  Result<Pushed> dbPush(const Context& ctx, const PushParams& p);

  // --- Migrations (migrate_methods.cpp) --------------------------------------

  // "migrate.status": makes sure the history table exists (the database's
  // error unchanged); given a migrations directory, also reports its
  // migrations and the drift from its newest snapshot.
  Result<MigrateStatus> migrateStatus(const Context& ctx, const StatusParams& p);
  // "migrate.deploy" and "migrate.dev": the params passed on unchanged,
  // the migration engine's errors unchanged.
  Result<migration::DeployResult> migrateDeploy(const Context& ctx, const DeployParams& p);
  Result<migration::DevMigrationResult> migrateDev(const Context& ctx, const DevParams& p);
  // "migrate.baseline": the schema text, else the file at schemaPath
  // ("failed to read schema: ..."); neither is refused at "schemaPath".
  Result<migration::DevMigrationResult> migrateBaseline(const Context& ctx,
                                                        const BaselineParams& p);
  // "migrate.markApplied" and "migrate.markRolledBack": {"id","message"}.
  Result<migration::MarkResult> migrateMarkApplied(const Context& ctx, const MarkParams& p);
  Result<migration::MarkResult> migrateMarkRolledBack(const Context& ctx, const MarkParams& p);
  // "migrate.down": the migration engine's Down, its errors unchanged.
  Result<migration::DownResult> migrateDown(const Context& ctx, const DownParams& p);
  // "db.pull": the database's current schema read into schema text (see
  // migration/introspect.h); the database's errors unchanged.
  Result<migration::PulledSchema> dbPull(const Context& ctx, const NoParams& p);

  // --- Interactive transactions (tx_methods.cpp) -----------------------------

  // The engine's errors unchanged ("transaction '<id>' not found",
  // "failed to begin transaction: ...").
  Result<TxBegun> transactionBegin(const Context& ctx, const TxBeginParams& p);
  Result<Success> transactionCommit(const Context& ctx, const TxIdParams& p);
  Result<Success> transactionRollback(const Context& ctx, const TxIdParams& p);
  // "transaction.query" and "transaction.mutation": {"data": result}.
  Result<JsonText> transactionQuery(const Context& ctx, const TxQueryParams& p);
  // "transaction.batch": the list of the operations' answers
  // (QueryEngine::RunBatch).
  Result<JsonText> transactionBatch(const Context& ctx, const TxBatchParams& p);

  // --- The pool and the process (methods.cpp) --------------------------------

  Result<PoolStatsAnswer> poolGetStats(const Context& ctx, const NoParams& p);
  // "ping": asks the database.
  Result<Pong> ping(const Context& ctx, const NoParams& p);
  // "shutdown": closes the pool and ends the process without a response;
  // requests still in progress are abandoned.
  Result<JsonText> shutdown(const Context& ctx, const NoParams& p);

  Server& server_;
  const schema::Schema& schema_;
  std::unique_ptr<Database> db_;
};

}  // namespace kestrum::protocol
