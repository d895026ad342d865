// Json fields over the real binary and a real database: every kind of JSON
// value written by every write action and read back as that value (model
// reads, relation loading, raw SQL), filters against hand-written SQL over
// the same rows, and a GIN index serving containment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "e2e/query_fixture.h"

namespace kestrum::e2e {
namespace {

namespace bj = boost::json;

// Drives the engine through JSON-RPC requests and uses raw SQL as a second view of the same rows.
// Each test starts with Push, which has to come first because the later requests need the tables
// of this schema. Run then takes a list of steps, each a method, its parameters and the answer
// expected, while Result fetches one answer for a test to examine itself. Steps build on rows
// written by earlier ones, so their order matters. Requests use the field name shelfId, but
// answers carry the column name shelf_id, with the keys of a row in alphabetical order.
const std::string kJsonSchema = std::string(kPostgresDatasource) + R"(
model Shelf {
  id   Int   @id
  docs Doc[]
}

model Doc {
  id      Int    @id
  meta    Json?
  shelfId Int?
  shelf   Shelf? @relation(fields: [shelfId], references: [id])
}
)";

// Binds the fixture to the Shelf and Doc schema and adds two ways of asking for ids: EngineIds
// through a model filter and SqlIds through a written condition. Both end in Ids, so a filter test
// can compare two plain vectors.
class JsonE2E : public QueryE2E {
 protected:
  // The message counts the models and enums of kJsonSchema, so adding one to the schema means
  // changing the text too.
  JsonE2E() : QueryE2E(kJsonSchema, "Successfully pushed 2 models and 0 enums") {}

