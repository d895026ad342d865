// The query engine: turns (model, action, args) into statements through the
// SQL builder, runs them on the connection pool or on an open interactive
// transaction, shapes the rows into the action's result and loads related
// records. It also runs raw SQL for the client and keeps the open
// interactive transactions.
//
// Action results are JSON text, written straight from the database's
// results without building the rows as values: a row is an object keyed by
// column name (keys in ascending byte order), a list of rows an array
// (empty, never absent), a missing record null; related records are
// members of their rows (RelationLoader). Raw SQL results alone come as
// values.
//
// Thread safety: every public operation may be called from many request
// threads at once. The engine shares one Builder, whose builds keep their
// placeholder state on their own stack, so concurrent builds never wait on
// each other. The locks are txMu_, over the transaction store, and the use
// gate of each open transaction (requests on one transaction take turns);
// none is held while a statement runs.
#pragma once

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "connector/connector.h"
#include "connector/replicas.h"
#include "query/builder/builder.h"
#include "query/engine/statement_runner.h"
#include "query/engine/tx_gate.h"
#include "query/engine/tx_timer.h"
#include "schema/model.h"

namespace kestrum::engine {

namespace bj = boost::json;

// Where a read may run when replicas are configured.
enum class ReadFrom { kAny, kPrimary };

class QueryEngine {
 public:
  // `conn` and `s` must outlive the engine; `s` must be type-resolved and
  // must not change afterwards. With `replicas` (which must outlive the
  // engine too), reads outside transactions go to its healthy replicas.
  // Never touches the database.
  QueryEngine(connector::Connector& conn, const schema::Schema& s,
              connector::ReplicaSet* replicas = nullptr);
  // Rolls back every transaction still open and gives its connection back.
  ~QueryEngine();
  QueryEngine(const QueryEngine&) = delete;
  QueryEngine& operator=(const QueryEngine&) = delete;

  const schema::Schema& schema() const { return schema_; }
  const builder::Builder& builder() const { return builder_; }
  connector::Connector& connector() { return conn_; }

  // --- Actions on the pool (engine.cpp, executors.cpp) ---------------------

  // Dispatches `action` (exact, case-sensitive) for `model` and appends its
  // result as JSON text onto `out`. Builder errors are returned unchanged;
  // statement errors carry the action's prefix ("query error: ...",
  // "create error: ...", ...); a value that cannot be written (NaN, a
  // point in time without an RFC 3339 form) is an error of kind
  // ErrorKind::kMarshal; an action outside the table fails with "unknown
  // action '<action>'". On error `out` may hold part of the text.
  //
  // With replicas, the reads (the finds, count, aggregate, groupBy and the
  // paginated actions, with their relation loading) run on a healthy
  // replica unless `from` is kPrimary, and on the primary when no replica
  // is healthy. A read that fails on a replica for a connection reason
  // runs once more on another healthy replica or the primary.
  //
  // An action that meets a serialization failure or a deadlock runs again
  // whole (RunWithRetries, up to KESTRUM_RETRY_ATTEMPTS tries, as read when
  // the engine was made), `out` reset to where it was: every action but a
  // write that loads relations after it, whose write has committed before
  // those reads.
  Status ExecuteJson(const Context& ctx, std::string_view model, std::string_view action,
                     const bj::object& args, std::string& out, ReadFrom from = ReadFrom::kAny);

  // The client's own statement, run unchanged with positional arguments
  // (a string argument that is a date-time with an offset and goes to a
  // timestamp parameter is bound as the same instant in UTC, like a
  // DateTime field's value; Connector::ExecuteRaw);
  // {"count": affected rows}. Errors unchanged. Whatever it changes in its
  // database session reaches no later request (Connector::ExecuteRaw).
  Result<bj::value> ExecuteRaw(const Context& ctx, std::string_view sql,
                               const connector::Args& args);
  // The client's own query; its rows, without relation loading. Errors
  // unchanged. Its session changes reach no later request either.
  Result<bj::array> QueryRaw(const Context& ctx, std::string_view sql,
                             const connector::Args& args);

  // --- Batches (batch.cpp) ---------------------------------------------------

