/*
 * Builds the state shared by the full method set and registers a lambda for each method name,
 * which passes the request's context and raw params text on to a free function. The lambdas hold a
 * plain pointer or reference into the EngineHandler, while the returned unique_ptr is its only
 * owner. The caller must therefore keep that object for as long as the server can dispatch
 * requests.
 */
#include "protocol/handler.h"

#include <unistd.h>

#include "common/json.h"
#include "protocol/engine_handler.h"
#include "protocol/migrate_handlers.h"
#include "protocol/query_methods.h"
#include "protocol/schema_methods.h"
#include "protocol/tx_handlers.h"

namespace kestrum::protocol {

namespace {

// Copies one PoolStats value first and writes every field from it. It takes no context and has no
// error path of its own.
Result<std::string> handlePoolGetStats(EngineHandler& h) {
  connector::PoolStats st = h.conn().GetPoolStats();
  std::string out;
  json::JsonWriter w(out);
  w.BeginObject();
  w.Field("maxOpenConnections", st.maxOpenConnections);
  w.Field("openConnections", st.openConnections);
  w.Field("inUse", st.inUse);
  w.Field("idle", st.idle);
  w.Field("waitCount", st.waitCount);
  w.Field("waitDurationMs", st.waitDurationMs);
  w.Field("maxIdleClosed", st.maxIdleClosed);
  w.Field("maxIdleTimeClosed", st.maxIdleTimeClosed);
  w.Field("maxLifetimeClosed", st.maxLifetimeClosed);
  w.EndObject();
  return out;
}

// A failed Ping returns its error before any JSON is written, so "pong" means that the database
// answered.
Result<std::string> handlePing(EngineHandler& h, const Context& ctx) {
  KS_TRY(h.conn().Ping(ctx));
  std::string out;
  json::JsonWriter w(out);
  w.BeginObject();
  w.Field("status", "pong");
  w.EndObject();
  return out;
}

// Closes the pool and ends the process without a response; requests still
// in progress are abandoned.
Result<std::string> handleShutdown(EngineHandler& h, const Context& ctx) {
  // Output stops before the pool closes, since a request that fails when its connection goes away
  // could otherwise still answer. The result of Disconnect is dropped, so the process ends with
  // status 0 even if closing fails.
  h.server().StopOutput();
  (void)h.conn().Disconnect(ctx);
  h.exitProcess(0);
  // Reached only when a test replaced exitProcess.
  return Error("shutdown");
}

}  // namespace

std::unique_ptr<EngineHandler> NewEngineHandler(Server& server, connector::Connector& conn,
                                                const schema::Schema& s) {
  auto h = std::make_unique<EngineHandler>(server, conn, s);
  // Set before the methods are registered, because calling an empty std::function throws.
  h->exitProcess = [](int status) { ::_exit(status); };
  // Returning the unique_ptr moves only the ownership, so this address stays valid in the lambdas.
  EngineHandler* eh = h.get();

  // "query" and "mutation" run the same function and differ only in the prefix of their decoding
  // errors.
  server.RegisterHandler("query", [eh](const Context& ctx, std::string_view params) {
    return HandleQuery(eh->queryEngine(), ctx, params, "invalid query params");
  });
  server.RegisterHandler("mutation", [eh](const Context& ctx, std::string_view params) {
    return HandleQuery(eh->queryEngine(), ctx, params, "invalid mutation params");
  });
  server.RegisterHandler("schema.parse", [](const Context&, std::string_view params) {
    return HandleSchemaParse(params, MethodSet::kFull);
  });
  server.RegisterHandler("schema.validate", [](const Context&, std::string_view params) {
    return HandleSchemaValidate(params);
  });
  // Answers from the schema given at construction, whereas "schema.parse" and "schema.validate"
  // work only on their params and capture nothing.
  server.RegisterHandler("schema.getJSON", [eh](const Context&, std::string_view) {
    return HandleSchemaGetJSON(eh->schema());
  });
  server.RegisterHandler("db.push", [eh](const Context& ctx, std::string_view params) {
    return HandleDbPush(eh->conn(), ctx, params);
  });
  RegisterMigrationMethods(server, eh->conn(), eh->migEngine());
  server.RegisterHandler("db.executeRaw", [eh](const Context& ctx, std::string_view params) {
    return HandleExecuteRaw(eh->queryEngine(), ctx, params);
  });
  server.RegisterHandler("db.queryRaw", [eh](const Context& ctx, std::string_view params) {
    return HandleQueryRaw(eh->queryEngine(), ctx, params);
  });
  RegisterTransactionMethods(server, eh->queryEngine());
  server.RegisterHandler("pool.getStats", [eh](const Context&, std::string_view) {
    return handlePoolGetStats(*eh);
  });
  server.RegisterHandler("ping", [eh](const Context& ctx, std::string_view) {
    return handlePing(*eh, ctx);
  });
  server.RegisterHandler("shutdown", [eh](const Context& ctx, std::string_view) {
    return handleShutdown(*eh, ctx);
  });
  return h;
}

}  // namespace kestrum::protocol
