// Values, arguments, errors and statement batches against the test server.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>

#include "common/json.h"
#include "connector/postgres.h"
#include "connector/scan.h"
#include "test_db.h"

namespace kestrum::connector {
namespace {

using testing::UniqueName;

// GoogleTest builds a new fixture for each test, so connector, context and table list are not
// shared between tests. A test that looks at the pool's counters can therefore expect just the
// connections it caused itself.
class PostgresValues : public ::testing::Test {
 protected:
  void SetUp() override {
    KS_REQUIRE_DB();
    conn_ = testing::Connected(testing::DatabaseUrl(), {}, ctx_);
    ASSERT_TRUE(conn_);
  }
  // GoogleTest calls this even when SetUp stopped early, so conn_ may still be null here.
  void TearDown() override {
    if (!conn_) return;
    // Results are dropped on purpose: a failed cleanup does not fail the test. IF EXISTS matters
    // because a name can be in tables_ although its CREATE TABLE did not succeed.
    for (const auto& t : tables_) (void)conn_->Execute(ctx_, "DROP TABLE IF EXISTS " + t, {});
    (void)conn_->Disconnect(ctx_);
  }

  // A fresh table of this test: CREATE TABLE <name> (<columns>).
  std::string table(const std::string& columns) {
    // `columns` is pasted into the statement as SQL, so it takes constraints as well as column
    // definitions. If the CREATE fails, the fatal assertion in exec() leaves exec() alone; this
    // method still records and returns the name, and the test goes on already marked as failed.
    std::string name = UniqueName("conn_t");
    exec("CREATE TABLE " + name + " (" + columns + ")");
    tables_.push_back(name);
    return name;
  }
  // Returns void because ASSERT_TRUE needs a function without a result. A failure ends this
  // helper, not the test that called it.
  void exec(const std::string& sql, const Args& args = {}) {
    auto r = conn_->Execute(ctx_, sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // Two transactions holding two of the pool's connections: with that
  // many statements running, reads take their results whole instead of
  // row by row.
  std::vector<std::unique_ptr<Tx>> busy() {
    // The caller must keep the returned vector in scope for as long as the pool has to look
    // loaded, since it owns the transactions. A BeginTx that fails marks the test as failed and
    // leaves the vector shorter.
    std::vector<std::unique_ptr<Tx>> held;
    for (int i = 0; i < 2; ++i) {
      auto tx = conn_->BeginTx(ctx_, {});
      EXPECT_TRUE(tx) << tx.error().message();
      if (tx) held.push_back(std::move(*tx));
    }
    return held;
  }

  // A failed statement marks the test as failed without stopping it and gives an empty
  // QueryResult, so callers that index rows have to check for emptiness or assert the count first.
  QueryResult query(const std::string& sql, const Args& args = {}) {
    auto r = conn_->Query(ctx_, sql, args);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? std::move(r).value() : QueryResult{};
  }
  // The one row of `sql` serialised with sorted keys.
  std::string row(const std::string& sql, const Args& args = {}) {
    QueryResult r = query(sql, args);
    EXPECT_EQ(r.count, 1) << sql;
    // The expectation above does not stop the function, so this guards rows[0] after a failed or
    // empty query.
    if (r.rows.empty()) return "";
    auto s = json::Serialize(r.rows[0]);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : "";
  }
  // Rows as text from every place a read can take them: the quiet pool
  // (rows converted as they arrive), the busy pool (the result taken
  // whole), a transaction, and the value form (WriteRowText of Query's
  // rows). Each appends to a copy of `start`; all must give `want`.
  void expectText(const std::string& sql, const RowTextSpec& spec, const RowPieces& start,
                  const RowPieces& want) {
    // Each read begins from its own copy of `start`, so one way of reading cannot hide what
    // another left behind. The assertion returns from the lambda alone: after one way fails, the
    // remaining ones are still tried, and `where` tells them apart in the output.
    auto check = [&](const char* where, auto&& read) {
      RowPieces got = start;
      Status st = read(got);
      ASSERT_TRUE(st) << where << ": " << sql << ": " << st.error().message();
      EXPECT_EQ(got.rows, want.rows) << where << ": " << sql;
      EXPECT_EQ(got.text, want.text) << where << ": " << sql;
      EXPECT_EQ(got.cuts, want.cuts) << where << ": " << sql;
      EXPECT_EQ(got.values, want.values) << where << ": " << sql;
      // expected() sets segmentsPerRow for kMembers and leaves it at its default for the other
      // shapes, so it is compared for this shape alone. N cut names make N + 1 segments.
      if (spec.shape == RowShape::kMembers) {
        EXPECT_EQ(got.segmentsPerRow, spec.cutAt.size() + 1);
      }
    };
    check("quiet pool", [&](RowPieces& out) { return conn_->QueryText(ctx_, sql, {}, spec, out); });
    {
      // The inner block ends the life of the two held transactions before the next check opens its
      // own.
      auto held = busy();
      check("busy pool", [&](RowPieces& out) { return conn_->QueryText(ctx_, sql, {}, spec, out); });
    }
    auto tx = conn_->BeginTx(ctx_, {});
    ASSERT_TRUE(tx);
    check("transaction", [&](RowPieces& out) { return (*tx)->QueryText(ctx_, sql, {}, spec, out); });
    ASSERT_TRUE((*tx)->Rollback());
    // This way does not use QueryText: query() builds the rows as JSON values first and
    // WriteRowText then writes them, so it is an independent path to the same text.
    check("value form", [&](RowPieces& out) { return WriteRowText(query(sql), spec, out); });
  }
  // The rows of `sql` in pieces cut as `spec` says, from the pool.
  Result<RowPieces> pieces(const Context& ctx, const std::string& sql, const RowTextSpec& spec) {
    // Filled locally and handed over on success, so a caller gets either the pieces or the error.
    // Tests that need to see what an error leaves in `out` call QueryText directly instead.
    RowPieces out;
    KS_TRY(conn_->QueryText(ctx, sql, {}, spec, out));
    return out;
  }
  int64_t count(const std::string& t) {
    QueryResult r = query("SELECT count(*) AS n FROM " + t);
    // -1 stands for a failed query; count(*) cannot be negative, so it does not match a count that
    // a test expects.
    return r.rows.empty() ? -1 : r.rows[0].as_object().at("n").as_int64();
  }

  Context ctx_;
  std::unique_ptr<Connector> conn_;
  // Names that TearDown drops. A test that creates a table without table() has to add the name
  // itself.
  std::vector<std::string> tables_;
};

// Every column type with the JSON it is written as.
struct WireCase {
  // SQL expression, pasted into a SELECT list as it is.
  const char* expr;
  // The exact JSON text of the value, escapes included, compared byte for byte.
  const char* want;
};
// RowsAsText turns this table into columns c0, c1 and so on by position, and expects c0 to be the
// boolean true, so the first entry must stay first. Some less obvious rows: 1 BC is year 0000,
// which still has an RFC 3339 form; the time 24:00:00 rolls over to 0000-01-02; bytea keeps its
// hex spelling, with the backslash doubled by JSON; numerics are strings, so 12.50 keeps its last
// zero.
const WireCase kWireCases[] = {
    {"true", "true"},
    {"false", "false"},
    {"1::int2", "1"},
    {"-2::int4", "-2"},
    {"9223372036854775807::int8", "9223372036854775807"},
    {"(-9223372036854775807 - 1)::int8", "-9223372036854775808"},
    {"-123456789012345678::int8", "-123456789012345678"},
    {"0::int8", "0"},
    {"1.5::float4", "1.5"},
    {"2.25::float8", "2.25"},
    {"0.1::float8", "0.1"},
    {"'x'::text", R"("x")"},
    {"'v'::varchar(5)", R"("v")"},
    {"'c'::char(3)", R"("c  ")"},
    {"'n'::name", R"("n")"},
    {"'q'::\"char\"", R"("q")"},
    {"'2024-01-02'::date", R"("2024-01-02T00:00:00Z")"},
    {"'2024-01-02 03:04:05.5'::timestamp", R"("2024-01-02T03:04:05.5Z")"},
    {"'2024-01-02 03:04:05.123456'::timestamp", R"("2024-01-02T03:04:05.123456Z")"},
    {"'0001-06-01 BC'::date", R"("0000-06-01T00:00:00Z")"},
    {"'10:20:30'::time", R"("0000-01-01T10:20:30Z")"},
    {"'24:00:00'::time", R"("0000-01-02T00:00:00Z")"},
    {"'10:20:30.25+02'::timetz", R"("0000-01-01T10:20:30.25+02:00")"},
    {"'abc'::bytea", R"("\\x616263")"},
    {"'\\x00ff'::bytea", R"("\\x00ff")"},
    {"''::bytea", R"("\\x")"},
    {"12.50::numeric", R"("12.50")"},
    {"'1.5'::numeric(10,3)", R"("1.500")"},
    {"'NaN'::numeric", R"("NaN")"},
    // JSON values as values; keys here are of one length and in byte
    // order, the order jsonb keeps them in too.
    {"'{\"a\": 1}'::json", R"({"a":1})"},
    {"'{\"b\":   2, \"c\" : [ ] }'::jsonb", R"({"b":2,"c":[]})"},
    {"'[1, \"x <y> & z\", null, true, {\"k\": {}}]'::jsonb",
     R"([1,"x \u003cy\u003e \u0026 z",null,true,{"k":{}}])"},
    {"'\"say \\\"hi\\\"\\n \\u2028\"'::jsonb", R"("say \"hi\"\n \u2028")"},
    {"'-2'::jsonb", "-2"},
    {"'null'::jsonb", "null"},
    {"'false'::json", "false"},
    {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid", R"("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")"},
    {"ARRAY[1,2]", "[1,2]"},
    {"ARRAY['a b','c']", R"(["a b","c"])"},
    {"ARRAY['1.5'::numeric, NULL]", R"(["1.5",null])"},
    {"ARRAY['2024-01-02 03:04:05.5'::timestamp]", R"(["2024-01-02T03:04:05.5Z"])"},
    {"ARRAY['\\x00ff'::bytea, '']", R"(["\\x00ff","\\x"])"},
    {"ARRAY[ARRAY['a','NULL'],ARRAY[NULL,'\"']]", R"([["a","NULL"],[null,"\""]])"},
    {"'{}'::text[]", "[]"},
    {"'1 day 02:00:00'::interval", R"("1 day 02:00:00")"},
    {"'192.168.0.1/24'::inet", R"("192.168.0.1/24")"},
    {"'<a/>'::xml", R"("\u003ca/\u003e")"},
    {"'hello'", R"("hello")"},
    {"NULL::int", "null"},
    {"NULL::text", "null"},
    {"NULL::bytea", "null"},
    {"NULL::timestamptz", "null"},
};

TEST_F(PostgresValues, EachColumnTypesWireForm) {
  for (const auto& c : kWireCases) {
    // One column named v gives a one-member object, so the entry for 1::int2 must come out as
    // {"v":1}.
    EXPECT_EQ(row(std::string("SELECT ") + c.expr + " AS v"), std::string("{\"v\":") + c.want + "}")
        << c.expr;
  }
}

// Rows as text copy a json value's text as the server wrote it, blanks
// dropped: keys in the server's order (jsonb: shorter keys first), numbers
// as spelled, however many digits. The value form reads numbers as
// numbers.
TEST_F(PostgresValues, JsonTextIsCopiedAsTheServerWroteIt) {
  // The two columns differ in what the server keeps. jsonb reorders keys but preserves the scale
  // of 1.50, while json keeps its original spelling, so z stays before a and 1.0e2 is not
  // rewritten.
  const std::string sql =
      "SELECT '{\"long\": 1.50, \"n\": 123456789012345678901234567890, \"s\": \"a b\"}'::jsonb AS j, "
      "'{\"z\":1,  \"a\" : [1.0e2]}'::json AS t";
  // The spec's fields are, in order: the shape, the names to cut at, the names whose values are
  // kept, and the names left out of the text.
  auto text = pieces(ctx_, sql, {RowShape::kFirst, {}, {}, {}});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->text,
            R"({"j":{"n":123456789012345678901234567890,"s":"a b","long":1.50},"t":{"z":1,"a":[1.0e2]}})");
  // Here the keys are sorted and the numbers have been through a double: 1.0e2 becomes 100, 1.50
  // becomes 1.5, and the 30-digit integer is rounded to 1.2345678901234568e+29.
  EXPECT_EQ(row(sql), R"({"j":{"long":1.5,"n":1.2345678901234568e+29,"s":"a b"},"t":{"a":[100],"z":1}})");
}

// A row's members as written: key to value text, in key order.
using Members = std::map<std::string, std::string>;

// The members of `m` whose keys sort strictly between `after` and `before`
// (an empty bound: none), comma-separated.
std::string joinMembers(const Members& m, const std::string& after, const std::string& before) {
  // std::map iterates in byte order, which is the key order the text must have: an upper-case "Z"
  // comes before "a b", and "c10" before "c2".
  std::string out;
  for (const auto& [k, v] : m) {
    // Both bounds are exclusive, so a member named exactly like a cut falls into neither of the
    // segments beside it and vanishes from the text. With keys b, id and z cut at id, the segments
    // hold b and z.
    if ((!after.empty() && k <= after) || (!before.empty() && k >= before)) continue;
    if (!out.empty()) out.push_back(',');
    json::AppendQuoted(out, k);
    out.append(":").append(v);
  }
  return out;
}
std::string object(const Members& m) { return "{" + joinMembers(m, "", "") + "}"; }

// What the three shapes give for `rows` (kMembers cut at `cutAt`), after
// `prefix`.
RowPieces expected(RowShape shape, const std::vector<Members>& rows,
                   const std::vector<std::string>& cutAt = {}, std::string prefix = "") {
  // Builds the wanted result by a simple second method, without the code under test. Only kMembers
  // fills cuts and segmentsPerRow; `values` stays empty for the test to fill in.
  RowPieces p;
  p.text = std::move(prefix);
  if (shape == RowShape::kFirst) {
    // No rows give the word null and a row count of 0. Otherwise the count is 1, however many rows
    // the statement has.
    p.text += rows.empty() ? "null" : object(rows[0]);
    p.rows = rows.empty() ? 0 : 1;
    return p;
  }
  p.rows = static_cast<int64_t>(rows.size());
  if (shape == RowShape::kAll) {
    p.text.push_back('[');
    // Without rows the loop adds nothing and the text is [], unlike the null of kFirst.
    for (std::size_t i = 0; i < rows.size(); ++i) p.text += (i > 0 ? "," : "") + object(rows[i]);
    p.text.push_back(']');
    return p;
  }
  p.segmentsPerRow = cutAt.size() + 1;
  for (const Members& m : rows) {
    // Reset for each row, so its first segment has no lower bound.
    std::string after;
    for (std::size_t j = 0; j <= cutAt.size(); ++j) {
      // The offset is taken before the segment is written, and the end of one segment is the start
      // of the next. A row with b = "x" and z = 2 cut at id gives the text "b":"x""z":2 and, with
      // the closing offset added after the loop, the cuts 0, 7 and 12. Nothing separates segments
      // or rows in the text; the cuts alone tell them apart.
      p.cuts.push_back(p.text.size());
      // The last segment has no cut after it; the empty string means no upper bound to
      // joinMembers.
      const std::string before = j < cutAt.size() ? cutAt[j] : "";
      p.text += joinMembers(m, after, before);
      after = before;
    }
  }
  // Closes the last segment. There are rows * segmentsPerRow + 1 cuts, so a result without rows
  // still has the single cut 0.
  p.cuts.push_back(p.text.size());
  return p;
}

// Rows as text, in every shape and from every place, are the wire forms of
// the table above: every type, NULLs, repeated names, no rows, many rows;
// members cut at names (one of them a column, which is left out) with
// values kept.
TEST_F(PostgresValues, RowsAsText) {
  std::string cols;
  Members wire;
  int i = 0;
  for (const auto& c : kWireCases) {
    // i is raised here, before the separator is chosen in the next statement, so i == 1 there
    // means the first column.
    const std::string name = "c" + std::to_string(i++);
    cols += std::string(i == 1 ? "" : ", ") + c.expr + " AS " + name;
    wire[name] = c.want;
  }
  std::vector<Members> wireRows;
  // The expressions do not depend on g, so the three rows are equal except for n. The name n sorts
  // after every c-name and comes last in the text.
  for (int g = 1; g <= 3; ++g) {
    wireRows.push_back(wire);
    wireRows.back()["n"] = std::to_string(g);
  }
  // Covers two things the wire table's columns do not: a name with a blank, and text whose escape
  // grows with each row. The columns are selected as n, Z, a b but written as Z, a b, n.
  const std::string series = "SELECT g AS n, 'r<' || g AS \"Z\", g * 0.5::float8 AS \"a b\" "
                             "FROM generate_series(1, 500) g";
  std::vector<Members> seriesRows;
  // The half is built from integers to avoid formatting a double here: g = 3 gives 1 and ".5", so
  // 1.5, and g = 4 gives plain 2.
  for (int g = 1; g <= 500; ++g) {
    seriesRows.push_back({{"Z", "\"r\\u003c" + std::to_string(g) + "\""},
                          {"a b", std::to_string(g / 2) + (g % 2 ? ".5" : "")},
                          {"n", std::to_string(g)}});
  }
  struct Case {
    std::string sql;
    std::vector<Members> rows;
  };
  // The checks below refer to the first three cases by index, so their order matters. In the
  // third, both names occur twice and the last column of a name wins, even when it is NULL: id is
  // 2 and name is null.
  const Case cases[] = {
      {"SELECT " + cols + ", g AS n FROM generate_series(1, 3) g ORDER BY g", wireRows},
      {"SELECT " + cols + " WHERE false", {}},
      {"SELECT 1 AS id, 'x' AS name, 2 AS id, NULL::int AS name", {{{"id", "2"}, {"name", "null"}}}},
      {series, seriesRows},
  };
  for (const Case& c : cases) {
    for (RowShape shape : {RowShape::kAll, RowShape::kFirst}) {
      RowPieces start;
      start.text = "prefix";
      // The prefix shows that the rows are appended to what `out` already holds.
      expectText(c.sql, {shape, {}, {}, {}}, start, expected(shape, c.rows, {}, "prefix"));
    }
    expectText(c.sql, {RowShape::kMembers, {}, {}, {}}, {}, expected(RowShape::kMembers, c.rows));
  }

  // Cut at names, values kept: the wire rows cut at a column's name (left
  // out) and two others, values of a column, a repeated name and a name
  // the result does not have.
  RowTextSpec cut{RowShape::kMembers, {"c1", "m", "n"}, {"n", "c0", "missing", "id"}, {}};
  // The cuts make four segments. Before c1 there is just c0; the column c1 itself is left out; the
  // other c-names lie between c1 and m; nothing lies between m and n or after n, where n itself is
  // dropped. The last two segments are therefore empty but still have their cuts.
  RowPieces want = expected(RowShape::kMembers, wireRows, {"c1", "m", "n"});
  for (int g = 1; g <= 3; ++g) {
    // Values are kept row after row in the order the spec names them, not in column order. A name
    // without a column gives null instead of being skipped, so each row takes exactly four places:
    // row 2 gives 2, true, null, null.
    want.values.insert(want.values.end(), {bj::value(g), bj::value(true), nullptr, nullptr});
  }
  expectText(cases[0].sql, cut, {}, want);
  RowPieces dup;
  dup.rows = 1;
  dup.segmentsPerRow = 4;
  dup.text = R"("name":null)";
  // Cut at 0, id and zz, the row has its text in the third segment alone, between id and zz.
  // "name":null is 11 bytes long, so the cuts are 0, 0, 0, 11, 11.
  dup.cuts = {0, 0, 0, dup.text.size(), dup.text.size()};
  // The kept value follows the same rule as the text: the later NULL column named name replaces
  // the earlier 'x'.
  dup.values = {nullptr};
  expectText(cases[2].sql, {RowShape::kMembers, {"0", "id", "zz"}, {"name"}, {}}, {}, dup);
  // Columns left out of the text in every shape, their values kept.
  {
    // The value of id is asked for while its text is left out, which shows that the two lists work
    // independently. A left-out name without a column, such as zz below, has no effect.
    const std::string sql = "SELECT 1 AS id, 'x' AS b, 2 AS z";
    const std::string row = R"("b":"x","z":2)";
    RowPieces all, first, members;
    all.rows = first.rows = members.rows = 1;
    all.text = "[{" + row + "}]";
    first.text = "{" + row + "}";
    members.segmentsPerRow = 2;
    members.text = R"("b":"x")";
    // Nothing sorts before a, so the first segment is empty. The second holds b alone, because
    // both id and z are left out.
    members.cuts = {0, 0, members.text.size()};
    for (RowPieces* p : {&all, &first, &members}) p->values = {bj::value(1)};
    expectText(sql, {RowShape::kAll, {}, {"id"}, {"id"}}, {}, all);
    expectText(sql, {RowShape::kFirst, {}, {"id"}, {"id", "zz"}}, {}, first);
    expectText(sql, {RowShape::kMembers, {"a"}, {"id"}, {"id", "z"}}, {}, members);
  }
  // Without rows there is still the closing cut, and segmentsPerRow still follows from the spec.
  // No values are kept, not even nulls for the missing names.
  RowPieces none;
  none.segmentsPerRow = 4;
  none.cuts = {0};
  expectText(cases[1].sql, cut, {}, none);

  auto tx = conn_->BeginTx(ctx_, {});
  ASSERT_TRUE(tx);
  // The connector and a transaction share the Statements interface, so the same calls must behave
  // alike on both.
  for (Statements* s : {static_cast<Statements*>(conn_.get()), static_cast<Statements*>(tx->get())}) {
    RowPieces p;
    ASSERT_TRUE(s->QueryText(ctx_, "SELECT 1 AS id, 'x' AS b, 2 AS z", {},
                             {RowShape::kMembers, {"a", "id"}, {"z"}, {}}, p));
    // Segment takes the row and then the segment, both from 0. Nothing sorts before a; b lies
    // between a and id; z comes after id, whose own column is dropped from the text but not needed
    // as a value here.
    EXPECT_EQ(p.Segment(0, 0), "");
    EXPECT_EQ(p.Segment(0, 1), R"("b":"x")");
    EXPECT_EQ(p.Segment(0, 2), R"("z":2)");
    EXPECT_EQ(p.values, (std::vector<bj::value>{2}));
    // A plain read keeps values too.
    RowPieces first;
    ASSERT_TRUE(s->QueryText(ctx_, "SELECT 7 AS id", {}, {RowShape::kFirst, {}, {"id"}, {}}, first));
    EXPECT_EQ(first.text, R"({"id":7})");
    EXPECT_EQ(first.values, (std::vector<bj::value>{7}));
    // QueryJson: the text alone, the rows counted.
    std::string text = "x";
    auto n = s->QueryJson(ctx_, "SELECT g AS a FROM generate_series(1, 2) g", {}, RowShape::kAll,
                          text);
    ASSERT_TRUE(n);
    // The return value is the number of rows, while the text is appended to the "x" already there.
    EXPECT_EQ(*n, 2);
    EXPECT_EQ(text, R"(x[{"a":1},{"a":2}])");
  }
  ASSERT_TRUE((*tx)->Rollback());
}

// Floats written as JSON text read the same as the converted value, in
// every form the server may write them: shortest (extra_float_digits
// 1..3), fewer digits (0 and below), exponents at both ends.
TEST_F(PostgresValues, FloatsAsJsonTextMatchTheConvertedValues) {
  // Two of these cannot be held exactly. 9007199254740993 is 2^53 + 1 and becomes 9007199254740992
  // as float8; 16777217 is 2^24 + 1 and becomes 16777216 as float4. Others sit at the limits of
  // the types, such as 5e-324, or around powers of ten where a writer may switch to an exponent.
  const std::string exprs[] = {
      "0.1::float8 + 0.2::float8", "1::float8 / 3", "-2.5::float8", "'-0'::float8",
      "0::float8", "1e14::float8", "123456789012345.6::float8", "1e15::float8",
      "1e16::float8", "1e20::float8", "1e21::float8", "1e22::float8", "1e-4::float8",
      "0.00012345678901234567::float8", "1e-5::float8", "1.5e-6::float8", "1e-7::float8",
      "5e-324::float8", "1.2e300::float8", "-2.2250738585072014e-308::float8",
      "9007199254740993::float8", "0.1::float4", "1::float4 / 3", "3.4028235e38::float4",
      "1e-40::float4", "16777217::float4", "-1.5e-5::float4",
  };
  std::string cols;
  for (std::size_t i = 0; i < std::size(exprs); ++i) {
    // Numbering from 100 keeps the names at one length, so their byte order is also the column
    // order.
    cols += std::string(i == 0 ? "" : ", ") + exprs[i] + " AS c" + std::to_string(100 + i);
  }
  const std::string sql = "SELECT " + cols;
  PoolConfig one;
  // extra_float_digits belongs to the session. With a single connection the SET and the reads
  // after it must share that session; with more, a read could run on one that still has the
  // default. A separate connector also keeps the setting away from conn_.
  one.maxOpenConns = 1;
  auto single = testing::Connected(testing::DatabaseUrl(), one, ctx_);
  ASSERT_TRUE(single);
  for (int digits : {1, 3, 2, 0, -4, -15}) {
    ASSERT_TRUE(single->Execute(ctx_, "SET extra_float_digits = " + std::to_string(digits), {}));
    auto r = single->Query(ctx_, sql, {});
    ASSERT_TRUE(r) << r.error().message();
    RowPieces want;
    // The wanted text comes from the value form under the same setting. With few digits the server
    // sends rounded numbers, so no fixed list of texts would fit every round; what must hold is
    // that both paths agree.
    ASSERT_TRUE(WriteRowText(*r, {RowShape::kFirst, {}, {}, {}}, want));
    for (int run = 0; run < 3; ++run) {  // the statement cache's paths too
      std::string got;
      auto n = single->QueryJson(ctx_, sql, {}, RowShape::kFirst, got);
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(got, want.text) << "extra_float_digits " << digits;
    }
  }
  (void)single->Disconnect(ctx_);
}

// A large result, converted as its rows arrive or, under load, taken
// whole and converted in parts, gives the same text and pieces, and the
// same error, as one pass: the fault of the earliest row, and a conversion
// fault before a value that cannot be written. On error `out` is left as
// it was.
TEST_F(PostgresValues, LargeResultsMatchOnePass) {
  // Each row has three fields, so this puts the result at least 3001 fields above kSplitFields,
  // whatever its value. The expected rows are derived from this number as well and follow if the
  // constant changes.
  const int rows = static_cast<int>(kSplitFields / 3) + 1001;
  const std::string series = " FROM generate_series(1, " + std::to_string(rows) + ") g";
  const std::string sql = "SELECT g AS n, 'r<' || g AS \"Z\", g * 0.5::float8 AS \"a b\"" + series;
  std::vector<Members> want;
  for (int g = 1; g <= rows; ++g) {
    want.push_back({{"Z", "\"r\\u003c" + std::to_string(g) + "\""},
                    {"a b", std::to_string(g / 2) + (g % 2 ? ".5" : "")},
                    {"n", std::to_string(g)}});
  }
  // Cut at m, a row has "Z" and "a b" in its first segment and n in its second.
  const RowTextSpec spec{RowShape::kMembers, {"m"}, {"n", "Z"}, {}};
  RowPieces wantPieces = expected(RowShape::kMembers, want, spec.cutAt);
  for (int g = 1; g <= rows; ++g) {
    wantPieces.values.insert(wantPieces.values.end(),
                             {bj::value(g), bj::value(bj::string_view("r<" + std::to_string(g)))});
  }
  RowPieces start;
  start.text = "prefix";
  const RowPieces wantAll = expected(RowShape::kAll, want, {}, "prefix");
  for (int run = 0; run < 3; ++run) {  // the side worker may take a different share each time
    expectText(sql, spec, {}, wantPieces);
    expectText(sql, {RowShape::kAll, {}, {}, {}}, start, wantAll);
  }
  for (bool loaded : {false, true}) {
    SCOPED_TRACE(loaded ? "pool under load" : "quiet pool");
    // Lives to the end of the loop's turn, so every case below runs under the same load.
    auto held = loaded ? busy() : std::vector<std::unique_ptr<Tx>>{};
    // One fault lies near the start and one ten rows before the end, far enough apart that a
    // result converted in parts can meet the late one first.
    const std::string late = std::to_string(rows - 10), early = "10";
    // Gives an ordinary date in every row but one. The server accepts both bad values as dates, so
    // the fault arises when the row is converted and not in the statement.
    auto date = [&](const std::string& badRow, const char* bad) {
      return "CASE WHEN g = " + badRow + " THEN '" + bad +
             "'::date ELSE '2024-01-02'::date END";
    };
    struct Case { std::string sql; std::string message; };
    // The first case has one late fault. In the second, row 10 wins over the late row, although
    // its column w comes after v. In the third, the NaN in row 10 loses to the infinity near the
    // end, because conversion faults go before values that cannot be written. The fourth shows
    // that a NaN alone is reported.
    const Case cases[] = {
        {"SELECT g AS n, " + date(late, "12000-01-01") + " AS v, g AS w" + series,
         R"(marshal error: column "v": value "12000-01-01" has no RFC 3339 form (year outside 0000-9999))"},
        {"SELECT g AS n, " + date(late, "12000-01-01") + " AS v, " + date(early, "infinity") +
             " AS w" + series,
         R"(marshal error: column "w": value "infinity" has no RFC 3339 form (year outside 0000-9999))"},
        {"SELECT g AS n, CASE WHEN g = " + early + " THEN 'NaN'::float8 ELSE 1 END AS v, " +
             date(late, "infinity") + " AS w" + series,
         R"(marshal error: column "w": value "infinity" has no RFC 3339 form (year outside 0000-9999))"},
        {"SELECT g AS n, CASE WHEN g = " + late + " THEN 'NaN'::float8 ELSE 1 END AS v, g AS w" +
             series,
         R"(marshal error: column "v": NaN cannot be written as JSON)"},
    };
    for (const auto& c : cases) {
      // Two shapes, because kMembers also has cuts to take back, and both keep values that must be
      // gone after the error.
      for (const RowTextSpec& shape : {spec, RowTextSpec{RowShape::kAll, {}, {"n"}, {}}}) {
        RowPieces out;
        out.text = "prefix";
        Status st = conn_->QueryText(ctx_, c.sql, {}, shape, out);
        ASSERT_FALSE(st) << c.sql;
        EXPECT_EQ(st.error().message(), c.message) << c.sql;
        EXPECT_EQ(st.error().kind(), ErrorKind::kMarshal) << c.sql;
        EXPECT_EQ(out.text, "prefix") << c.sql;
        EXPECT_EQ(out.rows, 0) << c.sql;
        EXPECT_TRUE(out.cuts.empty()) << c.sql;
        EXPECT_TRUE(out.values.empty()) << c.sql;
      }
    }
  }
}

// A server error after many rows have come (converted as they arrived, or
// not yet) is the answer, nothing of those rows is kept, and the
// connection serves the next statement.
TEST_F(PostgresValues, StatementsThatFailHalfway) {
  for (bool loaded : {false, true}) {
    SCOPED_TRACE(loaded ? "pool under load" : "quiet pool");
    auto held = loaded ? busy() : std::vector<std::unique_ptr<Tx>>{};
    const RowTextSpec spec{RowShape::kMembers, {"m"}, {"n"}, {}};
    // The divisor is zero at g = 6000, so 5999 good rows come before the error and 3000 would have
    // followed.
    const std::string sql =
        "SELECT g AS n, 10 / (g - 6000) AS v FROM generate_series(1, 9000) g";
    for (int run = 0; run < 3; ++run) {
      auto got = pieces(ctx_, sql, spec);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "ERROR: division by zero (SQLSTATE 22012)");
      // Run right after the failure to show that neither the connection nor the conversion carries
      // anything over. No name sorts before m here, so n and v both land in the second segment.
      auto after = pieces(ctx_, "SELECT 1 AS n, 'x' AS v", spec);
      ASSERT_TRUE(after) << after.error().message();
      EXPECT_EQ(after->rows, 1);
      EXPECT_EQ(after->text, R"("n":1,"v":"x")");
    }
    // No rows at all, and rows whose every column is a relation member.
    auto none = pieces(ctx_, "SELECT 1 AS n WHERE false", spec);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(none->rows, 0);
    EXPECT_EQ(none->text, "");
    auto bare = pieces(ctx_, "SELECT 5 AS m FROM generate_series(1, 3)", spec);
    ASSERT_TRUE(bare) << bare.error().message();
    EXPECT_EQ(bare->rows, 3);
    EXPECT_EQ(bare->text, "");
    // Two segments for each of the three rows and the closing offset make 7 cuts, although the
    // text is empty.
    EXPECT_EQ(bare->cuts.size(), 3u * 2 + 1);

    // The same for rows as JSON text; the first row alone is converted when
    // only it is asked for.
    std::string out = "kept";
    auto all = conn_->QueryJson(ctx_, sql, {}, RowShape::kAll, out);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message(), "ERROR: division by zero (SQLSTATE 22012)");
    // Compared inside EXPECT_TRUE so that a failure prints the size and not thousands of rows of
    // text.
    EXPECT_TRUE(out == "kept") << out.size() << " bytes";
    // Row 1 is fine and row 2 cannot be converted. Asking for the first row must therefore
    // succeed, while asking for all rows must fail on the same statement.
    const std::string laterFault =
        "SELECT g AS n, CASE WHEN g = 2 THEN 'infinity'::date ELSE '2024-01-02' END AS d "
        "FROM generate_series(1, 5000) g";
    auto first = conn_->QueryJson(ctx_, laterFault, {}, RowShape::kFirst, out);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, 1);
    EXPECT_EQ(out, R"(kept{"d":"2024-01-02T00:00:00Z","n":1})");
    // The successful read above has appended to `out`, so it is set back before the next failure
    // is checked.
    out = "kept";
    auto every = conn_->QueryJson(ctx_, laterFault, {}, RowShape::kAll, out);
    ASSERT_FALSE(every);
    EXPECT_EQ(every.error().message(),
              R"(marshal error: column "d": value "infinity" has no RFC 3339 form (year outside 0000-9999))");
    EXPECT_TRUE(out == "kept") << out.size() << " bytes";
    auto empty = conn_->QueryJson(ctx_, "SELECT 1 AS n WHERE false", {}, RowShape::kAll, out);
    ASSERT_TRUE(empty);
    // The failed read before left "kept" in place, and a result without rows appends an empty
    // array to it.
    EXPECT_EQ(out, "kept[]");
  }
}

