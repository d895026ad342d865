// Json fields: the JSON text each write binds, the conditions each filter
// compiles to, and the arguments refused before anything is built.
#include "fixture.h"

namespace kestrum::builder {
namespace {

using namespace testing;

// model Doc { id Int @id; meta Json? }
schema::Schema DocSchema() {
  schema::Schema s;
  s.models.push_back(M("Doc", {F("id", "Int").Id(), F("meta", "Json").Optional()}));
  return s;
}

// Holds the one-model schema and the postgresql builder that both suites of this file use.
// googletest builds a fresh fixture for each test, so nothing carries over from one test to the
// next.
class JsonValues : public ::testing::Test {
 protected:
  // Must stay above b_: members are initialised in declaration order, and the builder is
  // constructed from this schema.
  schema::Schema s_ = DocSchema();
  Builder b_{"postgresql", s_};
};

// Both columns come back because the cases pass no `select`. The leading space lets it be appended
// straight after VALUES (...) or WHERE.
constexpr const char* kReturning = R"( RETURNING "id", "meta")";

// Each row goes through create and update with the same `meta`, so both have to read the write
// forms alike. An object counts as a write form when it holds `set` alone or `set` with `json`;
// one more key, as in {"set": 1, "other": 2}, makes it a plain value.
TEST_F(JsonValues, WritesBindTheValuesJsonText) {
  // The statement text is the same for every row: even a null is bound as a parameter and not
  // written into the SQL. That is why the table below lists only parameters.
  const std::string insert = std::string(R"(INSERT INTO "doc" ("id", "meta") VALUES ($1, $2))") + kReturning;
  const std::string update = std::string(R"(UPDATE "doc" SET "meta" = $1 WHERE "id" = $2)") + kReturning;
  struct W {
    const char* meta;    // the data value of meta
    const char* params;  // what create binds for it, after the id
  };
  // The second string is itself JSON, so a bound text appears escaped once more:
  // "[1,\"two\",false]" stands for the text [1,"two",false]. Without `json`, a null inside `set`
  // binds SQL NULL; with "json": true it binds the four-letter text null. For 7 the flag changes
  // nothing. Object keys come out sorted, so {"set": 1, "other": 2} is expected with "other"
  // first.
  for (const W& w : std::initializer_list<W>{
           {R"({"k": [1, {"a": null}]})", R"([1, "{\"k\":[1,{\"a\":null}]}"])"},
           {R"([1, "two", false])", R"([1, "[1,\"two\",false]"])"},
           // A string is a JSON string, not JSON text to read.
           {R"("{\"k\":1}")", R"([1, "\"{\\\"k\\\":1}\""])"},
           {"2.5", R"([1, "2.5"])"},
           {"true", R"([1, "true"])"},
           // null is SQL NULL; the JSON null has its own form.
           {"null", "[1, null]"},
           {R"({"set": null})", "[1, null]"},
           {R"({"set": null, "json": true})", R"([1, "null"])"},
           {R"({"set": [1]})", R"([1, "[1]"])"},
           {R"({"set": 7, "json": true})", R"([1, "7"])"},
           // `set` unwraps once: the write forms themselves are stored through it.
           {R"({"set": {"set": 1}})", R"([1, "{\"set\":1}"])"},
           {R"({"set": {"set": null, "json": true}})", R"([1, "{\"json\":true,\"set\":null}"])"},
           // Other objects are values, whatever keys they have.
           {R"({"set": 1, "other": 2})", R"([1, "{\"other\":2,\"set\":1}"])"},
           {R"({"increment": 1})", R"([1, "{\"increment\":1}"])"},
       }) {
    SCOPED_TRACE(w.meta);
    // The value is spliced in as text, so each `meta` must be valid JSON on its own and is parsed
    // together with the arguments around it.
    const std::string data = std::string(R"({"id": 1, "meta": )") + w.meta + "}";
    ExpectBuilt(b_.BuildCreate("Doc", Obj(R"({"data": )" + data + "}")), insert.c_str(), w.params,
                nullptr, "create");
    // Update binds the same value first, then the filter's.
    bj::array want = Arr(w.params);
    // INSERT numbers the id $1 and meta $2, while UPDATE has meta in SET as $1 and the id in WHERE
    // as $2. So [1, "2.5"] becomes ["2.5", 1]. This relies on each row listing exactly two
    // parameters.
    std::swap(want[0], want[1]);
    // Kept in a named string so that the pointer from c_str() stays valid during the call below.
    const std::string params = bj::serialize(want);
    ExpectBuilt(b_.BuildUpdate("Doc", Obj(std::string(R"({"where": {"id": 1}, "data": {"meta": )") +
                                          w.meta + "}}")),
                update.c_str(), params.c_str(), nullptr, "update");
  }
}

// Covers the two writes whose parameters are laid out differently: one array for each column in
// createMany, and two sets of values in a single upsert statement.
TEST_F(JsonValues, CreateManyAndUpsert) {
  // Row 3 has no `meta` and still takes a slot, filled with null, because unnest pairs the arrays
  // by position and both need four elements. Row 4 asks for the JSON null and gets the text "null"
  // in its slot, so the two stay distinct inside one array.
  RunCases(b_, &Builder::BuildCreateMany, "createMany",
           {{"each row's value as JSON text in one jsonb array", "Doc",
             R"({"data": [{"id": 1, "meta": {"a": 1}}, {"id": 2, "meta": "s"}, {"id": 3},
                          {"id": 4, "meta": {"set": null, "json": true}}]})",
             R"(INSERT INTO "doc" ("id", "meta") SELECT * FROM unnest($1::INTEGER[], $2::JSONB[]))",
             R"([[1, 2, 3, 4], ["{\"a\":1}", "\"s\"", null, "null"]])"}});
  // The create values take $1 and $2, and the update value follows as $3. The id in `where` adds
  // no parameter: it shows up only as the conflict target. `set` is unwrapped in the update part
  // just as in a plain update.
  RunCases(b_, &Builder::BuildUpsert, "upsert",
           {{"create and update values", "Doc",
             R"({"where": {"id": 1}, "create": {"id": 1, "meta": [1]}, "update": {"meta": {"set": {"b": 2}}}})",
             R"(INSERT INTO "doc" ("id", "meta") VALUES ($1, $2) ON CONFLICT ("id") DO UPDATE SET "meta" = $3 RETURNING "id", "meta")",
             R"([1, "[1]", "{\"b\":2}"])"}});
}

// An argument refused before anything is built: the message, the kind and
// the path into the arguments.
void ExpectRefused(const Result<BuiltQuery>& r, const std::string& message, const char* path) {
  // The SQL is streamed only when the assertion fails, which is when the result does hold a query,
  // so r-> is never used on an error.
  ASSERT_FALSE(r.has_value()) << r->sql;
  EXPECT_EQ(r.error().message(), message);
  EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidArgument);
  // These checks are ASSERTs because the lines below dereference what they test. A failing ASSERT
  // returns from this helper only, so the calling test goes on with its next case; it also
  // requires the helper to return void.
  ASSERT_NE(r.error().details(), nullptr);
  ASSERT_TRUE(r.error().details()->path.has_value());
  bj::array got;
  // A path element is either an object key or a list index. Rebuilding the path as a JSON array
  // keeps that difference: in ["data", 1, "meta", "json"] the 1 has to be a number, and a key "1"
  // would not match.
  for (const PathElem& e : *r.error().details()->path) {
    if (const std::string* k = std::get_if<std::string>(&e)) got.emplace_back(*k);
    else got.emplace_back(std::get<int64_t>(e));
  }
  EXPECT_EQ(bj::value(got), bj::value(Arr(path)));
  // Model and field are fixed here, so the helper suits only errors about `meta` of Doc.
  EXPECT_EQ(r.error().details()->model, "Doc");
  EXPECT_EQ(r.error().details()->field, "meta");
}

// The message is the same whichever write is called; what differs is the path, which must lead to
// the offending key from the top of that call's own arguments. The values tried for "json" are
// false, 1, null and "yes", so neither a truthy value nor an explicit null passes for true or for
// an absent key.
TEST_F(JsonValues, BadWriteFormsAreRefusedWithTheirPath) {
  const std::string msg = R"(field 'meta' of model 'Doc': "json" in {"set": value, "json": true} takes only true)";
  ExpectRefused(b_.BuildCreate("Doc", Obj(R"({"data": {"id": 1, "meta": {"set": 1, "json": false}}})")), msg,
                R"(["data", "meta", "json"])");
  // The 1 in the path is the zero-based row. Row 0 has no `meta` and raises nothing, so the error
  // has to name the second row.
  ExpectRefused(b_.BuildCreateMany("Doc", Obj(R"({"data": [{"id": 1}, {"id": 2, "meta": {"set": 1, "json": 1}}]})")),
                msg, R"(["data", 1, "meta", "json"])");
  ExpectRefused(b_.BuildUpdateMany("Doc", Obj(R"({"data": {"meta": {"set": 1, "json": null}}})")), msg,
                R"(["data", "meta", "json"])");
  // A number read as infinity has no JSON text.
  ExpectRefused(b_.BuildCreate("Doc", Obj(R"({"data": {"id": 1, "meta": [1e400]}})")),
                "field 'meta' of model 'Doc': the value has no JSON text (a number out of range)",
                R"(["data", "meta"])");
  // An upsert has no "data" key, so the path starts at "update", the part that holds the bad form.
  ExpectRefused(b_.BuildUpsert("Doc", Obj(R"({"where": {"id": 1}, "create": {"id": 1}, "update": {"meta": {"set": 1, "json": "yes"}}})")),
                msg, R"(["update", "meta", "json"])");
}

// Inherits the schema and builder, and adds a way to state only the condition a filter compiles
// to.
class JsonFilters : public JsonValues {
 protected:
  // Each case is the `where` JSON, the expected condition and the parameters as a JSON array. The
  // filter is run through count, which binds nothing ahead of it here, so the placeholders in a
  // case start at $1.
  void Check(std::initializer_list<std::tuple<const char*, const char*, const char*>> cases) {
    for (const auto& [whereJson, cond, params] : cases) {
      SCOPED_TRACE(whereJson);
      // The condition follows WHERE directly, so the outer parentheses written in a case are part
      // of the generated SQL and not added by this helper.
      const std::string sql = std::string(R"(SELECT COUNT(*) as count FROM "doc" WHERE )") + cond;
      ExpectBuilt(b_.BuildCount("Doc", Obj(std::string(R"({"where": )") + whereJson + "}")),
                  sql.c_str(), params, nullptr, "count");
    }
  }
};

// Containment alone would also accept a larger object, such as {"a": [1], "b": 2} for {"a": [1]},
// so "=" has to follow and the value is bound twice. The jsonb_typeof checks matter because
// PostgreSQL orders jsonb across types, where a boolean sorts above every number, and because ?
// also finds a string element of an array. A scalar for arrayContains is wrapped, 3 becoming [3],
// while a list is bound as it is.
TEST_F(JsonFilters, WholeValue) {
  Check({
      {R"({"meta": null})", R"("meta" IS NULL)", "[]"},
      {R"({"meta": {"equals": null}})", R"("meta" IS NULL)", "[]"},
      {R"({"meta": {"not": null}})", R"("meta" IS NOT NULL)", "[]"},
      // Containment first, so that a GIN index on the column can serve it.
      {R"({"meta": {"equals": {"a": [1]}}})", R"(("meta" @> $1::jsonb AND "meta" = $2::jsonb))",
       R"(["{\"a\":[1]}", "{\"a\":[1]}"])"},
      {R"({"meta": "x"})", R"(("meta" @> $1::jsonb AND "meta" = $2::jsonb))", R"(["\"x\"", "\"x\""])"},
      {R"({"meta": [1, 2]})", R"(("meta" @> $1::jsonb AND "meta" = $2::jsonb))", R"(["[1,2]", "[1,2]"])"},
      {R"({"meta": {"not": {"a": 1}}})", R"("meta" <> $1::jsonb)", R"(["{\"a\":1}"])"},
      {R"({"meta": {"arrayContains": 3}})", R"(("meta" @> $1::jsonb AND jsonb_typeof("meta") = 'array'))",
       R"(["[3]"])"},
      {R"({"meta": {"arrayContains": [3, "x"]}})",
       R"(("meta" @> $1::jsonb AND jsonb_typeof("meta") = 'array'))", R"(["[3,\"x\"]"])"},
      {R"({"meta": {"hasKey": "a"}})", R"((jsonb_typeof("meta") = 'object' AND "meta" ? $1))", R"(["a"])"},
      {R"({"meta": {"gt": 1}})", R"((jsonb_typeof("meta") = 'number' AND "meta" > $1::jsonb))", R"(["1"])"},
  });
}

// Placeholders are never reused: "gte": 2 with "lt": 5.5 needs six, since each comparison binds
// the path for its type check, the path again and then the value. Index 0 is bound as the text
// "0". An empty path selects the whole value, which lets a filter match a stored JSON null and not
// SQL NULL. For text matches, #>> '{}' yields the string without its JSON quotes, and % or _ in
// the input is escaped, so "a%_" matches only those very characters.
TEST_F(JsonFilters, AtAPath) {
  // The path is one text array parameter for each use, never statement text.
  Check({
      {R"({"meta": {"path": ["a", 0], "equals": 1}})", R"(("meta" #> $1::text[]) = $2::jsonb)",
       R"([["a", "0"], "1"])"},
      // null at a path is the JSON null there.
      {R"({"meta": {"path": ["a"], "equals": null}})", R"(("meta" #> $1::text[]) = $2::jsonb)",
       R"([["a"], "null"])"},
      {R"({"meta": {"path": ["a"], "not": "x"}})", R"(("meta" #> $1::text[]) <> $2::jsonb)",
       R"([["a"], "\"x\""])"},
      {R"({"meta": {"path": [], "equals": null}})", R"(("meta" #> $1::text[]) = $2::jsonb)", R"([[], "null"])"},
      {R"({"meta": {"path": ["n"], "gte": 2, "lt": 5.5}})",
       R"((jsonb_typeof(("meta" #> $1::text[])) = 'number' AND ("meta" #> $2::text[]) >= $3::jsonb) AND )"
       R"((jsonb_typeof(("meta" #> $4::text[])) = 'number' AND ("meta" #> $5::text[]) < $6::jsonb))",
       R"([["n"], ["n"], "2", ["n"], ["n"], "5.5"])"},
      {R"({"meta": {"path": ["s"], "lte": "m"}})",
       R"((jsonb_typeof(("meta" #> $1::text[])) = 'string' AND ("meta" #> $2::text[]) <= $3::jsonb))",
       R"([["s"], ["s"], "\"m\""])"},
      {R"({"meta": {"path": ["b"], "gt": false}})",
       R"((jsonb_typeof(("meta" #> $1::text[])) = 'boolean' AND ("meta" #> $2::text[]) > $3::jsonb))",
       R"([["b"], ["b"], "false"])"},
      {R"({"meta": {"path": ["s"], "contains": "a%_"}})",
       R"((jsonb_typeof(("meta" #> $1::text[])) = 'string' AND ("meta" #> $2::text[]) #>> '{}' LIKE $3))",
       R"([["s"], ["s"], "%a\\%\\_%"])"},
      {R"({"meta": {"path": ["s"], "startsWith": "A", "mode": "insensitive"}})",
       R"((jsonb_typeof(("meta" #> $1::text[])) = 'string' AND ("meta" #> $2::text[]) #>> '{}' ILIKE $3))",
       R"([["s"], ["s"], "A%"])"},
      {R"({"meta": {"mode": "insensitive", "path": ["s"], "endsWith": "z"}})",
       R"((jsonb_typeof(("meta" #> $1::text[])) = 'string' AND ("meta" #> $2::text[]) #>> '{}' ILIKE $3))",
       R"([["s"], ["s"], "%z"])"},
      // A string equals but for case, as for String fields; `not` keeps
      // every other value there, and still no SQL NULL or missing path.
      {R"({"meta": {"path": ["s"], "equals": "a_b", "mode": "insensitive"}})",
       R"((jsonb_typeof(("meta" #> $1::text[])) = 'string' AND ("meta" #> $2::text[]) #>> '{}' ILIKE $3))",
       R"([["s"], ["s"], "a\\_b"])"},
      {R"({"meta": {"path": ["s"], "not": "a", "mode": "insensitive"}})",
       R"((("meta" #> $1::text[]) IS NOT NULL AND NOT (jsonb_typeof(("meta" #> $2::text[])) = 'string' AND ("meta" #> $3::text[]) #>> '{}' ILIKE $4)))",
       R"([["s"], ["s"], ["s"], "a"])"},
      {R"({"meta": {"path": ["tags"], "arrayContains": "x"}})",
       R"((("meta" #> $1::text[]) @> $2::jsonb AND jsonb_typeof(("meta" #> $3::text[])) = 'array'))",
       R"([["tags"], "[\"x\"]", ["tags"]])"},
      {R"({"meta": {"path": ["o"], "hasKey": "k"}})",
       R"((jsonb_typeof(("meta" #> $1::text[])) = 'object' AND ("meta" #> $2::text[]) ? $3))",
       R"([["o"], ["o"], "k"])"},
      // Path keys are data: quotes, braces and commas stay in the parameter.
      {R"({"meta": {"path": ["a\"}, '{b", -1], "equals": 1}})", R"(("meta" #> $1::text[]) = $2::jsonb)",
       R"([["a\"}, '{b", "-1"], "1"])"},
      // Beside other conditions and inside NOT.
      {R"({"id": 1, "NOT": {"meta": {"path": ["a"], "equals": 1}}})",
       R"("id" = $1 AND NOT (("meta" #> $2::text[]) = $3::jsonb))", R"([1, ["a"], "1"])"},
  });
}

