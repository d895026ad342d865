/*
 * Serves the interactive-transaction requests by decoding their params text, calling the engine
 * and writing the outcome as result JSON. The id returned by begin is what ties requests together:
 * commit, rollback and the action requests carry it back, and no transaction state is kept here. A
 * decoding failure is wrapped with a message for its method, while an engine error is returned as
 * it came. Query and mutation share one path from params to result.
 */
#include "protocol/tx_handlers.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "protocol/decode.h"

namespace kestrum::protocol {

namespace {

struct TransactionBeginParams {
  std::string isolationLevel;  // "isolationLevel"
  int64_t timeout = 0;         // "timeout", milliseconds; 0 or less: never
};

struct TransactionIDParams {
  std::string txID;  // "txId"
};

struct TransactionActionParams {
  std::string txID;                // "txId"
  std::string model;               // "model"
  std::string action;              // "action"
  const bj::object* args = nullptr;  // "args"; points into the decoded params
};

// A function-local static, so the reference stays valid after the return and the first use is
// initialised safely even when handlers run concurrently.
const bj::object& emptyArgs() {
  static const bj::object kEmpty;
  return kEmpty;
}

Result<TransactionBeginParams> decodeBeginParams(std::string_view params) {
  KS_ASSIGN_OR_RETURN(bj::object obj, DecodeParamsObject(params));
  TransactionBeginParams p;
  KS_TRY(ReadString(obj, "isolationLevel", p.isolationLevel));
  KS_TRY(ReadInt64(obj, "timeout", p.timeout));
  return p;
}

Result<TransactionIDParams> decodeIDParams(std::string_view params) {
  KS_ASSIGN_OR_RETURN(bj::object obj, DecodeParamsObject(params));
  TransactionIDParams p;
  KS_TRY(ReadString(obj, "txId", p.txID));
  return p;
}

// `obj` receives the decoded params object, which `args` points into.
Status decodeActionParams(std::string_view params, bj::object& obj, TransactionActionParams& p) {
  // The object is stored in the caller's variable because p.args points into it; a local one would
  // be destroyed on return and leave args dangling.
  KS_ASSIGN_OR_RETURN(obj, DecodeParamsObject(params));
  KS_TRY(ReadString(obj, "txId", p.txID));
  KS_TRY(ReadString(obj, "model", p.model));
  KS_TRY(ReadString(obj, "action", p.action));
  KS_TRY(ReadObject(obj, "args", p.args));
  return Ok();
}

Result<std::string> successResult() { return std::string(R"({"success":true})"); }

Result<std::string> handleTransactionBegin(engine::Engine& eng, const Context& ctx,
                                           std::string_view params) {
  auto p = decodeBeginParams(params);
  if (!p) return std::move(p).error().wrap("invalid transaction begin params");
  KS_ASSIGN_OR_RETURN(std::string id, eng.BeginTransaction(ctx, p->isolationLevel, p->timeout));
  std::string out;
  json::JsonWriter w(out);
  w.BeginObject();
  w.Field("txId", id);
  w.EndObject();
  return out;
}

Result<std::string> handleTransactionCommit(engine::Engine& eng, std::string_view params) {
  auto p = decodeIDParams(params);
  if (!p) return std::move(p).error().wrap("invalid transaction commit params");
  // An engine error returns here, so the success text is produced only once the commit has gone
  // through.
  KS_TRY(eng.CommitTransaction(p->txID));
  return successResult();
}

Result<std::string> handleTransactionRollback(engine::Engine& eng, std::string_view params) {
  auto p = decodeIDParams(params);
  if (!p) return std::move(p).error().wrap("invalid transaction rollback params");
  KS_TRY(eng.RollbackTransaction(p->txID));
  return successResult();
}

// "transaction.query" and "transaction.mutation": the same actions; they
// differ only in the decoding message.
Result<std::string> handleTransactionAction(engine::Engine& eng, const Context& ctx,
                                            std::string_view params,
                                            std::string_view decodeMessage) {
  // Declared here so that it outlives the engine call below, which reads the arguments through
  // p.args.
  bj::object obj;
  TransactionActionParams p;
  if (Status st = decodeActionParams(params, obj, p); !st) {
    return std::move(st).error().wrap(decodeMessage);
  }
  // The envelope is built around the engine's output in one string: the engine appends its JSON
  // after this prefix, so a result of [1] ends up as {"data":[1]} without being parsed or copied
  // into a second document. If the engine fails, the partly written text is dropped with the early
  // return.
  std::string out = "{\"data\":";
  // p.args is still null when decoding set no object; the shared empty one then stands in, since
  // the engine takes a reference.
  KS_TRY(eng.ExecuteInTransactionJson(ctx, p.txID, p.model, p.action,
                                      p.args != nullptr ? *p.args : emptyArgs(), out));
  out.push_back('}');
  return out;
}

}  // namespace

void RegisterTransactionMethods(Server& server, engine::Engine& eng) {
  engine::Engine* e = &eng;
  server.RegisterHandler("transaction.begin", [e](const Context& ctx, std::string_view params) {
    return handleTransactionBegin(*e, ctx, params);
  });
  // The commit call takes only the id, so the request's context stops here and its cancellation is
  // not passed on; rollback works the same way.
  server.RegisterHandler("transaction.commit", [e](const Context&, std::string_view params) {
    return handleTransactionCommit(*e, params);
  });
  server.RegisterHandler("transaction.rollback", [e](const Context&, std::string_view params) {
    return handleTransactionRollback(*e, params);
  });
  server.RegisterHandler("transaction.query", [e](const Context& ctx, std::string_view params) {
    return handleTransactionAction(*e, ctx, params, "invalid transaction query params");
  });
  server.RegisterHandler("transaction.mutation",
                         [e](const Context& ctx, std::string_view params) {
                           return handleTransactionAction(*e, ctx, params,
                                                          "invalid transaction mutation params");
                         });
}

}  // namespace kestrum::protocol