  // One operation of a batch: an action of the action table, or the
  // client's own SQL answered as "db.queryRaw" or "db.executeRaw" answer.
  struct BatchOperation {
    enum class Kind { kAction, kQueryRaw, kExecuteRaw };
    Kind kind = Kind::kAction;
    std::string model;
    std::string action;
    bj::object args;
    std::string sql;          // raw SQL
    connector::Args rawArgs;  // raw SQL's arguments
  };
  struct BatchOptions {
    std::string_view isolationLevel;  // as BeginTransaction's; ignored with txID
    int64_t timeoutMs = 0;            // <= 0: no limit
    std::string_view txID;            // empty: a transaction of the batch's own
  };
  // Runs `ops` in order in one transaction and writes the JSON array of
  // their answers onto `out`, each as its own method answers it
  // ({"data": ...}, rows, {"count": n}). Consecutive operations of one
  // statement each (no nested writes, no relations to load, raw SQL with
  // arguments) are sent together in one round trip, the batch's BEGIN with
  // the first of them and its COMMIT with the last; an operation that
  // fails on finding no row (update, delete, the *OrThrow reads) is sent
  // with a guard that fails it on the server then, so that the COMMIT
  // after it does not run.
  //
  // Any failure undoes the whole batch and answers its cause's error, with
  // ErrorDetails::index the failing operation's position. Past
  // `timeoutMs` the batch fails (ErrorKind::kTimeout) and writes nothing.
  // A batch of its own transaction is tried again on a conflict
  // (RunWithRetries); within the open interactive transaction `txID` it
  // runs under a savepoint, never retried nor committed: a failure rolls
  // back to the savepoint and the transaction stays usable.
  Status RunBatch(const Context& ctx, const std::vector<BatchOperation>& ops,
                  const BatchOptions& opts, std::string& out);

  // --- Interactive transactions (transactions.cpp, tx_gate.h, tx_timer.h) --

  // Opens a transaction under `ctx` (the root context) and returns its id.
  // `timeoutMs` <= 0: no expiry.
  Result<std::string> BeginTransaction(const Context& ctx, std::string_view isolationLevel,
                                       int64_t timeoutMs);
  Status CommitTransaction(std::string_view txID);
  Status RollbackTransaction(std::string_view txID);
  // Runs one action on the open transaction `txID`, written as ExecuteJson
  // writes.
  Status ExecuteInTransactionJson(const Context& ctx, std::string_view txID,
                                  std::string_view model, std::string_view action,
                                  const bj::object& args, std::string& out);

 private:
  // One open interactive transaction. Shared pointers, so that a request
  // using a transaction keeps it alive after releasing txMu_ even when a
  // commit, rollback or expiry takes the entry out meanwhile.
  struct transactionEntry {
    std::shared_ptr<connector::Tx> tx;
    std::shared_ptr<TxTimer> timer;  // null without a timeout
    // Serialises the requests on tx and decides who ends it (tx_gate.h).
    std::shared_ptr<TxGate> gate;
  };

  // One try of ExecuteJson, which retries it on a conflict (retry.h).
  Status executeJsonOnce(const Context& ctx, std::string_view model, std::string_view action,
                         const bj::object& args, std::string& out, ReadFrom from);

  // --- Dispatch shared by the pool and the transaction paths ---------------

  // The action table over `runner`, writing onto `out`. An action outside
  // the table fails with "unknown action '<action>'" on the pool and
  // "unsupported action '<action>' inside transaction" within a
  // transaction.
  //
  // Its errors leave classified: what the engine refused before any
  // statement ran (the builder's errors, unknown actions, refused nested
  // writes) is ErrorKind::kInvalidArgument, and every error names `model`
  // as its requestModel.
  Status dispatch(const Context& ctx, connector::Statements& runner, std::string_view model,
                  std::string_view action, const bj::object& args, std::string& out);
  Status dispatchAction(const Context& ctx, connector::Statements& runner, std::string_view model,
                        std::string_view action, const bj::object& args, std::string& out);

  // Executors (executors.cpp). Each builds, runs through `runner`, wraps a
  // statement failure in its action's message (StatementError) and writes
  // its result onto `out`.
  using ExecutorFn = Status(const Context& ctx, connector::Statements& runner, std::string_view model,
                            const bj::object& args, std::string& out);
  using Executor = ExecutorFn QueryEngine::*;
  // createMany, updateMany, deleteMany: {"count": affected rows}.
  ExecutorFn executeCreateMany;
  ExecutorFn executeUpdateMany;
  ExecutorFn executeDeleteMany;
  // The count itself, bare.
  ExecutorFn executeCount;
  Result<int64_t> count(const Context& ctx, connector::Statements& runner, std::string_view model,
                        const bj::object& args);
  // The actions answering rows of their model (the finds, the single-row
  // writes, aggregate, groupBy) are rows of the action table: build with
  // `build`, run, and write the rows in `shape`, with their relations
  // (RelationLoader, "relation resolve error: ...") when `relations`, on
  // the pool and within a transaction alike. Failures carry `prefix` (on the pool,
  // conversion faults "scan error"); with a `noRow` message (followed by
  // " '<model>'" when `namesModel`), a statement that returns no row fails
  // with it, nothing written: RecordNotFound with `model` when `namesModel`
  // or `notFound` (the record named was not there), else Internal.
  struct RowsAnswer {
    builder::BuildRows build = nullptr;
    connector::RowShape shape = connector::RowShape::kAll;
    bool relations = false;
    std::string_view prefix;
    std::string_view noRow;
    bool namesModel = false;
    bool notFound = false;
  };
  Status executeRows(const Context& ctx, connector::Statements& runner, std::string_view model,
                     const bj::object& args, const RowsAnswer& answer, std::string& out);