  // The ids of the rows of a list of rows.
  static std::vector<int64_t> Ids(const bj::value& rows) {
    std::vector<int64_t> ids;
    // An answer that is not a list, such as an error object, gives no ids instead of failing here.
    if (!rows.is_array()) return ids;
    for (const bj::value& r : rows.as_array()) ids.push_back(r.as_object().at("id").as_int64());
    return ids;
  }
  std::vector<int64_t> EngineIds(const std::string& where) {
    // Ascending order by id matches the ORDER BY in SqlIds; the vectors are compared element by
    // element, so both need it.
    bj::value r = Result("query", R"({"model":"Doc","action":"findMany","args":{"where":)" + where +
                                      R"(,"select":{"id":true},"orderBy":{"id":"asc"}}})");
    // A model query wraps its rows in "data", whereas db.queryRaw answers with the bare array that
    // SqlIds passes straight on.
    return Ids(r.is_object() ? r.as_object().at("data") : r);
  }
  std::vector<int64_t> SqlIds(const std::string& condition) {
    // The conditions contain double quotes and backslashes, as in '{"b": true}', so the statement
    // has to be escaped to fit in the request.
    return Ids(Result("db.queryRaw", R"({"query":)" +
                                         QuoteJson("SELECT id FROM doc WHERE " + condition + " ORDER BY id") +
                                         "}"));
  }
};

// Each kind of value through create, read as it went in; SQL NULL and the
// JSON null told apart in the database.
TEST_F(JsonE2E, EachKindOfValueRoundTripsThroughEveryWrite) {
  Push();
  struct Kind {
    const char* write;   // the data value of meta
    const char* read;    // what reads answer
    const char* stored;  // jsonb_typeof in the database, "sql null" for SQL NULL
  };
  const Kind kinds[] = {
      {R"({"k":[1,{"a":"<b>"}],"n":2.5})", R"({"k":[1,{"a":"\u003cb\u003e"}],"n":2.5})", "object"},
      {R"([1,"two",false,null])", R"([1,"two",false,null])", "array"},
      {R"("{\"k\":1}")", R"("{\"k\":1}")", "string"},
      {"-7", "-7", "number"},
      {"true", "true", "boolean"},
      {R"({"set":null,"json":true})", "null", "null"},
      {"null", "null", "sql null"},
      {R"({"set":{"set":1}})", R"({"set":1})", "object"},
  };
  const int n = static_cast<int>(std::size(kinds));
  // jsonb_typeof gives SQL NULL for a SQL NULL column and the text 'null' for a JSON null.
  // COALESCE names the first one, so the two can be told apart, which the model reads cannot do.
  auto stored = [&](int id) {
    return Result("db.queryRaw",
                  R"({"query":"SELECT COALESCE(jsonb_typeof(meta), 'sql null') AS t FROM doc WHERE id = $1","args":[)" +
                      std::to_string(id) + "]}");
  };
  // create, then update each to the next kind, upsert (both branches) and
  // createMany: every write gives every kind.
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(kinds[i].write);
    const std::string id = std::to_string(i + 1);
    const std::string row = R"({"id":)" + id + R"(,"meta":)" + kinds[i].read + R"(,"shelf_id":null})";
    Run({{"mutation", R"({"model":"Doc","action":"create","args":{"data":{"id":)" + id + R"(,"meta":)" + kinds[i].write + "}}}",
          R"({"data":)" + row + "}"},
         {"query", R"({"model":"Doc","action":"findUnique","args":{"where":{"id":)" + id + "}}}",
          R"({"data":)" + row + "}"}});
    EXPECT_EQ(stored(i + 1), bj::value(bj::array{bj::object{{"t", kinds[i].stored}}}));

    // The index wraps round, so the last row is updated to the first kind and each of the eight
    // kinds is also written by an update. Row 1, for example, goes from object to array.
    const Kind& next = kinds[(i + 1) % n];
    Run({{"mutation", R"({"model":"Doc","action":"update","args":{"where":{"id":)" + id + R"(},"data":{"meta":{"set":)" +
                          next.write + "}}}}",
          ""}});
    // {"set": form} unwraps once more: a form is stored through set as a plain value.
    if (std::string_view(next.write).find("\"set\"") == std::string_view::npos) {
      EXPECT_EQ(stored(i + 1), bj::value(bj::array{bj::object{{"t", next.stored}}}));
    }
    // The same value is now given without the outer set, so the forms count as forms again and the
    // listed type holds for each kind.
    Run({{"mutation", R"({"model":"Doc","action":"update","args":{"where":{"id":)" + id + R"(},"data":{"meta":)" +
                          next.write + "}}}",
          R"({"data":{"id":)" + id + R"(,"meta":)" + next.read + R"(,"shelf_id":null}})"}});
    EXPECT_EQ(stored(i + 1), bj::value(bj::array{bj::object{{"t", next.stored}}}));

    // Upserts use ids from 100 and createMany ids from 200, clear of rows 1 to 8 made by create.
    const std::string upsertId = std::to_string(100 + i);
    const std::string upsert = R"({"model":"Doc","action":"upsert","args":{"where":{"id":)" + upsertId +
                               R"(},"create":{"id":)" + upsertId + R"(,"meta":)" + kinds[i].write +
                               R"(},"update":{"meta":)" + next.write + "}}}";
    // The same request is sent twice. The first time no row has the id, so the create branch
    // writes this kind; the second time the row exists and the update branch writes the next one.
    // For i = 0, row 100 starts as an object and ends as an array.
    Run({{"mutation", upsert, R"({"data":{"id":)" + upsertId + R"(,"meta":)" + kinds[i].read + R"(,"shelf_id":null}})"},
         {"mutation", upsert, R"({"data":{"id":)" + upsertId + R"(,"meta":)" + next.read + R"(,"shelf_id":null}})"}});
    EXPECT_EQ(stored(100 + i), bj::value(bj::array{bj::object{{"t", next.stored}}}));
  }
  // All the kinds go into one request, so SQL NULL, JSON null and ordinary values have to work
  // side by side in a single createMany.
  std::string many = R"({"model":"Doc","action":"createMany","args":{"data":[)";
  for (int i = 0; i < n; ++i) {
    many += std::string(i ? "," : "") + R"({"id":)" + std::to_string(200 + i) + R"(,"meta":)" + kinds[i].write + "}";
  }
  Run({{"mutation", many + "]}}", R"({"data":{"count":)" + std::to_string(n) + "}}"}});
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(kinds[i].write);
    EXPECT_EQ(stored(200 + i), bj::value(bj::array{bj::object{{"t", kinds[i].stored}}}));
    Run({{"query", R"({"model":"Doc","action":"findUnique","args":{"where":{"id":)" + std::to_string(200 + i) +
                       R"(},"select":{"meta":true}}})",
          std::string(R"({"data":{"meta":)") + kinds[i].read + "}}"}});
  }
}

