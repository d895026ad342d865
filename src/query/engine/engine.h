// The query engine: turns (model, action, args) into statements through the
// SQL builder, runs them on the connection pool or on an open interactive
// transaction, shapes the rows into the action's result and loads related
// records. It also runs raw SQL for the client and keeps the open
// interactive transactions.
//
// Results come in two forms with the same content. Execute and friends give
// JSON values: a row is a bj::object keyed by column name, a list of rows a
// bj::array (empty, never absent), a missing record null; related records
// are moved into their rows. ExecuteJson and ExecuteInTransactionJson, which
// the wire uses, give the JSON text itself; for the find actions and offset
// pagination it is written straight from the database's results without
// building values (JsonRelationLoader for their relations).
//
// Thread safety: every public operation may be called from many request
// threads at once. The engine shares one Builder, whose builds keep their
// placeholder state on their own stack, so concurrent builds never wait on
// each other. The locks are txMu_, over the transaction store, and the use
// gate of each open transaction (requests on one transaction take turns);
// none is held while a statement runs.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/context.h"
#include "common/result.h"
#include "connector/connector.h"
#include "query/builder/builder.h"
#include "query/engine/statement_runner.h"
#include "query/engine/tx_gate.h"
#include "query/engine/tx_timer.h"
#include "schema/model.h"

namespace kestrum::engine {

namespace bj = boost::json;

class Engine {
 public:
  // `conn` and `s` must outlive the engine; `s` must be type-resolved and
  // must not change afterwards. Never touches the database.
  Engine(connector::Connector& conn, const schema::Schema& s);
  // Rolls back every transaction still open and gives its connection back.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const schema::Schema& schema() const { return schema_; }
  const builder::Builder& builder() const { return builder_; }
  connector::Connector& connector() { return conn_; }

  // --- Actions on the pool (engine.cpp, executors.cpp) ---------------------

  // Dispatches `action` (exact, case-sensitive) for `model`. Builder errors
  // are returned unchanged; statement errors carry the action's prefix
  // ("query error: ...", "create error: ...", ...); an action outside the
  // table fails with "unknown action '<action>'".
  Result<bj::value> Execute(const Context& ctx, std::string_view model, std::string_view action,
                            const bj::object& args);
  // Execute, with the data written as JSON text onto `out`: the text
  // json::JsonWriter::Value writes for Execute's value; the same errors,
  // and ErrorKind::kMarshal ("marshal error") for a value that cannot be
  // written. The find actions are written straight from the database's
  // results, relations included, without building the rows as values. On
  // error `out` may hold part of the text.
  Status ExecuteJson(const Context& ctx, std::string_view model, std::string_view action,
                     const bj::object& args, std::string& out);

  // The client's own statement, run unchanged with positional arguments;
  // {"count": affected rows}. Errors unchanged. Whatever it changes in its
  // database session reaches no later request (Connector::ExecuteRaw).
  Result<bj::value> ExecuteRaw(const Context& ctx, std::string_view sql,
                               const connector::Args& args);
  // The client's own query; its rows, without relation loading. Errors
  // unchanged. Its session changes reach no later request either.
  Result<bj::array> QueryRaw(const Context& ctx, std::string_view sql,
                             const connector::Args& args);

  // --- Interactive transactions (transactions.cpp, tx_gate.h, tx_timer.h) --

  // Opens a transaction under `ctx` (the root context) and returns its id.
  // `timeoutMs` <= 0: no expiry.
  Result<std::string> BeginTransaction(const Context& ctx, std::string_view isolationLevel,
                                       int64_t timeoutMs);
  Status CommitTransaction(std::string_view txID);
  Status RollbackTransaction(std::string_view txID);
  // Runs one action on the open transaction `txID` through executeWithTx.
  Result<bj::value> ExecuteInTransaction(const Context& ctx, std::string_view txID,
                                         std::string_view model, std::string_view action,
                                         const bj::object& args);
  // ExecuteInTransaction, written as ExecuteJson writes.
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

  // --- Dispatch shared by the pool and the transaction paths ---------------

  // The action table over `runner`. An action outside the table fails with
  // "unknown action '<action>'" on the pool and "unsupported action
  // '<action>' inside transaction" within a transaction.
  Result<bj::value> dispatch(const Context& ctx, StatementRunner& runner, std::string_view model,
                             std::string_view action, const bj::object& args);
  // dispatch, written as JSON text (ExecuteJson).
  Status dispatchJson(const Context& ctx, StatementRunner& runner, std::string_view model,
                      std::string_view action, const bj::object& args, std::string& out);
  // The find actions, written straight from the database's results, their
  // relations through JsonRelationLoader. False, with nothing written, for
  // every other action.
  Result<bool> executeRowsJson(const Context& ctx, StatementRunner& runner,
                               std::string_view model, std::string_view action,
                               const bj::object& args, std::string& out);