  // A create or update whose data writes relations (NestedWriter): all its
  // writes in one transaction (on the pool a transaction of its own,
  // within an interactive one a savepoint rolled back on error), then the
  // top record read as `action` answers it (select, include).
  Status executeNestedWrite(const Context& ctx, connector::Statements& runner,
                            std::string_view model, std::string_view action,
                            const bj::object& args, std::string& out);

  // Pagination (pagination.cpp): the actions "findManyPaginated" and
  // "findManyCursorPaginated".
  // {"data": the page's rows, "has_next", "limit", "page", "total"}; the
  // total count first ("pagination count error"), then the page as the
  // action findMany ("pagination query error").
  ExecutorFn executeFindManyPaginated;
  // {"data": up to `take` rows, "hasNextPage", "nextCursor"}: null on the
  // last page; else, from the last row, the cursor field's value when the
  // page's total order (Builder::CursorOrderKeys) is one field, or an
  // object of every order term's value under its key (a field name, or a
  // relation path such as "author.name" or "posts._count"), the "cursor"
  // of the next page.
  ExecutorFn executeFindManyCursorPaginated;

  // --- Batches (batch.cpp) ---------------------------------------------------

  // What a batch knows of one operation before it runs.
  struct BatchPlan;
  // Plans every operation: a refusal before anything runs carries the
  // operation's index.
  Result<std::vector<BatchPlan>> planBatch(const std::vector<BatchOperation>& ops);
  // Runs the operations on `tx` and writes their answers. `prelude` goes
  // first (with the first statements sent); `commitAhead`: COMMIT may go
  // with the last statements sent.
  Status runBatchOps(const Context& ctx, connector::Tx& tx, const std::vector<BatchOperation>& ops,
                     const std::vector<BatchPlan>& plans, std::string_view prelude,
                     bool commitAhead, std::string& out);
  Status runBatchOp(const Context& ctx, connector::Tx& tx, const BatchOperation& op,
                    std::string& out);
  Result<connector::PlannedStatement> recordAction(const BatchOperation& op, bool& single);

  // --- Interactive transactions (transactions.cpp) ---------------------------

  static connector::IsolationLevel mapIsolationLevel(std::string_view name);

  // Runs `body` on the open transaction `txID` under the transaction's
  // gate, with a statement context cancelled by `ctx` and by expiry; rolls
  // back when the transaction ended while `body` ran.
  Status withTransaction(const Context& ctx, std::string_view txID,
                         const std::function<Status(const Context&, connector::Tx&)>& body);
  // Removes the entry from the store under txMu_; found tells whether it
  // was there. Stops its timer outside the lock.
  transactionEntry takeTransaction(std::string_view txID, bool& found);
  // The timer's action: takes the entry, remembers its id as expired and
  // rolls it back.
  void expireTransaction(const std::string& txID);
  // The error of a use of `txID` that finds no open transaction: "not
  // found", of kind kTransactionExpired when its timeout ended it, else
  // kTransactionNotFound. Takes txMu_ shared.
  Error transactionGone(std::string_view txID) const;

  connector::Connector& conn_;
  const schema::Schema& schema_;
  const builder::Builder builder_;
  connector::ReplicaSet* const replicas_;  // null without replicas
  // The most tries of an operation the engine runs whole (retry.h).
  const int retryAttempts_;

  // Guards txStore_ and the timer field of its entries. Held exclusively to
  // store, take or attach a timer, shared for a lookup; never while a
  // statement runs.
  mutable std::shared_mutex txMu_;
  std::unordered_map<std::string, transactionEntry> txStore_;
  // The ids of the transactions their timeout ended, newest last, so that
  // a later use answers TransactionExpired rather than not found; bounded
  // by kExpiredKept, the oldest forgotten first. Guarded by txMu_.
  static constexpr std::size_t kExpiredKept = 4096;
  std::unordered_set<std::string> expired_;
  std::deque<std::string> expiredOrder_;
  // Expiry timers and deferred rollbacks of every transaction; its worker
  // starts with the first transaction. Declared last so that it is joined
  // first on destruction, while everything its actions touch still lives.
  TimerQueue timers_;
};

// A fresh engine over `conn` and `s` (the builder uses conn's dialect).
std::unique_ptr<QueryEngine> NewQueryEngine(connector::Connector& conn, const schema::Schema& s,
                                            connector::ReplicaSet* replicas = nullptr);

}  // namespace kestrum::engine
