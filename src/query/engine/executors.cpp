// The executors of the action table, shared by the pool and the
// transaction paths (connector::Statements decides where statements run).
#include <memory>
#include <string>
#include <utility>

#include "query/engine/engine.h"
#include "query/engine/nested_writes.h"
#include "query/engine/relation_loader.h"

namespace kestrum::engine {

namespace {

constexpr std::string_view kScanPrefix = "scan error";

std::string quotedModel(std::string_view prefix, std::string_view model) {
  std::string m(prefix);
  m.append(" '").append(model).append("'");
  return m;
}

// Runs a statement returning no rows and writes {"count": affected rows}.
Status writeCounting(const Context& ctx, connector::Statements& runner, const builder::BuiltQuery& q,
                     std::string_view prefix, std::string& out) {
  int64_t n = 0;
  if (!q.sql.empty()) {
    auto r = runner.Execute(ctx, q.sql, q.args);
    if (!r) return StatementError(runner, std::move(r).error(), prefix, {});
    n = r->rowsAffected;
  }
  out.append("{\"count\":").append(std::to_string(n)).push_back('}');
  return Ok();
}

}  // namespace

Status QueryEngine::executeRows(const Context& ctx, connector::Statements& runner, std::string_view model,
                                const bj::object& args, const RowsAnswer& answer, std::string& out) {
  const std::size_t mark = out.size();
  Result<int64_t> n = int64_t{0};
  // The relation step runs on the same runner: within a transaction its
  // statements see the transaction's own writes.
  if (answer.relations && RequestsRelations(schema_, model, args)) {
    RelationLoader loader(builder_, runner);
    n = loader.Write(ctx, model, answer.build, args, answer.shape, answer.prefix, out);
    if (!n) return std::move(n).error();
  } else {
    KS_ASSIGN_OR_RETURN(builder::BuiltQuery q, (builder_.*answer.build)(model, args));
    n = runner.QueryJson(ctx, q.sql, q.args, answer.shape, out);
    if (!n) return StatementError(runner, std::move(n).error(), answer.prefix, kScanPrefix);
  }
  if (*n == 0 && !answer.noRow.empty()) {
    out.resize(mark);
    if (!answer.namesModel && !answer.notFound) {
      return Error(std::string(answer.noRow), ErrorKind::kInternal);
    }
    Error e(answer.namesModel ? quotedModel(answer.noRow, model) : std::string(answer.noRow),
            ErrorKind::kRecordNotFound);
    e.mutableDetails().model = std::string(model);
    return e;
  }
  return Ok();
}

Status QueryEngine::executeNestedWrite(const Context& ctx, connector::Statements& runner,
                                       std::string_view model, std::string_view action,
                                       const bj::object& args, std::string& out) {
  const std::string prefix = std::string(action) + " error";
  // Within an interactive transaction the writes stay undone on error by a
  // savepoint; on the pool they run in a transaction of their own.
  const bool outer = runner.InTransaction();
  constexpr std::string_view kSavepoint = "kestrum_nested_write";
  std::unique_ptr<connector::Tx> own;
  connector::Statements* on = &runner;
  if (outer) {
    auto r = runner.Execute(ctx, "SAVEPOINT " + std::string(kSavepoint), {});
    if (!r) return StatementError(runner, std::move(r).error(), prefix, {});
  } else {
    auto tx = conn_.BeginTx(ctx, {});
    if (!tx) return std::move(tx).error().wrap(prefix);
    own = std::move(*tx);
    on = own.get();
  }
  // Undoes the writes of an interactive transaction (`own` rolls back when
  // it goes out of scope).
  auto undo = [&](Error e) -> Status {
    if (outer) (void)runner.Execute(ctx, "ROLLBACK TO SAVEPOINT " + std::string(kSavepoint), {});
    return e;
  };

  auto key = NestedWriter(builder_, *on).Write(ctx, model, action, args);
  if (!key) return undo(std::move(key).error());
  // The answer: the top record as the action answers it, with its
  // relations, read in the same transaction.
  bj::object readArgs;
  readArgs["where"] = std::move(*key);
  for (std::string_view k : {std::string_view("select"), std::string_view("include")}) {
    if (const bj::value* v = args.if_contains(k)) readArgs[k] = *v;
  }
  std::string answer;
  Result<int64_t> n = int64_t{0};
  if (RequestsRelations(schema_, model, readArgs)) {
    RelationLoader loader(builder_, *on);
    n = loader.Write(ctx, model, &builder::Builder::BuildFindUnique, readArgs,
                     connector::RowShape::kFirst, prefix, answer);
  } else if (auto q = builder_.BuildFindUnique(model, readArgs); !q) {
    n = std::move(q).error();
  } else {
    n = on->QueryJson(ctx, q->sql, q->args, connector::RowShape::kFirst, answer);
    if (!n) n = StatementError(*on, std::move(n).error(), prefix, kScanPrefix);
  }
  if (!n) return undo(std::move(n).error());
  if (outer) {
    auto r = runner.Execute(ctx, "RELEASE SAVEPOINT " + std::string(kSavepoint), {});
    if (!r) return StatementError(runner, std::move(r).error(), prefix, {});
  } else if (Status st = own->Commit(); !st) {
    return std::move(st).error().wrap(prefix);
  }
  out.append(answer);
  return Ok();
}

Status QueryEngine::executeCreateMany(const Context& ctx, connector::Statements& runner,
                                      std::string_view model, const bj::object& args,
                                      std::string& out) {
  // An empty "data" builds no statement: nothing is sent, the count is 0.
  KS_ASSIGN_OR_RETURN(builder::BuiltQuery q, builder_.BuildCreateMany(model, args));
  return writeCounting(ctx, runner, q, "createMany error", out);
}

Status QueryEngine::executeUpdateMany(const Context& ctx, connector::Statements& runner,
                                      std::string_view model, const bj::object& args,
                                      std::string& out) {
  KS_ASSIGN_OR_RETURN(builder::BuiltQuery q, builder_.BuildUpdateMany(model, args));
  return writeCounting(ctx, runner, q, "updateMany error", out);
}

Status QueryEngine::executeDeleteMany(const Context& ctx, connector::Statements& runner,
                                      std::string_view model, const bj::object& args,
                                      std::string& out) {
  KS_ASSIGN_OR_RETURN(builder::BuiltQuery q, builder_.BuildDeleteMany(model, args));
  return writeCounting(ctx, runner, q, "deleteMany error", out);
}

Result<int64_t> QueryEngine::count(const Context& ctx, connector::Statements& runner,
                                   std::string_view model, const bj::object& args) {
  KS_ASSIGN_OR_RETURN(builder::BuiltQuery q, builder_.BuildCount(model, args));
  auto r = runner.QueryRow(ctx, q.sql, q.args);
  if (!r) return std::move(r).error().wrap("count error");
  const bj::value* v = nullptr;
  if (!r->columns.empty() && !r->rows.empty()) {
    if (const bj::object* row = r->rows[0].if_object()) v = row->if_contains(r->columns[0]);
  }
  if (v == nullptr || !v->is_int64()) {
    return Error("count error: the count is not a signed 64-bit integer", ErrorKind::kInternal);
  }
  return v->get_int64();
}

Status QueryEngine::executeCount(const Context& ctx, connector::Statements& runner, std::string_view model,
                                 const bj::object& args, std::string& out) {
  // The count action has always counted every row its where selects,
  // whatever else its args hold; distinct counting is for pagination.
  Result<int64_t> counted = int64_t{0};
  if (args.contains("distinct")) {
    bj::object whereOnly;
    if (const bj::value* where = args.if_contains("where")) whereOnly.emplace("where", *where);
    counted = count(ctx, runner, model, whereOnly);
  } else {
    counted = count(ctx, runner, model, args);
  }
  KS_ASSIGN_OR_RETURN(int64_t n, std::move(counted));
  out.append(std::to_string(n));
  return Ok();
}

}  // namespace kestrum::engine