// The path ends at the most exact place known: the operator key for a bad operand, the step's
// index for a bad step (1 in ["a", 1.5]), and the field itself for a bare value such as -1e400.
// `mode` does not count as an operator, so a path with only `mode` is refused like a path alone.
TEST_F(JsonFilters, BadInputIsRefusedWithItsPath) {
  struct Bad {
    const char* where;
    const char* message;  // after "filter on Json field 'meta' of model 'Doc': "
    const char* path;
  };
  for (const Bad& c : std::initializer_list<Bad>{
           {R"({"meta": {"in": [1]}})",
            "unknown operator 'in' (a Json field takes equals, not, path, gt, gte, lt, lte, contains, "
            "startsWith, endsWith, arrayContains, hasKey, mode)",
            R"(["where", "meta", "in"])"},
           {R"({"meta": {"path": "a", "equals": 1}})",
            "'path' takes a list of keys (strings) and array indexes (integers)", R"(["where", "meta", "path"])"},
           {R"({"meta": {"path": ["a", 1.5], "equals": 1}})",
            "a path step is a key (string) or an array index (integer)", R"(["where", "meta", "path", 1])"},
           {R"({"meta": {"path": ["a", null], "equals": 1}})",
            "a path step is a key (string) or an array index (integer)", R"(["where", "meta", "path", 1])"},
           {R"({"meta": {"path": ["a"]}})", "'path' needs an operator to apply there",
            R"(["where", "meta", "path"])"},
           {R"({"meta": {"path": ["a"], "mode": "insensitive"}})", "'path' needs an operator to apply there",
            R"(["where", "meta", "path"])"},
           {R"({"meta": {"path": ["a"], "gt": {"a": 1}}})", "'gt' takes a number, a string or a boolean",
            R"(["where", "meta", "gt"])"},
           {R"({"meta": {"lte": null}})", "'lte' takes a number, a string or a boolean", R"(["where", "meta", "lte"])"},
           {R"({"meta": {"contains": 5}})", "'contains' takes a string", R"(["where", "meta", "contains"])"},
           {R"({"meta": {"hasKey": 1}})", "'hasKey' takes a string", R"(["where", "meta", "hasKey"])"},
           {R"({"meta": {"equals": [1e400]}})", "the value has no JSON text (a number out of range)",
            R"(["where", "meta", "equals"])"},
           {R"({"meta": -1e400})", "the value has no JSON text (a number out of range)", R"(["where", "meta"])"},
           // The path runs through logical groups.
           {R"({"OR": [{"id": 1}, {"meta": {"hasKey": [1]}}]})", "'hasKey' takes a string",
            R"(["where", "OR", 1, "meta", "hasKey"])"},
       }) {
    SCOPED_TRACE(c.where);
    // The prefix shared by all these messages is added here, so the table holds only the part that
    // varies. Here findMany receives the filter, and its paths begin at "where".
    ExpectRefused(b_.BuildFindMany("Doc", Obj(std::string(R"({"where": )") + c.where + "}")),
                  std::string("filter on Json field 'meta' of model 'Doc': ") + c.message, c.path);
  }
}

}  // namespace
}  // namespace kestrum::builder