// Relation loading and raw SQL answer values too; raw SQL json columns
// of any origin are values, not text.
TEST_F(JsonE2E, RelationLoadingAndRawSqlAnswerValues) {
  Push();
  // The shelf is created first because both docs refer to it. The raw statements mix table columns
  // with constants and casts, so a value has to be recognised by its result type, not by a model
  // field.
  Run({{"mutation", R"({"model":"Shelf","action":"create","args":{"data":{"id":1}}})", R"({"data":{"id":1}})"},
       {"mutation", R"({"model":"Doc","action":"createMany","args":{"data":[{"id":1,"meta":{"a":[1,2]},"shelfId":1},{"id":2,"meta":"s","shelfId":1}]}})",
        R"({"data":{"count":2}})"},
       {"query", R"({"model":"Shelf","action":"findMany","args":{"include":{"docs":{"orderBy":{"id":"asc"}}}}})",
        R"({"data":[{"docs":[{"id":1,"meta":{"a":[1,2]},"shelf_id":1},{"id":2,"meta":"s","shelf_id":1}],"id":1}]})"},
       {"query", R"({"model":"Doc","action":"findUnique","args":{"where":{"id":1},"include":{"shelf":true}}})",
        R"({"data":{"id":1,"meta":{"a":[1,2]},"shelf":{"id":1},"shelf_id":1}})"},
       {"db.queryRaw", R"({"query":"SELECT meta, meta->'a' AS a, '{\"x\": [true]}'::json AS j, 'null'::jsonb AS n FROM doc WHERE id = 1"})",
        R"([{"a":[1,2],"j":{"x":[true]},"meta":{"a":[1,2]},"n":null}])"},
       // Arrays of json values: each element a value.
       {"db.queryRaw", R"({"query":"SELECT ARRAY[meta, '\"t\"'::jsonb] AS m, ARRAY['[1]'::json] AS j FROM doc WHERE id = 1"})",
        R"([{"j":[[1]],"m":[{"a":[1,2]},"t"]}])"},
       // A raw argument is still text for the statement to cast.
       {"db.queryRaw", R"({"query":"SELECT $1::jsonb AS v","args":["{\"b\": 1}"]})", R"([{"v":{"b":1}}])"}});
}

// Each filter gives the rows that the hand-written SQL beside it gives
// over the same rows, and the rows listed (when listed).
TEST_F(JsonE2E, FiltersMatchHandWrittenSql) {
  Push();
  // One request a line: the rows are joined without line breaks.
  const char* rows[] = {
      R"({"id":1,"meta":{"a":1,"s":"Hello","tags":["x","y"],"o":{"k":1}}})",
      R"({"id":2,"meta":{"a":2,"s":"hello world","tags":["y"],"o":{"j":1}}})",
      R"({"id":3,"meta":{"a":"1","s":5,"tags":"x","o":["k"]}})",
      R"({"id":4,"meta":{"a":null,"s":"abc%","tags":[],"o":"k"}})",
      R"({"id":5,"meta":{"b":true}})",
      R"({"id":6,"meta":[1,2,3]})",
      R"({"id":7,"meta":[3,1]})",
      R"({"id":8,"meta":"x"})",
      R"({"id":9,"meta":42})",
      R"({"id":10,"meta":true})",
      R"({"id":11,"meta":{"set":null,"json":true}})",
      R"({"id":12,"meta":null})",
      R"({"id":13,"meta":{"a":1.5,"s":"HELLO","tags":[{"k":1,"v":2}],"o":{"k":null}}})",
  };
  // The rows put different types under the same key: "a" is a number, a string, null or absent,
  // "s" is text or the number 5, and "tags" and "o" are not always an array and an object. Rows 6
  // to 10 are not objects at all, row 11 is the JSON null and row 12 is SQL NULL.
  std::string data;
  for (const char* r : rows) data += std::string(data.empty() ? "" : ",") + r;
  Run({{"mutation", R"({"model":"Doc","action":"createMany","args":{"data":[)" + data + "]}}",
        R"({"data":{"count":13}})"}});
  struct Case {
    const char* where;  // the filter on meta
    std::string sql;    // hand-written condition
    // Some text comparisons are left unlisted because they depend on the database's collation:
    // "Hello" sorts before "b" by byte value but after it in most language orders. A filter that
    // should find nothing also has an empty list.
    std::vector<int64_t> ids;  // empty: only compared with the SQL
  };
  // Row 3 holds "1" as a string, which the cast alone would turn into the number 1. The CASE gives
  // NULL for it, so equals 1 finds row 1 only. The text stops before the comparison, so each user
  // adds the operator and END.
  const std::string typed = "CASE WHEN jsonb_typeof(meta->'a') = 'number' THEN (meta->>'a')::numeric ";
  // Row 3 has the number 5 here, and ->> would turn it into the text '5'. The type test keeps it
  // out, so contains "5" finds nothing.
  const std::string str = "CASE WHEN jsonb_typeof(meta->'s') = 'string' THEN meta->>'s' ";
  // jsonb_array_elements raises an error on a value that is not an array. The inner CASE passes
  // NULL instead, which yields no elements, so the string "x" in row 3 does not count as an array
  // holding "x". Users add the test on e and the closing parenthesis.
  const std::string tags = "EXISTS (SELECT 1 FROM jsonb_array_elements(CASE WHEN jsonb_typeof(meta->'tags') = 'array' THEN meta->'tags' END) e WHERE ";
  const std::string whole = "EXISTS (SELECT 1 FROM jsonb_array_elements(CASE WHEN jsonb_typeof(meta) = 'array' THEN meta END) e WHERE ";
  // Null depends on the path: without one, equals null finds SQL NULL (row 12); with an empty path
  // it finds the JSON null (row 11); with ["a"] it finds row 4, not the rows lacking "a". A not at
  // a path also skips rows where the path is absent. Index -1 is the last element, so "y" matches
  // ["x","y"] and ["y"]. hasKey accepts a key whose value is null, as in row 13, but not the array
  // ["k"] or the string "k".
  const std::vector<Case> cases = {
      {R"({"equals":{"b":true}})", R"(meta::text = '{"b": true}')", {5}},
      {R"({"equals":[3,1]})", "meta::text = '[3, 1]'", {7}},
      {R"({"equals":"x"})", R"(meta::text = '"x"')", {8}},
      {"42", "meta::text = '42'", {9}},
      {R"({"equals":null})", "meta IS NULL", {12}},
      {R"({"path":[],"equals":null})", "jsonb_typeof(meta) = 'null'", {11}},
      {R"({"not":{"b":true}})", R"(meta IS NOT NULL AND meta::text <> '{"b": true}')", {1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 13}},
      {R"({"not":null})", "meta IS NOT NULL", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13}},
      {R"({"path":["a"],"equals":1})", typed + "= 1 END", {1}},
      {R"({"path":["a"],"equals":null})", "jsonb_typeof(meta->'a') = 'null'", {4}},
      {R"({"path":["a"],"not":1})", "meta ? 'a' AND jsonb_typeof(meta) = 'object' AND (meta->'a')::text <> '1'", {2, 3, 4, 13}},
      {R"({"path":["a"],"gt":1})", typed + "> 1 END", {2, 13}},
      {R"({"path":["a"],"lte":1.5})", typed + "<= 1.5 END", {1, 13}},
      {R"({"path":["a"],"gte":"1"})", "CASE WHEN jsonb_typeof(meta->'a') = 'string' THEN meta->>'a' >= '1' END", {3}},
      {R"({"path":["s"],"gte":"hello"})", str + ">= 'hello' END", {}},
      {R"({"path":["s"],"lt":"b"})", str + "< 'b' END", {}},
      {R"({"path":["b"],"gt":false})", "CASE WHEN jsonb_typeof(meta->'b') = 'boolean' THEN (meta->>'b')::boolean > false END", {5}},
      {R"({"path":["s"],"contains":"ello"})", str + "LIKE '%ello%' END", {1, 2}},
      {R"({"path":["s"],"contains":"ello","mode":"insensitive"})", str + "ILIKE '%ello%' END", {1, 2, 13}},
      {R"({"path":["s"],"contains":"%"})", str + "LIKE '%\\%%' END", {4}},
      {R"({"path":["s"],"equals":"hello","mode":"insensitive"})", str + "ILIKE 'hello' END", {1, 13}},
      {R"({"path":["s"],"not":"hello","mode":"insensitive"})",
       "meta ? 's' AND jsonb_typeof(meta) = 'object' AND NOT COALESCE(jsonb_typeof(meta->'s') = 'string' AND meta->>'s' ILIKE 'hello', false)",
       {2, 3, 4}},
      {R"({"equals":"X","mode":"insensitive"})", "jsonb_typeof(meta) = 'string' AND meta #>> '{}' ILIKE 'X'", {8}},
      {R"({"path":["s"],"contains":"5"})", str + "LIKE '%5%' END", {}},
      {R"({"path":["s"],"startsWith":"hel","mode":"insensitive"})", str + "ILIKE 'hel%' END", {1, 2, 13}},
      {R"({"path":["s"],"endsWith":"world"})", str + "LIKE '%world' END", {2}},
      {R"({"path":["tags"],"arrayContains":"x"})", tags + "e = '\"x\"')", {1}},
      {R"({"path":["tags"],"arrayContains":["y","x"]})", tags + "e = '\"x\"') AND " + tags + "e = '\"y\"')", {1}},
      {R"({"path":["tags"],"arrayContains":"y"})", tags + "e = '\"y\"')", {1, 2}},
      {R"({"path":["tags"],"arrayContains":{"k":1}})", tags + "e @> '{\"k\": 1}')", {13}},
      {R"({"arrayContains":3})", whole + "e = '3')", {6, 7}},
      {R"({"arrayContains":[1,3]})", whole + "e = '1') AND " + whole + "e = '3')", {6, 7}},
      {R"({"arrayContains":[2]})", whole + "e = '2')", {6}},
      {R"({"hasKey":"b"})", "EXISTS (SELECT 1 FROM jsonb_object_keys(CASE WHEN jsonb_typeof(meta) = 'object' THEN meta END) k WHERE k = 'b')", {5}},
      {R"({"path":["o"],"hasKey":"k"})", "EXISTS (SELECT 1 FROM jsonb_object_keys(CASE WHEN jsonb_typeof(meta->'o') = 'object' THEN meta->'o' END) k WHERE k = 'k')", {1, 13}},
      {R"({"path":["tags",0],"equals":"x"})", "CASE WHEN jsonb_typeof(meta->'tags') = 'array' THEN meta->'tags'->>0 = 'x' END", {1}},
      {R"({"path":["tags",-1],"equals":"y"})", "CASE WHEN jsonb_typeof(meta->'tags') = 'array' THEN meta->'tags'->>(-1) = 'y' END", {1, 2}},
      {R"({"path":["tags",0,"k"],"equals":1})", "(meta->'tags'->0->>'k') = '1'", {13}},
      {R"({"path":["o","k"],"equals":null})", "jsonb_typeof(meta->'o'->'k') = 'null'", {13}},
      {R"({"path":["a"],"gte":1,"lt":2})", typed + ">= 1 AND (meta->>'a')::numeric < 2 END", {1, 13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const std::vector<int64_t> engine = EngineIds(std::string(R"({"meta":)") + c.where + "}");
    EXPECT_EQ(engine, SqlIds(c.sql)) << c.sql;
    if (!c.ids.empty()) {
      EXPECT_EQ(engine, c.ids);
    }
  }
}

// Bad filters and write forms are refused before anything runs.
TEST_F(JsonE2E, BadInputIsRefusedAndNothingRuns) {
  Push();
  // Each error's path leads to the offending part, counting from 0: "path",1 is the second step
  // and "data",1 the second row. The closing count of 0 shows that the valid first row of the
  // refused createMany was not inserted either.
  Run({{"query", R"({"model":"Doc","action":"findMany","args":{"where":{"meta":{"path":["a",{"b":1}],"equals":1}}}})", "",
        errorMessage("filter on Json field 'meta' of model 'Doc': a path step is a key (string) or an array index (integer)",
                     R"({"kind":"InvalidArgument","model":"Doc","field":"meta","path":["where","meta","path",1]})")},
       {"query", R"({"model":"Doc","action":"count","args":{"where":{"meta":{"like":"x"}}}})", "",
        errorMessage("filter on Json field 'meta' of model 'Doc': unknown operator 'like' (a Json field takes equals, not, path, gt, gte, lt, lte, contains, startsWith, endsWith, arrayContains, hasKey, mode)",
                     R"({"kind":"InvalidArgument","model":"Doc","field":"meta","path":["where","meta","like"]})")},
       {"mutation", R"({"model":"Doc","action":"createMany","args":{"data":[{"id":1,"meta":1},{"id":2,"meta":{"set":1,"json":false}}]}})", "",
        errorMessage(R"(field 'meta' of model 'Doc': "json" in {"set": value, "json": true} takes only true)",
                     R"({"kind":"InvalidArgument","model":"Doc","field":"meta","path":["data",1,"meta","json"]})")},
       {"query", R"({"model":"Doc","action":"count"})", R"({"data":0})"}});
}

// A GIN index on the column serves whole-value containment and equality
// as the engine writes them.
TEST_F(JsonE2E, GinIndexServesArrayContainsAndEquals) {
  Push();
  // Row g holds ["t<g>", g % 7], so row 78 is ["t78",1], as 78 = 11 * 7 + 1. The many rows and the
  // ANALYZE give the planner reason and statistics to prefer the index to a full scan. The index
  // statement needs the ~ delimiter because its text contains a parenthesis followed by a quote,
  // which would end a plain raw string.
  Run({{"db.executeRaw", R"({"query":"INSERT INTO doc (id, meta) SELECT g, jsonb_build_array('t' || g, g % 7) FROM generate_series(1, 20000) g"})",
        R"({"count":20000})"},
       {"db.executeRaw", R"~({"query":"CREATE INDEX doc_meta_gin ON doc USING gin (meta)"})~", R"({"count":0})"},
       {"db.executeRaw", R"({"query":"ANALYZE doc"})", R"({"count":0})"},
       {"query", R"({"model":"Doc","action":"findMany","args":{"where":{"meta":{"arrayContains":"t77"}},"select":{"id":true}}})",
        R"({"data":[{"id":77}]})"},
       {"query", R"({"model":"Doc","action":"findMany","args":{"where":{"meta":["t78",1]},"select":{"id":true}}})",
        R"({"data":[{"id":78}]})"}});
  // The conditions exactly as the builder writes them (its golden tests
  // hold the text).
  const std::string conditions[] = {
      R"(("meta" @> $1::jsonb AND jsonb_typeof("meta") = 'array'))",
      R"(("meta" @> $1::jsonb AND "meta" = $1::jsonb))",
  };
  // A GIN index on jsonb serves @> but not =. In the second condition the containment test lets
  // the index find candidates, and the equality then keeps the exact matches.
  for (const std::string& cond : conditions) {
    SCOPED_TRACE(cond);
    // EXPLAIN shows the plan without running the query. The argument is the JSON text ["t77"],
    // used for each $1 in the condition.
    bj::value plan = Result("db.queryRaw", R"({"query":)" + QuoteJson("EXPLAIN SELECT id FROM doc WHERE " + cond) +
                                               R"(,"args":["[\"t77\"]"]})");
    std::string text;
    // EXPLAIN answers one row for each line of the plan. If the answer is not a list, the text
    // stays empty and the check below fails.
    if (plan.is_array()) {
      for (const bj::value& line : plan.as_array()) text += std::string(line.as_object().at("QUERY PLAN").as_string()) + "\n";
    }
    // Only the index name is looked for, so the test does not depend on which kind of index scan
    // the planner picks.
    EXPECT_NE(text.find("doc_meta_gin"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kestrum::e2e