// Cancelling a read while its rows are arriving: the call says so at
// once, keeps nothing of the rows, and the pool serves the next read.
TEST_F(PostgresValues, CancelWhileRowsArrive) {
  using namespace std::chrono_literals;
  // Row 4000 sleeps for 30 seconds. The 3999 rows before it carry about 800 KB of padding, so the
  // cancel finds a statement that has already sent rows but is not finished.
  const std::string sql =
      "SELECT g AS n, repeat('x', 200) AS pad, "
      "pg_sleep(CASE WHEN g = 4000 THEN 30 ELSE 0 END)::text AS s "
      "FROM generate_series(1, 5000) g";
  // The first round reads JSON text, the second reads pieces, as the two are separate calls with
  // the same promise.
  for (int call = 0; call < 2; ++call) {
    // A context of its own, so that cancelling it does not touch ctx_, which the follow-up read
    // and TearDown use.
    Context stmt;
    std::string out = "kept";
    const auto start = std::chrono::steady_clock::now();
    {
      testing::CancelAfter cancel(stmt, 300ms);
      // Both calls reduce to this one status. If the read wrongly succeeds, it stays Ok and the
      // assertion below fails.
      Status st = Ok();
      if (call == 0) {
        auto r = conn_->QueryJson(stmt, sql, {}, RowShape::kAll, out);
        if (!r) st = std::move(r).error();
      } else {
        auto r = pieces(stmt, sql, RowTextSpec{RowShape::kMembers, {}, {"n"}, {}});
        if (!r) st = std::move(r).error();
      }
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "context canceled");
    }
    // Well below the 30 seconds of the sleep, so a call that waited for the server to finish would
    // fail here, while a slow machine still has room.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(out == "kept") << out.size() << " bytes";
    std::string after;
    auto r = conn_->QueryJson(ctx_, "SELECT 1 AS n FROM generate_series(1, 2)", {}, RowShape::kAll,
                              after);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(after, R"([{"n":1},{"n":1}])");
  }
}