  // Executors (executors.cpp). Each builds, runs through `runner`, wraps a
  // statement failure in its action's message (StatementError), shapes the
  // result, and, when !runner.inTransaction(), runs the relation step on
  // the rows it returns ("relation resolve error: ...").
  Result<bj::value> executeFindMany(const Context& ctx, StatementRunner& runner,
                                    std::string_view model, const bj::object& args);
  // Also "findFirst". Null when there is no row.
  Result<bj::value> executeFindUnique(const Context& ctx, StatementRunner& runner,
                                      std::string_view model, const bj::object& args);
  // Also "findFirstOrThrow": "record not found in model '<M>'".
  Result<bj::value> executeFindUniqueOrThrow(const Context& ctx, StatementRunner& runner,
                                             std::string_view model, const bj::object& args);
  Result<bj::value> executeCreate(const Context& ctx, StatementRunner& runner,
                                  std::string_view model, const bj::object& args);
  Result<bj::value> executeCreateMany(const Context& ctx, StatementRunner& runner,
                                      std::string_view model, const bj::object& args);
  Result<bj::value> executeUpdate(const Context& ctx, StatementRunner& runner,
                                  std::string_view model, const bj::object& args);
  Result<bj::value> executeUpdateMany(const Context& ctx, StatementRunner& runner,
                                      std::string_view model, const bj::object& args);
  Result<bj::value> executeDelete(const Context& ctx, StatementRunner& runner,
                                  std::string_view model, const bj::object& args);
  Result<bj::value> executeDeleteMany(const Context& ctx, StatementRunner& runner,
                                      std::string_view model, const bj::object& args);
  Result<bj::value> executeUpsert(const Context& ctx, StatementRunner& runner,
                                  std::string_view model, const bj::object& args);
  // The count itself, bare.
  Result<int64_t> executeCount(const Context& ctx, StatementRunner& runner, std::string_view model,
                               const bj::object& args);
  Result<bj::value> executeAggregate(const Context& ctx, StatementRunner& runner,
                                     std::string_view model, const bj::object& args);
  Result<bj::value> executeGroupBy(const Context& ctx, StatementRunner& runner,
                                   std::string_view model, const bj::object& args);
  // create, update, delete and upsert: one statement returning the written
  // row; `noRow` is the error when it returns none.
  Result<bj::value> executeRowWrite(
      const Context& ctx, StatementRunner& runner, std::string_view model,
      const bj::object& args,
      Result<builder::BuiltQuery> (builder::Builder::*build)(std::string_view, const bj::object&)
          const,
      std::string_view prefix, std::string_view noRow);
  // The result of a single-record action from its non-empty rows: the first
  // row, with its relations loaded when on the pool; further rows dropped.
  Result<bj::value> firstRowWithRelations(const Context& ctx, StatementRunner& runner,
                                          std::string_view model, bj::array rows,
                                          const bj::object& args);

  // Pagination (pagination.cpp). Over the pool these are the actions
  // "findManyPaginated" and "findManyCursorPaginated"; the transaction
  // variants (txFindManyPaginated, txFindManyCursorPaginated) are the same
  // operations over a TxRunner.
  // The page of an offset-paginated request: the total count (the
  // statement runs here, "pagination count error"), page and limit with
  // their defaults, the findMany args of the page, and whether a next page
  // exists.
  struct PagePlan {
    int64_t total = 0;
    int64_t page = 1;
    int64_t limit = 0;
    bj::object pageArgs;
    bool hasNext = false;
  };
  Result<PagePlan> planPage(const Context& ctx, StatementRunner& runner, std::string_view model,
                            const bj::object& args);
  // executeFindManyPaginated written as JSON text, the rows straight from
  // the results (executeRowsJson).
  Status executeFindManyPaginatedJson(const Context& ctx, StatementRunner& runner,
                                      std::string_view model, const bj::object& args,
                                      std::string& out);
  Result<bj::value> executeFindManyPaginated(const Context& ctx, StatementRunner& runner,
                                             std::string_view model, const bj::object& args);
  Result<bj::value> executeFindManyCursorPaginated(const Context& ctx, StatementRunner& runner,
                                                   std::string_view model,
                                                   const bj::object& args);

  // --- Relation step (relation_loader.cpp) ----------------------------------

  // Loads the relations that `args` asks for ("include", relation entries
  // of "select") for all `rows` of `model` at once, on the pool, and
  // attaches them in place. Does nothing for no rows or no relations.
  Status resolveRelationsForRows(const Context& ctx, std::string_view model, bj::array& rows,
                                 const bj::object& args);

  // --- Interactive transactions (transactions.cpp) ---------------------------

  // The action table within a transaction: dispatch over a TxRunner.
  Result<bj::value> executeWithTx(const Context& ctx, connector::Tx& tx, std::string_view model,
                                  std::string_view action, const bj::object& args);
  // Runs `body` on the open transaction `txID` under the transaction's
  // gate, with a statement context cancelled by `ctx` and by expiry; rolls
  // back when the transaction ended while `body` ran.
  Status withTransaction(const Context& ctx, std::string_view txID,
                         const std::function<Status(const Context&, connector::Tx&)>& body);
  // Removes the entry from the store under txMu_; found tells whether it
  // was there. Stops its timer outside the lock.
  transactionEntry takeTransaction(std::string_view txID, bool& found);
  // The timer's action: takes the entry and rolls it back.
  void expireTransaction(const std::string& txID);

  connector::Connector& conn_;
  const schema::Schema& schema_;
  const builder::Builder builder_;
  PoolRunner pool_;

  // Guards txStore_ and the timer field of its entries. Held exclusively to
  // store, take or attach a timer, shared for a lookup; never while a
  // statement runs.
  mutable std::shared_mutex txMu_;
  std::unordered_map<std::string, transactionEntry> txStore_;
  // Expiry timers and deferred rollbacks of every transaction; its worker
  // starts with the first transaction. Declared last so that it is joined
  // first on destruction, while everything its actions touch still lives.
  TimerQueue timers_;
};

// A fresh engine over `conn` and `s` (the builder uses conn's dialect).
std::unique_ptr<Engine> NewEngine(connector::Connector& conn, const schema::Schema& s);

}  // namespace kestrum::engine
