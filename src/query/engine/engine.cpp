#include "query/engine/engine.h"

#include "common/json.h"

#include <array>
#include <utility>
#include <vector>

namespace kestrum::engine {

Engine::Engine(connector::Connector& conn, const schema::Schema& s)
    : conn_(conn), schema_(s), builder_(std::string(conn.GetDialect()), s), pool_(conn) {}

Engine::~Engine() {
  // Entries are taken out under the lock and destroyed outside it: each
  // Tx rolls back in its destructor, a statement that must not run under
  // txMu_, and a timer action or cancellation rollback running meanwhile
  // on the worker must be able to take the lock (it then finds nothing).
  std::unordered_map<std::string, transactionEntry> open;
  {
    std::unique_lock<std::shared_mutex> lk(txMu_);
    open.swap(txStore_);
  }
  open.clear();
}

std::unique_ptr<Engine> NewEngine(connector::Connector& conn, const schema::Schema& s) {
  return std::make_unique<Engine>(conn, s);
}

namespace {

using Executor = Result<bj::value> (Engine::*)(const Context&, StatementRunner&, std::string_view,
                                               const bj::object&);

}  // namespace

Result<bj::value> Engine::dispatch(const Context& ctx, StatementRunner& runner,
                                   std::string_view model, std::string_view action,
                                   const bj::object& args) {
  struct Entry {
    std::string_view action;
    Executor executor;
  };
  static const std::array<Entry, 16> kTable = {{
      {"findMany", &Engine::executeFindMany},
      {"findUnique", &Engine::executeFindUnique},
      {"findFirst", &Engine::executeFindUnique},
      {"findUniqueOrThrow", &Engine::executeFindUniqueOrThrow},
      {"findFirstOrThrow", &Engine::executeFindUniqueOrThrow},
      {"create", &Engine::executeCreate},
      {"createMany", &Engine::executeCreateMany},
      {"update", &Engine::executeUpdate},
      {"updateMany", &Engine::executeUpdateMany},
      {"delete", &Engine::executeDelete},
      {"deleteMany", &Engine::executeDeleteMany},
      {"upsert", &Engine::executeUpsert},
      {"aggregate", &Engine::executeAggregate},
      {"groupBy", &Engine::executeGroupBy},
      {"findManyPaginated", &Engine::executeFindManyPaginated},
      {"findManyCursorPaginated", &Engine::executeFindManyCursorPaginated},
  }};
  for (const Entry& e : kTable) {
    if (e.action == action) return (this->*e.executor)(ctx, runner, model, args);
  }
  if (action == "count") {
    KS_ASSIGN_OR_RETURN(int64_t n, executeCount(ctx, runner, model, args));
    return bj::value(n);
  }
  if (runner.inTransaction()) {
    return Error("unsupported action '" + std::string(action) + "' inside transaction");
  }
  return Error("unknown action '" + std::string(action) + "'");
}

Result<bj::value> Engine::Execute(const Context& ctx, std::string_view model,
                                  std::string_view action, const bj::object& args) {
  return dispatch(ctx, pool_, model, action, args);
}

Status Engine::dispatchJson(const Context& ctx, StatementRunner& runner, std::string_view model,
                            std::string_view action, const bj::object& args, std::string& out) {
  if (action == "findManyPaginated") {
    return executeFindManyPaginatedJson(ctx, runner, model, args, out);
  }
  KS_ASSIGN_OR_RETURN(bool written, executeRowsJson(ctx, runner, model, action, args, out));
  if (written) return Ok();
  KS_ASSIGN_OR_RETURN(bj::value data, dispatch(ctx, runner, model, action, args));
  json::JsonWriter w(out);
  w.Value(data);
  if (w.failed()) return Error("marshal error", ErrorKind::kMarshal);
  return Ok();
}

Status Engine::ExecuteJson(const Context& ctx, std::string_view model, std::string_view action,
                           const bj::object& args, std::string& out) {
  return dispatchJson(ctx, pool_, model, action, args, out);
}

Result<bj::value> Engine::ExecuteRaw(const Context& ctx, std::string_view sql,
                                     const connector::Args& args) {
  KS_ASSIGN_OR_RETURN(connector::ExecResult r, conn_.ExecuteRaw(ctx, sql, args));
  bj::object out;
  out.emplace("count", r.rowsAffected);
  return bj::value(std::move(out));
}

Result<bj::array> Engine::QueryRaw(const Context& ctx, std::string_view sql,
                                   const connector::Args& args) {
  KS_ASSIGN_OR_RETURN(connector::QueryResult r, conn_.QueryRaw(ctx, sql, args));
  return std::move(r.rows);
}

}  // namespace kestrum::engine