TEST_F(PostgresValues, RowsAsJsonTextRefuseWhatCannotBeWritten) {
  struct Case { const char* sql; const char* message; };
  // The second case has two faults: the CASE has no ELSE, so rows 1 and 2 are NULL, row 3 is
  // Infinity and row 4 is -Infinity. The message must name the one from row 3.
  const Case cases[] = {
      {"SELECT 1 AS a, 'NaN'::float8 AS v",
       "marshal error: column \"v\": NaN cannot be written as JSON"},
      {"SELECT g AS a, CASE WHEN g = 3 THEN 'Infinity'::float4 WHEN g = 4 THEN "
       "'-Infinity'::float4 END AS v FROM generate_series(1, 4) g",
       "marshal error: column \"v\": Infinity cannot be written as JSON"},
      {"SELECT 1 AS a, 'infinity'::timestamp AS v",
       "marshal error: column \"v\": value \"infinity\" has no RFC 3339 form (year outside 0000-9999)"},
  };
  for (const auto& c : cases) {
    std::string out = "kept";
    auto r = conn_->QueryJson(ctx_, c.sql, {}, RowShape::kAll, out);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().kind(), ErrorKind::kMarshal) << c.sql;
    EXPECT_EQ(r.error().message(), c.message) << c.sql;
    EXPECT_EQ(out, "kept") << c.sql;
  }
  // The value form keeps NaN and infinities; its writer refuses them in
  // every shape, leaving `out` as it was.
  auto nan = conn_->Query(ctx_, "SELECT g AS a, 'NaN'::float8 AS v FROM generate_series(1, 2) g", {});
  ASSERT_TRUE(nan) << nan.error().message();
  for (RowShape shape : {RowShape::kAll, RowShape::kFirst, RowShape::kMembers}) {
    RowPieces out;
    out.text = "kept";
    // Column a is fine and is asked for as a value, so the checks below also show that values
    // gathered before the fault are dropped.
    Status st = WriteRowText(*nan, {shape, {"b"}, {"a"}, {}}, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::kMarshal);
    // Unlike the message of QueryJson above, this one does not name the column.
    EXPECT_EQ(st.error().message(), "marshal error: NaN cannot be written as JSON");
    EXPECT_EQ(out.text, "kept");
    EXPECT_EQ(out.rows, 0);
    EXPECT_TRUE(out.cuts.empty());
    EXPECT_TRUE(out.values.empty());
  }
}

