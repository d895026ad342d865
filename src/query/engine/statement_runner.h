// Where an action's statements run: on the connection pool, or on one open
// interactive transaction.
//
// The executors of the action table are written once, against this
// interface; the two settings differ only in what the runner tells them:
//   - inTransaction() false (pool): a failure to convert a result into rows
//     is reported as a reading fault ("scan error: ..."), and the relation
//     step runs on the rows;
//   - inTransaction() true: every failure of a statement, reading included,
//     takes the action's own statement message, and no relation step runs
//     (relation loading always uses the pool, never a transaction).
#pragma once

#include <string>
#include <string_view>

#include "common/context.h"
#include "common/result.h"
#include "connector/connector.h"

namespace kestrum::engine {

class StatementRunner {
 public:
  virtual ~StatementRunner() = default;

  // A statement returning rows, written as JSON text onto `out`
  // (connector::Tx::QueryJson).
  virtual Result<int64_t> QueryJson(const Context& ctx, std::string_view sql,
                                    const connector::Args& args, connector::JsonRows shape,
                                    std::string& out) = 0;
  // A statement returning rows, written in pieces (connector::RowPieces).
  virtual Result<connector::RowPieces> QueryPieces(const Context& ctx, std::string_view sql,
                                                   const connector::Args& args,
                                                   const connector::PiecesSpec& spec) = 0;
  // A statement whose first row alone is wanted; no row is an error of kind
  // ErrorKind::kNoRows ("no rows in result set").
  virtual Result<connector::QueryResult> QueryRow(const Context& ctx, std::string_view sql,
                                                  const connector::Args& args) = 0;
  // A statement returning no rows; the affected-row count.
  virtual Result<connector::ExecResult> Execute(const Context& ctx, std::string_view sql,
                                                const connector::Args& args) = 0;

  virtual bool inTransaction() const = 0;
};

// Every statement on its own pooled connection, committing on its own.
class PoolRunner final : public StatementRunner {
 public:
  explicit PoolRunner(connector::Connector& conn) : conn_(conn) {}

  Result<int64_t> QueryJson(const Context& ctx, std::string_view sql, const connector::Args& args,
                            connector::JsonRows shape, std::string& out) override {
    return conn_.QueryJson(ctx, sql, args, shape, out);
  }
  Result<connector::QueryResult> QueryRow(const Context& ctx, std::string_view sql,
                                          const connector::Args& args) override {
    return conn_.QueryRow(ctx, sql, args);
  }
  Result<connector::ExecResult> Execute(const Context& ctx, std::string_view sql,
                                        const connector::Args& args) override {
    return conn_.Execute(ctx, sql, args);
  }
  Result<connector::RowPieces> QueryPieces(const Context& ctx, std::string_view sql,
                                           const connector::Args& args,
                                           const connector::PiecesSpec& spec) override {
    return conn_.QueryPieces(ctx, sql, args, spec);
  }
  bool inTransaction() const override { return false; }

 private:
  connector::Connector& conn_;
};

// Every statement on the connection of one open transaction. The caller
// owns the transaction and serialises its use.
class TxRunner final : public StatementRunner {
 public:
  explicit TxRunner(connector::Tx& tx) : tx_(tx) {}

  Result<int64_t> QueryJson(const Context& ctx, std::string_view sql, const connector::Args& args,
                            connector::JsonRows shape, std::string& out) override {
    return tx_.QueryJson(ctx, sql, args, shape, out);
  }
  Result<connector::RowPieces> QueryPieces(const Context& ctx, std::string_view sql,
                                           const connector::Args& args,
                                           const connector::PiecesSpec& spec) override {
    return tx_.QueryPieces(ctx, sql, args, spec);
  }
  Result<connector::QueryResult> QueryRow(const Context& ctx, std::string_view sql,
                                          const connector::Args& args) override;
  Result<connector::ExecResult> Execute(const Context& ctx, std::string_view sql,
                                        const connector::Args& args) override {
    return tx_.Execute(ctx, sql, args);
  }
  bool inTransaction() const override { return true; }

 private:
  connector::Tx& tx_;
};

// The message of a failed statement of an action: "<prefix>: <cause>"; on
// the pool, a conversion fault of the result (ErrorKind::kScan) reads
// "<scanPrefix>: <cause>" instead when a scanPrefix is given.
Error StatementError(const StatementRunner& runner, Error cause, std::string_view prefix,
                     std::string_view scanPrefix);

}  // namespace kestrum::engine
