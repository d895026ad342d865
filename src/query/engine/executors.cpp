// The executors of the action table, shared by the pool and the
// transaction paths (the StatementRunner decides where statements run).
#include <string>
#include <utility>

#include "query/engine/engine.h"
#include "query/engine/json_relations.h"
#include "query/engine/relation_loader.h"

namespace kestrum::engine {

namespace {

constexpr std::string_view kScanPrefix = "scan error";

// Runs a row-returning statement; failures carry `prefix` (and, on the
// pool, conversion faults "scan error").
Result<bj::array> runRows(const Context& ctx, StatementRunner& runner,
                          const builder::BuiltQuery& q, std::string_view prefix) {
  auto r = runner.Query(ctx, q.sql, q.args);
  if (!r) return StatementError(runner, std::move(r).error(), prefix, kScanPrefix);
  return std::move(r->rows);
}

// Runs a statement returning no rows: {"count": affected rows}.
Result<bj::value> runCounting(const Context& ctx, StatementRunner& runner,
                              const builder::BuiltQuery& q, std::string_view prefix) {
  auto r = runner.Execute(ctx, q.sql, q.args);
  if (!r) return StatementError(runner, std::move(r).error(), prefix, {});
  bj::object out;
  out.emplace("count", r->rowsAffected);
  return bj::value(std::move(out));
}

std::string quotedModel(std::string_view prefix, std::string_view model) {
  std::string m(prefix);
  m.append(" '").append(model).append("'");
  return m;
}

}  // namespace

Result<bj::value> Engine::firstRowWithRelations(const Context& ctx, StatementRunner& runner,
                                                std::string_view model, bj::array rows,
                                                const bj::object& args) {
  rows.resize(1);
  if (!runner.inTransaction()) {
    KS_TRY_WRAP(resolveRelationsForRows(ctx, model, rows, args), "relation resolve error");
  }
  return std::move(rows[0]);
}

Result<bj::value> Engine::executeFindUnique(const Context& ctx, StatementRunner& runner,
                                            std::string_view model, const bj::object& args) {
  KS_ASSIGN_OR_RETURN(builder::BuiltQuery q, builder_.BuildFindUnique(model, args));
  KS_ASSIGN_OR_RETURN(bj::array rows, runRows(ctx, runner, q, "query error"));
  if (rows.empty()) return bj::value(nullptr);
  return firstRowWithRelations(ctx, runner, model, std::move(rows), args);
}

namespace {

// A write returning the row it wrote: build with `build`, run, and answer
// the first row (with its relations on the pool), or `noRow` when the
// statement returned none.
using RowBuild = Result<builder::BuiltQuery> (builder::Builder::*)(std::string_view,
                                                                   const bj::object&) const;

}  // namespace

Result<bj::value> Engine::executeRowWrite(const Context& ctx, StatementRunner& runner,
                                          std::string_view model, const bj::object& args,
                                          RowBuild build, std::string_view prefix,
                                          std::string_view noRow) {
  KS_ASSIGN_OR_RETURN(builder::BuiltQuery q, (builder_.*build)(model, args));
  KS_ASSIGN_OR_RETURN(bj::array rows, runRows(ctx, runner, q, prefix));
  if (rows.empty()) return Error(std::string(noRow));
  return firstRowWithRelations(ctx, runner, model, std::move(rows), args);
}

Result<bj::value> Engine::executeCreate(const Context& ctx, StatementRunner& runner,
                                        std::string_view model, const bj::object& args) {
  return executeRowWrite(ctx, runner, model, args, &builder::Builder::BuildCreate,
                         "create error", "create returned no data");
}

Result<bj::value> Engine::executeUpdate(const Context& ctx, StatementRunner& runner,
                                        std::string_view model, const bj::object& args) {
  return executeRowWrite(ctx, runner, model, args, &builder::Builder::BuildUpdate,
                         "update error", quotedModel("record not found for update in model", model));
}

Result<bj::value> Engine::executeDelete(const Context& ctx, StatementRunner& runner,
                                        std::string_view model, const bj::object& args) {
  return executeRowWrite(ctx, runner, model, args, &builder::Builder::BuildDelete,
                         "delete error", quotedModel("record not found for delete in model", model));
}

Result<bj::value> Engine::executeUpsert(const Context& ctx, StatementRunner& runner,
                                        std::string_view model, const bj::object& args) {
  return executeRowWrite(ctx, runner, model, args, &builder::Builder::BuildUpsert,
                         "upsert error", "upsert returned no data");
}

Result<bj::value> Engine::executeFindMany(const Context& ctx, StatementRunner& runner,
                                          std::string_view model, const bj::object& args) {
  KS_ASSIGN_OR_RETURN(builder::BuiltQuery q, builder_.BuildFindMany(model, args));
  KS_ASSIGN_OR_RETURN(bj::array rows, runRows(ctx, runner, q, "query error"));
  if (!runner.inTransaction()) {
    KS_TRY_WRAP(resolveRelationsForRows(ctx, model, rows, args), "relation resolve error");
  }
  return bj::value(std::move(rows));
}

Result<bj::value> Engine::executeFindUniqueOrThrow(const Context& ctx, StatementRunner& runner,
                                                   std::string_view model,
                                                   const bj::object& args) {
  KS_ASSIGN_OR_RETURN(bj::value row, executeFindUnique(ctx, runner, model, args));
  if (row.is_null()) return Error(quotedModel("record not found in model", model));
  return row;
}

Result<bj::value> Engine::executeCreateMany(const Context& ctx, StatementRunner& runner,
                                            std::string_view model, const bj::object& args) {
  KS_ASSIGN_OR_RETURN(builder::BuiltQuery q, builder_.BuildCreateMany(model, args));
  if (q.sql.empty()) {
    bj::object out;
    out.emplace("count", int64_t{0});
    return bj::value(std::move(out));
  }
  return runCounting(ctx, runner, q, "createMany error");
}

Result<bj::value> Engine::executeUpdateMany(const Context& ctx, StatementRunner& runner,
                                            std::string_view model, const bj::object& args) {
  KS_ASSIGN_OR_RETURN(builder::BuiltQuery q, builder_.BuildUpdateMany(model, args));
  return runCounting(ctx, runner, q, "updateMany error");
}

Result<bj::value> Engine::executeDeleteMany(const Context& ctx, StatementRunner& runner,
                                            std::string_view model, const bj::object& args) {
  KS_ASSIGN_OR_RETURN(builder::BuiltQuery q, builder_.BuildDeleteMany(model, args));
  return runCounting(ctx, runner, q, "deleteMany error");
}

Result<int64_t> Engine::executeCount(const Context& ctx, StatementRunner& runner,
                                     std::string_view model, const bj::object& args) {
  KS_ASSIGN_OR_RETURN(builder::BuiltQuery q, builder_.BuildCount(model, args));
  auto r = runner.QueryRow(ctx, q.sql, q.args);
  if (!r) return std::move(r).error().wrap("count error");
  const bj::value* v = nullptr;
  if (!r->columns.empty() && !r->rows.empty()) {
    if (const bj::object* row = r->rows[0].if_object()) v = row->if_contains(r->columns[0]);
  }
  if (v == nullptr || !v->is_int64()) {
    return Error("count error: the count is not a signed 64-bit integer");
  }
  return v->get_int64();
}

Result<bj::value> Engine::executeAggregate(const Context& ctx, StatementRunner& runner,
                                           std::string_view model, const bj::object& args) {
  KS_ASSIGN_OR_RETURN(builder::BuiltQuery q, builder_.BuildAggregate(model, args));
  KS_ASSIGN_OR_RETURN(bj::array rows, runRows(ctx, runner, q, "aggregate error"));
  if (rows.empty()) return bj::value(nullptr);
  return std::move(rows[0]);
}

Result<bool> Engine::executeRowsJson(const Context& ctx, StatementRunner& runner,
                                     std::string_view model, std::string_view action,
                                     const bj::object& args, std::string& out) {
  const bool many = action == "findMany";
  const bool orThrow = action == "findUniqueOrThrow" || action == "findFirstOrThrow";
  if (!many && !orThrow && action != "findUnique" && action != "findFirst") return false;
  auto built = many ? builder_.BuildFindMany(model, args) : builder_.BuildFindUnique(model, args);
  if (!built) return std::move(built).error();
  const std::size_t mark = out.size();
  const connector::JsonRows shape = many ? connector::JsonRows::kAll : connector::JsonRows::kFirst;
  Result<int64_t> n = int64_t{0};
  // Within a transaction no relation step runs at all.
  if (!runner.inTransaction() && RequestsRelations(schema_, model, args)) {
    JsonRelationLoader loader(builder_, pool_);
    n = loader.Write(ctx, model, *built, args, shape, "query error", out);
    if (!n) return std::move(n).error();
  } else {
    n = runner.QueryJson(ctx, built->sql, built->args, shape, out);
    if (!n) return StatementError(runner, std::move(n).error(), "query error", kScanPrefix);
  }
  if (orThrow && *n == 0) {
    out.resize(mark);
    return Error(quotedModel("record not found in model", model));
  }
  return true;
}

Result<bj::value> Engine::executeGroupBy(const Context& ctx, StatementRunner& runner,
                                         std::string_view model, const bj::object& args) {
  KS_ASSIGN_OR_RETURN(builder::BuiltQuery q, builder_.BuildGroupBy(model, args));
  KS_ASSIGN_OR_RETURN(bj::array rows, runRows(ctx, runner, q, "groupBy error"));
  return bj::value(std::move(rows));
}

}  // namespace kestrum::engine