TEST_F(PostgresValues, TimestampWithTimeZoneUsesTheSessionOffset) {
  struct Case { const char* zone; const char* want; };
  // The same instant in four zones. Kolkata adds 5:30 to 03:04:05 and gives 08:34:05; St_Johns
  // takes off 3:30 and lands on the evening of the day before. Half-hour offsets show that the
  // minutes are kept.
  const Case cases[] = {
      {"UTC", "2024-01-02T03:04:05Z"},
      {"Asia/Kolkata", "2024-01-02T08:34:05+05:30"},
      {"America/St_Johns", "2024-01-01T23:34:05-03:30"},
      {"Europe/Berlin", "2024-01-02T04:04:05+01:00"},
  };
  for (const auto& c : cases) {
    auto tx = conn_->BeginTx(ctx_, {});
    ASSERT_TRUE(tx);
    // SET LOCAL ends with the transaction, so the zone does not stay on the pooled connection. The
    // query has to run in the same transaction to see it.
    ASSERT_TRUE((*tx)->Execute(ctx_, std::string("SET LOCAL TimeZone = '") + c.zone + "'", {}));
    auto r = (*tx)->Query(ctx_, "SELECT '2024-01-02 03:04:05+00'::timestamptz AS v", {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->rows[0].as_object().at("v"), c.want) << c.zone;
    ASSERT_TRUE((*tx)->Rollback());
  }
}

TEST_F(PostgresValues, EnumValuesComeBackAsText) {
  std::string type = UniqueName("conn_mood");
  exec("CREATE TYPE " + type + " AS ENUM ('happy', 'sad')");
  // An enum's array is not taken apart like the arrays in the wire table: it stays the server's
  // array text, {happy}, as one string.
  EXPECT_EQ(row("SELECT 'sad'::" + type + " AS v, ARRAY['happy']::" + type + "[] AS a"),
            R"({"a":"{happy}","v":"sad"})");
  // TearDown drops tables and knows nothing of types. The expectation above does not stop the
  // test, so this line is reached even when it fails.
  exec("DROP TYPE " + type);
}

TEST_F(PostgresValues, FloatSpecialsStayDoubles) {
  QueryResult r = query(
      "SELECT 'NaN'::float8 AS n, 'Infinity'::float4 AS i, '-Infinity'::float8 AS m");
  ASSERT_EQ(r.count, 1);
  const bj::object& o = r.rows[0].as_object();
  EXPECT_TRUE(std::isnan(o.at("n").as_double()));
  // A float4 is widened to double as well, so as_double() works for both widths.
  EXPECT_EQ(o.at("i").as_double(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(o.at("m").as_double(), -std::numeric_limits<double>::infinity());
  // The writer refuses them: the response becomes a marshal error.
  auto s = json::Serialize(r.rows[0]);
  // Reading these values succeeds; the refusal comes when they are written as JSON.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::kMarshal);
}

TEST_F(PostgresValues, TimesWithoutAnRfc3339FormFailTheQueryAsMarshalErrors) {
  struct Case { const char* expr; const char* want; };
  // 44 BC is year -43, below the allowed range, whereas 1 BC counts as year 0 and is accepted in
  // the wire table. The message quotes the server's own spelling of the value.
  const Case cases[] = {
      {"'infinity'::timestamp",
       "marshal error: column \"v\": value \"infinity\" has no RFC 3339 form (year outside 0000-9999)"},
      {"'-infinity'::date",
       "marshal error: column \"v\": value \"-infinity\" has no RFC 3339 form (year outside 0000-9999)"},
      {"'0044-03-15 BC'::date",
       "marshal error: column \"v\": value \"0044-03-15 BC\" has no RFC 3339 form (year outside 0000-9999)"},
      {"'12000-01-01 00:00:00+00'::timestamptz",
       "marshal error: column \"v\": value \"12000-01-01 00:00:00+00\" has no RFC 3339 form (year outside "
       "0000-9999)"},
  };
  for (const auto& c : cases) {
    auto tx = conn_->BeginTx(ctx_, {});
    ASSERT_TRUE(tx);
    // The server writes a timestamptz with the session's offset. Fixing the zone makes the quoted
    // value end in +00 on any server setup.
    ASSERT_TRUE((*tx)->Execute(ctx_, "SET LOCAL TimeZone = 'UTC'", {}));
    auto r = (*tx)->Query(ctx_, std::string("SELECT 1 AS a, ") + c.expr + " AS v", {});
    ASSERT_FALSE(r) << c.expr;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(r.error().kind(), ErrorKind::kMarshal);
  }
}

TEST_F(PostgresValues, NoRowsAndDuplicateColumnNames) {
  QueryResult none = query("SELECT 1 AS a WHERE false");
  EXPECT_EQ(none.count, 0);
  EXPECT_TRUE(none.rows.empty());
  // The column names come from the result's description, so they are there even without a row.
  EXPECT_EQ(none.columns, (std::vector<std::string>{"a"}));

  QueryResult dup = query("SELECT 1 AS id, 'x' AS name, 2 AS id");
  // The column list keeps both ids in their places, while the row object has room for one; the
  // last one wins.
  EXPECT_EQ(dup.columns, (std::vector<std::string>{"id", "name", "id"}));
  ASSERT_EQ(dup.count, 1);
  EXPECT_EQ(json::Serialize(dup.rows[0]).value(), R"({"id":2,"name":"x"})");
  // A later NULL replaces an earlier value too.
  EXPECT_EQ(row("SELECT 1 AS id, NULL::int AS id"), R"({"id":null})");
}

TEST_F(PostgresValues, ManyRowsKeepTheirOrder) {
  QueryResult r = query("SELECT g AS n, 'r' || g AS s FROM generate_series(1, 1000) g ORDER BY g");
  ASSERT_EQ(r.count, 1000);
  ASSERT_EQ(r.rows.size(), 1000u);
  EXPECT_EQ(r.rows[0].as_object().at("n"), 1);
  EXPECT_EQ(r.rows[999].as_object().at("s"), "r1000");
}

TEST_F(PostgresValues, QueryRowKeepsTheFirstRowOrReportsNone) {
  auto one = conn_->QueryRow(ctx_, "SELECT g AS n FROM generate_series(5, 7) g ORDER BY g", {});
  ASSERT_TRUE(one);
  // The statement yields three rows, but the count tells how many were kept.
  EXPECT_EQ(one->count, 1);
  EXPECT_EQ(one->rows[0].as_object().at("n"), 5);

  auto none = conn_->QueryRow(ctx_, "SELECT 1 AS n WHERE false", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no rows in result set");
  // QueryRow treats an empty result as an error with a kind of its own, where Query returns a
  // count of 0.
  EXPECT_EQ(none.error().kind(), ErrorKind::kNoRows);

  auto bad = conn_->QueryRow(ctx_, "SELECT nope", {});
  ASSERT_FALSE(bad);
  // A statement the server refuses must not be mistaken for one without rows.
  EXPECT_EQ(bad.error().message(), "ERROR: column \"nope\" does not exist (SQLSTATE 42703)");
}

TEST_F(PostgresValues, ArgumentsRoundTrip) {
  std::string t = table(
      "s text, i bigint, u numeric, f double precision, b boolean, n numeric, d timestamptz, "
      "j jsonb, z text, e text");
  // The values are chosen for their edges. UINT64_MAX does not fit a bigint and therefore goes
  // into a numeric column; the quote and the SQL inside the first text must arrive as data; null
  // and the empty string must stay different.
  auto ins = conn_->Execute(ctx_,
                            "INSERT INTO " + t +
                                " (s, i, u, f, b, n, d, j, z, e) VALUES "
                                "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
                            Args{bj::value("héllo '; DROP TABLE x; --"), bj::value(INT64_MIN),
                                 bj::value(UINT64_MAX), bj::value(0.1), bj::value(true),
                                 bj::value("12.345"), bj::value("2024-01-02T03:04:05.5+02:00"),
                                 bj::value(R"({"k":[1,2]})"), bj::value(nullptr), bj::value("")});
  ASSERT_TRUE(ins) << ins.error().message();
  EXPECT_EQ(ins->rowsAffected, 1);
  // AT TIME ZONE 'UTC' makes the result independent of the session's zone: 03:04:05.5+02:00 is
  // 01:04:05.5 in UTC. Numerics come back as strings, so u keeps all its 20 digits.
  EXPECT_EQ(row("SELECT s, i, u, f, b, n, d AT TIME ZONE 'UTC' AS d, j, z, e FROM " + t),
            R"({"b":true,"d":"2024-01-02T01:04:05.5Z","e":"","f":0.1,"i":-9223372036854775808,)"
            R"("j":{"k":[1,2]},"n":"12.345","s":"héllo '; DROP TABLE x; --",)"
            R"("u":"18446744073709551615","z":null})");
  // Parameters are typed by the statement.
  EXPECT_EQ(row("SELECT $1::int + 1 AS a, $2::float8 * 2 AS b, $3::bool AS c, $4 AS d",
                Args{bj::value(41), bj::value(1.25), bj::value(false), bj::value("x")}),
            R"({"a":42,"b":2.5,"c":false,"d":"x"})");
}

TEST_F(PostgresValues, RefusedArgumentsSendNothing) {
  std::string t = table("a text");
  // One argument: an array whose single element is itself an array.
  auto r = conn_->Execute(ctx_, "INSERT INTO " + t + " VALUES ($1)", Args{bj::array{bj::array{1}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "argument $1: a JSON array holding an array cannot be sent as a statement parameter");
  // The table staying empty shows that the refused INSERT had no effect.
  EXPECT_EQ(count(t), 0);
}

// Array arguments reach the server element for element: every awkward
// text comes back unchanged and in order, NULL only where null was sent.
TEST_F(PostgresValues, ArrayArgumentsRoundTrip) {
  // The texts hold what has a meaning in a PostgreSQL array literal: quotes, backslashes, commas,
  // braces, outer blanks, the empty text and the word NULL. The real null sits among them to show
  // that it is not confused with "NULL" or "null".
  const bj::array texts{"plain", "", "NULL", "null", R"(a"b)", R"(c\d)", R"(\")", "a,b",
                        "{c}", " d ", "\t\n", "héllo 日本 \xF0\x9F\x98\x80", nullptr, "'; --"};
  // WITH ORDINALITY numbers the elements, so ORDER BY n puts element i of the argument into row i.
  // The isnull column tells a true NULL from a text that spells it.
  QueryResult r = query(
      "SELECT x, x IS NULL AS isnull FROM unnest($1::text[]) WITH ORDINALITY AS u(x, n) ORDER BY n",
      Args{bj::value(texts)});
  // Fatal, because the loop indexes the rows by the position in `texts`.
  ASSERT_EQ(r.rows.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    const bj::object& got = r.rows[i].as_object();
    EXPECT_EQ(got.at("x"), texts[i]);
    EXPECT_EQ(got.at("isnull").as_bool(), texts[i].is_null());
  }
  // Other element kinds, typed by the statement; the empty array is empty.
  EXPECT_EQ(row("SELECT $1::int8[] AS a, $2::float8[] AS b, $3::bool[] AS c, "
                "cardinality($4::int4[]) AS d, $5::int4[] = '{}' AS e",
                Args{bj::array{INT64_MIN, 0, nullptr}, bj::array{0.5, -1e300},
                     bj::array{true, false, nullptr}, bj::array{}, bj::array{}}),
            R"({"a":[-9223372036854775808,0,null],"b":[0.5,-1e+300],"c":[true,false,null],)"
            R"("d":0,"e":true})");
}

TEST_F(PostgresValues, StatementWithANulByteIsRefused) {
  std::string t = table("a int");
  exec("INSERT INTO " + t + " VALUES (1), (2)");
  // The length 13 is given so that the string keeps its leading NUL; without it the constructor
  // would stop there and add nothing. Were the statement cut at the NUL, the server would see a
  // DELETE without its WHERE and empty the table.
  auto r = conn_->Execute(ctx_, std::string("DELETE FROM ") + t + std::string("\0 WHERE a = 1", 13),
                          {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "statement text holds a NUL byte and cannot be sent");
  // Both rows are still there, so not even the part before the NUL was run.
  EXPECT_EQ(count(t), 2);
}

TEST_F(PostgresValues, ServerErrorsPassThroughWithSqlstate) {
  std::string t = table("id int PRIMARY KEY");
  exec("INSERT INTO " + t + " VALUES (1)");
  struct Case { std::string sql; Args args; std::string want; const char* state; };
  // `SELECT $1::int` appears twice: with a bad argument the value is refused (22P02), and with no
  // argument at all the server reports the missing parameter (42P02).
  const Case cases[] = {
      {"SELECT * FROM conn_missing_table", {},
       "ERROR: relation \"conn_missing_table\" does not exist (SQLSTATE 42P01)", "42P01"},
      {"SELEC 1", {}, "ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)", "42601"},
      {"INSERT INTO " + t + " VALUES (1)", {},
       "ERROR: duplicate key value violates unique constraint \"" + t + "_pkey\" (SQLSTATE 23505)",
       "23505"},
      {"SELECT $1::int", {bj::value("abc")},
       "ERROR: invalid input syntax for type integer: \"abc\" (SQLSTATE 22P02)", "22P02"},
      {"SELECT $1::int", {}, "ERROR: there is no parameter $1 (SQLSTATE 42P02)", "42P02"},
      {"SELECT 1/0", {}, "ERROR: division by zero (SQLSTATE 22012)", "22012"},
      {"DO $$BEGIN RAISE EXCEPTION 'custom %', 7 USING ERRCODE = 'P0001'; END$$", {},
       "ERROR: custom 7 (SQLSTATE P0001)", "P0001"},
  };
  for (const auto& c : cases) {
    auto r = conn_->Query(ctx_, c.sql, c.args);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(r.error().kind(), ErrorKind::kDatabase);
    EXPECT_EQ(r.error().sqlstate(), c.state);
  }
  // Errors do not cost the connection.
  PoolStats s = conn_->GetPoolStats();
  // After all the failed statements there is one connection, back in the pool.
  EXPECT_EQ(s.openConnections, 1);
  EXPECT_EQ(s.idle, 1);
}

TEST_F(PostgresValues, ServerErrorsKeepTheNamesOfWhatTheyViolated) {
  std::string t = table("id int PRIMARY KEY, label text NOT NULL, n int CONSTRAINT n_positive CHECK (n > 0)");
  exec("INSERT INTO " + t + " VALUES (1, 'a', 1)");
  struct Case {
    std::string sql;
    std::string state, column, constraint;
  };
  // The server names what fits the violation: a constraint for the duplicate key and the CHECK, a
  // column for the NOT NULL. The field that does not apply stays empty.
  const Case cases[] = {
      {"INSERT INTO " + t + " VALUES (1, 'secret', 1)", "23505", "", t + "_pkey"},
      {"INSERT INTO " + t + " VALUES (2, NULL, 1)", "23502", "label", ""},
      {"INSERT INTO " + t + " VALUES (3, 'c', -1)", "23514", "", "n_positive"},
  };
  for (const auto& c : cases) {
    auto r = conn_->Query(ctx_, c.sql, {});
    ASSERT_FALSE(r) << c.sql;
    const Error& e = r.error();
    EXPECT_EQ(e.kind(), ErrorKind::kDatabase);
    EXPECT_EQ(e.sqlstate(), c.state);
    // Fatal, because the checks after it go through this pointer.
    ASSERT_NE(e.details(), nullptr) << c.sql;
    EXPECT_EQ(e.details()->table, t);
    EXPECT_EQ(e.details()->column, c.column);
    EXPECT_EQ(e.details()->constraint, c.constraint);
    // The row's values (the server's DETAIL) are not kept.
    EXPECT_EQ(e.message().find("secret"), std::string::npos);
  }
  // The server ending the session is a lost connection, SQLSTATE kept.
  auto r = conn_->Query(ctx_, "SELECT pg_terminate_backend(pg_backend_pid())", {});
  ASSERT_FALSE(r);
  // The server announces the end of the session with an error too, but its kind differs from the
  // kDatabase of the statements above, because the connection cannot be used again.
  EXPECT_EQ(r.error().kind(), ErrorKind::kConnectionLost) << r.error().message();
}

TEST_F(PostgresValues, BatchesWithoutArguments) {
  std::string t = UniqueName("conn_batch");
  // The batch creates the table itself, so table() cannot be used. The name is recorded first so
  // that cleanup covers a batch that fails.
  tables_.push_back(t);
  auto made = conn_->Execute(ctx_,
                             "CREATE TABLE " + t + " (a int); INSERT INTO " + t +
                                 " VALUES (1), (2); UPDATE " + t + " SET a = a + 1",
                             {});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->rowsAffected, 2);  // the last statement's count

  QueryResult r = query("INSERT INTO " + t + " VALUES (5); SELECT a FROM " + t +
                        " ORDER BY a; SELECT 'later' AS x WHERE false; UPDATE " + t +
                        " SET a = a WHERE false");
  // The last statement that returns rows, even with none.
  EXPECT_EQ(r.columns, (std::vector<std::string>{"x"}));
  EXPECT_EQ(r.count, 0);
  // Two rows from the first batch and the 5: the INSERT took effect although another statement's
  // result was returned.
  EXPECT_EQ(count(t), 3);

  // A failing statement rolls the whole batch back.
  auto bad = conn_->Execute(ctx_,
                            "INSERT INTO " + t + " VALUES (9); SELECT * FROM conn_nope; INSERT INTO " +
                                t + " VALUES (10)",
                            {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "ERROR: relation \"conn_nope\" does not exist (SQLSTATE 42P01)");
  // Still three: the 9 inserted before the failing SELECT is gone, and the INSERT of 10 after it
  // did not take effect.
  EXPECT_EQ(count(t), 3);

  // Empty text is no error; it counts as a statement that affects no rows.
  auto empty = conn_->Execute(ctx_, "", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->rowsAffected, 0);
}

TEST_F(PostgresValues, CopyCannotHangAConnection) {
  std::string t = table("a int");
  // This COPY makes the server wait for data from the client. The error shows that the copy is
  // ended from the client's side and that the server then closes the statement normally.
  auto in = conn_->Execute(ctx_, "COPY " + t + " FROM STDIN", {});
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().message(),
            "ERROR: COPY from stdin failed: COPY FROM STDIN is not supported (SQLSTATE 57014)");
  EXPECT_EQ(conn_->GetPoolStats().idle, 1);  // still usable

  auto out = conn_->Query(ctx_, "COPY " + t + " TO STDOUT", {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "COPY TO STDOUT is not supported");
  EXPECT_EQ(conn_->GetPoolStats().openConnections, 0);  // given up
  // The pool is empty at this point, so this read also shows that a new connection is opened when
  // needed.
  EXPECT_EQ(count(t), 0);
}

TEST_F(PostgresValues, ConnectionLeftInATransactionIsNotPooled) {
  std::string t = table("a int");
  // The batch itself succeeds, yet leaves its transaction open because it has no COMMIT.
  ASSERT_TRUE(conn_->Execute(ctx_, "BEGIN; INSERT INTO " + t + " VALUES (1)", {}));
  PoolStats s = conn_->GetPoolStats();
  // Were the connection pooled, a later statement could run inside the leftover transaction, and
  // its work would hang on a COMMIT that nobody sends.
  EXPECT_EQ(s.openConnections, 0);
  EXPECT_EQ(s.idle, 0);
  // Closing the connection rolled the open transaction back.
  EXPECT_EQ(count(t), 0);
  // now() is the start of the transaction and statement_timestamp() the start of the statement.
  // They are equal when the statement opens its own transaction and would differ inside one left
  // open earlier.
  EXPECT_EQ(row("SELECT now() = statement_timestamp() AS fresh"), R"({"fresh":true})");
}

TEST_F(PostgresValues, NoticesAreNotPrinted) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // Draws three messages from the server: the NOTICE, the WARNING, and the notice that DROP TABLE
  // IF EXISTS gives for a table that does not exist.
  auto r = conn_->Execute(
      ctx_, "DO $$BEGIN RAISE NOTICE 'hello'; RAISE WARNING 'careful'; END$$; "
            "DROP TABLE IF EXISTS conn_never_there",
      {});
  // Both captures end before the first assertion, so a failure is printed normally and an early
  // return does not leave the streams redirected.
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

TEST_F(PostgresValues, DialectAndPing) {
  EXPECT_EQ(conn_->GetDialect(), "postgresql");
  EXPECT_TRUE(conn_->Ping(ctx_));
}

}  // namespace
}  // namespace kestrum::connector
