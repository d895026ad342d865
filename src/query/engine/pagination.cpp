// Offset pagination (page/limit with the total count) and cursor
// pagination (the records after a given value), over any StatementRunner.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "query/engine/engine.h"

namespace kestrum::engine {

namespace {

constexpr int64_t kDefaultPageSize = 10;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// A JSON number truncated toward zero and clamped to the int64 range;
// nullopt for a missing key or a value of another kind.
std::optional<int64_t> wholeNumber(const bj::object& args, std::string_view key) {
  const bj::value* v = args.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return kInt64Max;  // only values above the int64 range are uint64
  if (v->is_double()) {
    double d = std::trunc(v->get_double());
    // 2^63 is the first double outside the range.
    if (d >= 9223372036854775808.0) return kInt64Max;
    if (d < -9223372036854775808.0) return kInt64Min;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

int64_t saturatingMul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return kInt64Max;  // both positive here
  return r;
}

// The field whose value becomes the next cursor: the first key of
// "cursor", else of "orderBy" (or of its first element), else "id".
std::string cursorField(const bj::object& args) {
  if (const bj::value* c = args.if_contains("cursor")) {
    if (const bj::object* o = c->if_object(); o != nullptr && !o->empty()) {
      return std::string(o->begin()->key());
    }
  }
  if (const bj::value* ob = args.if_contains("orderBy")) {
    const bj::object* o = ob->if_object();
    if (o == nullptr) {
      if (const bj::array* a = ob->if_array(); a != nullptr && !a->empty()) {
        o = a->front().if_object();
      }
    }
    if (o != nullptr && !o->empty()) return std::string(o->begin()->key());
  }
  return "id";
}

// The value under `key`, or nullptr when it is missing or null.
const bj::value* presentValue(const bj::object& row, std::string_view key) {
  const bj::value* v = row.if_contains(key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

}  // namespace

Result<Engine::PagePlan> Engine::planPage(const Context& ctx, StatementRunner& runner,
                                          std::string_view model, const bj::object& args) {
  PagePlan p;
  p.page = wholeNumber(args, "page").value_or(1);
  p.limit = wholeNumber(args, "limit").value_or(kDefaultPageSize);

  bj::object countArgs;
  if (const bj::value* where = args.if_contains("where")) countArgs.emplace("where", *where);
  auto total = executeCount(ctx, runner, model, countArgs);
  if (!total) return std::move(total).error().wrap("pagination count error");
  p.total = *total;

  if (p.limit <= 0) p.limit = kDefaultPageSize;
  if (p.page <= 0) p.page = 1;

  p.pageArgs.reserve(args.size() + 2);
  for (const auto& kv : args) {
    if (kv.key() == "page" || kv.key() == "limit" || kv.key() == "take" || kv.key() == "skip") {
      continue;
    }
    p.pageArgs.emplace(kv.key(), kv.value());
  }
  p.pageArgs.emplace("take", p.limit);
  p.pageArgs.emplace("skip", saturatingMul(p.page - 1, p.limit));

  double pages = std::trunc(std::ceil(static_cast<double>(p.total) / static_cast<double>(p.limit)));
  p.hasNext = pages > static_cast<double>(p.page);
  return p;
}

Result<bj::value> Engine::executeFindManyPaginated(const Context& ctx, StatementRunner& runner,
                                                   std::string_view model,
                                                   const bj::object& args) {
  KS_ASSIGN_OR_RETURN(PagePlan p, planPage(ctx, runner, model, args));
  auto rows = executeFindMany(ctx, runner, model, p.pageArgs);
  if (!rows) return std::move(rows).error().wrap("pagination query error");

  bj::object out;
  out.reserve(5);
  out.emplace("data", std::move(*rows));
  out.emplace("total", p.total);
  out.emplace("page", p.page);
  out.emplace("limit", p.limit);
  out.emplace("has_next", p.hasNext);
  return bj::value(std::move(out));
}

Status Engine::executeFindManyPaginatedJson(const Context& ctx, StatementRunner& runner,
                                            std::string_view model, const bj::object& args,
                                            std::string& out) {
  KS_ASSIGN_OR_RETURN(PagePlan p, planPage(ctx, runner, model, args));
  // The keys of the answer object in ascending order.
  out.append("{\"data\":");
  auto rows = executeRowsJson(ctx, runner, model, "findMany", p.pageArgs, out);
  if (!rows) return std::move(rows).error().wrap("pagination query error");
  out.append(",\"has_next\":").append(p.hasNext ? "true" : "false");
  out.append(",\"limit\":").append(std::to_string(p.limit));
  out.append(",\"page\":").append(std::to_string(p.page));
  out.append(",\"total\":").append(std::to_string(p.total));
  out.push_back('}');
  return Ok();
}

Result<bj::value> Engine::executeFindManyCursorPaginated(const Context& ctx,
                                                         StatementRunner& runner,
                                                         std::string_view model,
                                                         const bj::object& args) {
  int64_t take = wholeNumber(args, "take").value_or(0);
  if (take <= 0) take = kDefaultPageSize;
  std::string field = cursorField(args);

  bj::object fetchArgs = args;
  fetchArgs["take"] = take == kInt64Max ? take : take + 1;

  auto q = builder_.BuildFindManyCursorPaginated(model, fetchArgs);
  if (!q) return std::move(q).error().wrap("cursor pagination build error");
  auto r = runner.Query(ctx, q->sql, q->args);
  if (!r) {
    return StatementError(runner, std::move(r).error(), "cursor pagination query error",
                          "cursor pagination scan error");
  }
  bj::array rows = std::move(r->rows);

  bool hasNext = rows.size() > static_cast<uint64_t>(take);
  if (hasNext) rows.resize(static_cast<std::size_t>(take));

  bj::value next(nullptr);
  if (hasNext && !rows.empty()) {
    if (const bj::object* last = rows.back().if_object()) {
      const bj::value* v = presentValue(*last, field);
      if (v == nullptr) v = presentValue(*last, builder::ToSnakeCase(field));
      if (v != nullptr) next = *v;
    }
  }

  bj::object out;
  out.reserve(3);
  out.emplace("data", std::move(rows));
  out.emplace("nextCursor", std::move(next));
  out.emplace("hasNextPage", hasNext);
  return bj::value(std::move(out));
}

}  // namespace kestrum::engine
