#include "query/engine/engine.h"
#include "query/engine/nested_writes.h"
#include "query/engine/relation_loader.h"
#include "query/engine/retry.h"

#include <algorithm>
#include <chrono>
#include <array>
#include <utility>
#include <vector>


namespace kestrum::engine {

QueryEngine::QueryEngine(connector::Connector& conn, const schema::Schema& s,
                         connector::ReplicaSet* replicas)
    : conn_(conn),
      schema_(s),
      builder_(std::string(conn.GetDialect()), s),
      replicas_(replicas != nullptr && replicas->size() > 0 ? replicas : nullptr),
      retryAttempts_(RetryAttempts()) {}

QueryEngine::~QueryEngine() {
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

std::unique_ptr<QueryEngine> NewQueryEngine(connector::Connector& conn, const schema::Schema& s,
                                            connector::ReplicaSet* replicas) {
  return std::make_unique<QueryEngine>(conn, s, replicas);
}

namespace {

// The actions that only read: outside a transaction they may run on a
// replica.
bool readOnlyAction(std::string_view action) {
  static constexpr std::array<std::string_view, 10> kReads = {
      "findMany",  "findUnique", "findFirst", "findUniqueOrThrow", "findFirstOrThrow",
      "count",     "aggregate",  "groupBy",   "findManyPaginated", "findManyCursorPaginated"};
  return std::find(kReads.begin(), kReads.end(), action) != kReads.end();
}

}  // namespace

Status QueryEngine::dispatch(const Context& ctx, connector::Statements& runner, std::string_view model,
                             std::string_view action, const bj::object& args, std::string& out) {
  Status st = dispatchAction(ctx, runner, model, action, args, out);
  if (st) return st;
  Error e = std::move(st).error();
  // Statements, the pool and the connector give their errors a kind of
  // their own; an error without one was made by the builder or the
  // executors before anything ran: a refused request.
  if (e.kind() == ErrorKind::kGeneric) e.setKind(ErrorKind::kInvalidArgument);
  ErrorDetails& d = e.mutableDetails();
  if (d.requestModel.empty()) d.requestModel = std::string(model);
  return e;
}

Status QueryEngine::dispatchAction(const Context& ctx, connector::Statements& runner,
                                   std::string_view model, std::string_view action,
                                   const bj::object& args, std::string& out) {
  using B = builder::Builder;
  constexpr auto kAll = connector::RowShape::kAll;
  constexpr auto kFirst = connector::RowShape::kFirst;
  // An action is run by its executor or, without one, by executeRows.
  struct Entry {
    std::string_view action;
    Executor executor;
    RowsAnswer rows;
  };
  static const std::array<Entry, 17> kTable = {{
      {"findMany", nullptr, {&B::BuildFindMany, kAll, true, "query error", {}, false}},
      {"findUnique", nullptr, {&B::BuildFindUnique, kFirst, true, "query error", {}, false}},
      {"findFirst", nullptr, {&B::BuildFindUnique, kFirst, true, "query error", {}, false}},
      {"findUniqueOrThrow", nullptr,
       {&B::BuildFindUnique, kFirst, true, "query error", "record not found in model", true}},
      {"findFirstOrThrow", nullptr,
       {&B::BuildFindUnique, kFirst, true, "query error", "record not found in model", true}},
      {"create", nullptr,
       {&B::BuildCreate, kFirst, true, "create error", "create returned no data", false}},
      {"createMany", &QueryEngine::executeCreateMany, {}},
      {"update", nullptr,
       {&B::BuildUpdate, kFirst, true, "update error", "record not found for update in model",
        true}},
      {"updateMany", &QueryEngine::executeUpdateMany, {}},
      {"delete", nullptr,
       {&B::BuildDelete, kFirst, true, "delete error", "record not found for delete in model",
        true}},
      {"deleteMany", &QueryEngine::executeDeleteMany, {}},
      // An upsert answers no row when the conditions narrowing its unique
      // key do not hold on the record it collides with: not found.
      {"upsert", nullptr,
       {&B::BuildUpsert, kFirst, true, "upsert error", "upsert returned no data", false, true}},
      {"count", &QueryEngine::executeCount, {}},
      // Aggregates answer their first row (null for none), groups every
      // row; neither loads relations.
      {"aggregate", nullptr, {&B::BuildAggregate, kFirst, false, "aggregate error", {}, false}},
      {"groupBy", nullptr, {&B::BuildGroupBy, kAll, false, "groupBy error", {}, false}},
      {"findManyPaginated", &QueryEngine::executeFindManyPaginated, {}},
      {"findManyCursorPaginated", &QueryEngine::executeFindManyCursorPaginated, {}},
  }};
  if ((action == "create" || action == "update") && HasNestedWrites(schema_, model, args)) {
    return executeNestedWrite(ctx, runner, model, action, args, out);
  }
  for (const Entry& e : kTable) {
    if (e.action != action) continue;
    if (e.executor != nullptr) return (this->*e.executor)(ctx, runner, model, args, out);
    return executeRows(ctx, runner, model, args, e.rows, out);
  }
  if (runner.InTransaction()) {
    return Error("unsupported action '" + std::string(action) + "' inside transaction");
  }
  return Error("unknown action '" + std::string(action) + "'");
}

Status QueryEngine::ExecuteJson(const Context& ctx, std::string_view model, std::string_view action,
                                const bj::object& args, std::string& out, ReadFrom from) {
  // A write followed by the reading of its relations commits before that
  // read: a conflict there must not write once more. Every other action
  // is one statement, a transaction of its own (nested writes) or a read,
  // all safe to run again whole.
  const bool nested = (action == "create" || action == "update") &&
                      HasNestedWrites(schema_, model, args);
  if (!readOnlyAction(action) && !nested && RequestsRelations(schema_, model, args)) {
    return executeJsonOnce(ctx, model, action, args, out, from);
  }
  const std::size_t mark = out.size();
  return RunWithRetries(ctx, retryAttempts_, std::chrono::steady_clock::time_point::max(), [&] {
    out.resize(mark);
    return executeJsonOnce(ctx, model, action, args, out, from);
  });
}

Status QueryEngine::executeJsonOnce(const Context& ctx, std::string_view model,
                                    std::string_view action, const bj::object& args,
                                    std::string& out, ReadFrom from) {
  const bool read = readOnlyAction(action);
  // A read whose connection died changed nothing: the client may send it
  // again.
  auto answer = [read](Status st) {
    if (!st && read && st.error().kind() == ErrorKind::kConnectionLost) {
      Error e = std::move(st).error();
      e.mutableDetails().retryable = true;
      return Status(std::move(e));
    }
    return st;
  };
  if (replicas_ == nullptr || from == ReadFrom::kPrimary || !read) {
    return answer(dispatch(ctx, conn_, model, action, args, out));
  }
  std::shared_ptr<connector::Connector> replica = replicas_->Pick();
  if (replica == nullptr) return answer(dispatch(ctx, conn_, model, action, args, out));
  const std::size_t mark = out.size();
  Status st = dispatch(ctx, *replica, model, action, args, out);
  if (st || !connector::ReplicaSet::IsConnectionFault(st.error()) || ctx.cancelled()) {
    return answer(std::move(st));
  }
  // The replica could not be reached or went away: once more, on another
  // healthy replica or else the primary. A read changes nothing, so
  // running it again is safe.
  replicas_->MarkDown(replica.get());
  out.resize(mark);
  std::shared_ptr<connector::Connector> other = replicas_->Pick(replica.get());
  return answer(dispatch(ctx, other ? *other : conn_, model, action, args, out));
}

Result<bj::value> QueryEngine::ExecuteRaw(const Context& ctx, std::string_view sql,
                                          const connector::Args& args) {
  KS_ASSIGN_OR_RETURN(connector::ExecResult r, conn_.ExecuteRaw(ctx, sql, args));
  bj::object out;
  out.emplace("count", r.rowsAffected);
  return bj::value(std::move(out));
}

Result<bj::array> QueryEngine::QueryRaw(const Context& ctx, std::string_view sql,
                                        const connector::Args& args) {
  KS_ASSIGN_OR_RETURN(connector::QueryResult r, conn_.QueryRaw(ctx, sql, args));
  return std::move(r.rows);
}

}  // namespace kestrum::engine
