// Offset pagination (page/limit with the total count) and cursor
// pagination (the records after a given value), on the pool or within a transaction.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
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

// The field whose value becomes the next cursor when the page's order is
// one field: the first key of "cursor", else that field ("id" when there
// is no order at all).
std::string cursorField(const bj::object& args, const std::vector<builder::CursorKey>& order) {
  if (const bj::value* c = args.if_contains("cursor")) {
    if (const bj::object* o = c->if_object(); o != nullptr && !o->empty()) {
      return std::string(o->begin()->key());
    }
  }
  return order.empty() ? "id" : order.front().key;
}

// The page of an offset-paginated request with `total` records: page and
// limit with their defaults, the findMany args of the page, and whether a
// next page exists.
struct PagePlan {
  int64_t page = 1;
  int64_t limit = 0;
  bj::object pageArgs;
  bool hasNext = false;
};

PagePlan planPage(const bj::object& args, int64_t total) {
  PagePlan p;
  p.page = wholeNumber(args, "page").value_or(1);
  p.limit = wholeNumber(args, "limit").value_or(kDefaultPageSize);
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

  double pages = std::trunc(std::ceil(static_cast<double>(total) / static_cast<double>(p.limit)));
  p.hasNext = pages > static_cast<double>(p.page);
  return p;
}

}  // namespace

Status QueryEngine::executeFindManyPaginated(const Context& ctx, connector::Statements& runner,
                                             std::string_view model, const bj::object& args,
                                             std::string& out) {
  bj::object countArgs;
  if (const bj::value* where = args.if_contains("where")) countArgs.emplace("where", *where);
  // The total counts what the pages hold: distinct rows when asked for.
  if (const bj::value* distinct = args.if_contains("distinct")) countArgs.emplace("distinct", *distinct);
  // Both statements' arguments are checked before the count runs, each
  // failing with its own prefix.
  if (auto q = builder_.BuildCount(model, countArgs); !q) {
    return std::move(q).error().wrap("pagination count error");
  }
  {
    const PagePlan probe = planPage(args, 0);
    if (auto q = builder_.BuildFindMany(model, probe.pageArgs); !q) {
      return std::move(q).error().wrap("pagination query error");
    }
    if (const schema::Model* m = schema_.GetModelByName(model)) {
      Status st = builder_.CheckRelationArgs(*m, probe.pageArgs);
      if (!st) return std::move(st).error().wrap("relation resolve error").wrap("pagination query error");
    }
  }
  auto total = count(ctx, runner, model, countArgs);
  if (!total) return std::move(total).error().wrap("pagination count error");
  PagePlan p = planPage(args, *total);

  // The keys of the answer object in ascending order.
  out.append("{\"data\":");
  Status rows = dispatch(ctx, runner, model, "findMany", p.pageArgs, out);
  if (!rows) return std::move(rows).error().wrap("pagination query error");
  out.append(",\"has_next\":").append(p.hasNext ? "true" : "false");
  out.append(",\"limit\":").append(std::to_string(p.limit));
  out.append(",\"page\":").append(std::to_string(p.page));
  out.append(",\"total\":").append(std::to_string(*total));
  out.push_back('}');
  return Ok();
}

Status QueryEngine::executeFindManyCursorPaginated(const Context& ctx, connector::Statements& runner,
                                                   std::string_view model, const bj::object& args,
                                                   std::string& out) {
  int64_t take = wholeNumber(args, "take").value_or(0);
  if (take <= 0) take = kDefaultPageSize;

  bj::object fetchArgs = args;
  fetchArgs["take"] = take == kInt64Max ? take : take + 1;

  // The next cursor comes from the last row: with an order of one field,
  // the cursor field's value, under the field's name or, failing a non-null
  // value there, its column name (the snake_case form of an unknown
  // field); with more, an object of every order field's value under its
  // name (a relation term's under its key, "author.name"), which the next
  // request gives back as "cursor". A "select" that leaves these fields
  // out still reads them, and the answer leaves them out: the next page
  // must be reachable whatever the page shows. The values of relation
  // terms come in columns of their own, never shown.
  const schema::Model* m = schema_.GetModelByName(model);
  std::vector<builder::CursorKey> order;
  if (m != nullptr) order = builder_.CursorOrderKeys(*m, fetchArgs);
  const bool objectCursor = order.size() > 1;
  connector::RowTextSpec spec;
  spec.shape = connector::RowShape::kMembers;
  std::vector<const schema::Field*> read;
  if (objectCursor) {
    for (const builder::CursorKey& k : order) {
      if (k.field != nullptr) {
        read.push_back(k.field);
      } else {
        spec.omit.push_back(k.column);
      }
      spec.valueColumns.push_back(k.column);
    }
  } else {
    const std::string field = cursorField(args, order);
    spec.valueColumns = {field, builder::ToSnakeCase(field)};
    const schema::Field* f = m != nullptr ? m->GetFieldByName(field) : nullptr;
    if (f != nullptr) read.push_back(f);
    if (f != nullptr && !f->type.isModel) spec.valueColumns[1] = builder::ColumnDBName(*f);
  }
  bj::object withCursor;
  auto q = builder_.BuildFindManyCursorPaginated(
      model, m != nullptr ? builder::SelectingAlso(*m, fetchArgs, read, withCursor, spec.omit) : fetchArgs);
  if (!q) return std::move(q).error().wrap("cursor pagination build error");
  std::sort(spec.omit.begin(), spec.omit.end());
  spec.omit.erase(std::unique(spec.omit.begin(), spec.omit.end()), spec.omit.end());
  connector::RowPieces rows;
  if (Status st = runner.QueryText(ctx, q->sql, q->args, spec, rows); !st) {
    return StatementError(runner, std::move(st).error(), "cursor pagination query error",
                          "cursor pagination scan error");
  }

  const bool hasNext = rows.rows > take;
  const std::size_t n = static_cast<std::size_t>(hasNext ? take : rows.rows);
  // The keys of the answer object in ascending order.
  out.append("{\"data\":[");
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('{');
    out.append(rows.Segment(i, 0));
    out.push_back('}');
  }
  out.append("],\"hasNextPage\":").append(hasNext ? "true" : "false");
  out.append(",\"nextCursor\":");
  bj::value next;
  if (hasNext && n > 0) {
    const std::size_t width = spec.valueColumns.size();
    const bj::value* last = rows.values.data() + (n - 1) * width;
    if (objectCursor) {
      bj::object& o = next.emplace_object();
      for (std::size_t k = 0; k < order.size(); ++k) o[order[k].key] = last[k];
    } else {
      for (std::size_t k = 0; k < width && next.is_null(); ++k) next = last[k];
    }
  }
  json::JsonWriter w(out);
  w.Value(next);
  if (w.failed()) return w.Failure();
  out.push_back('}');
  return Ok();
}

}  // namespace kestrum::engine
