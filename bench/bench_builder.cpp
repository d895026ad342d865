// SQL builder throughput: statement builds over a small blog schema.
#include <benchmark/benchmark.h>

#include "common/json.h"
#include "query/builder/builder.h"

namespace {

namespace bj = boost::json;
using kestrum::builder::Builder;
namespace schema = kestrum::schema;

// Times how Builder turns ready-made JSON arguments into statements; no connection is opened here.
// Each benchmark assembles a schema in memory through field() and blogSchema(), constructs a
// Builder over it and prepares its arguments before the timed loop, so only the Build call is
// measured. The schema is declared ahead of the Builder and so outlives it. DoNotOptimize keeps
// the otherwise unused result from being optimized away.
schema::Field field(const char* name, const char* type, bool scalar = true) {
  schema::Field f;
  f.name = name;
  f.type.name = type;
  f.type.isScalar = scalar;
  f.type.isModel = !scalar;
  return f;
}

schema::Schema blogSchema() {
  schema::Schema s;
  schema::Model user;
  user.name = "User";
  user.fields = {field("id", "Int"),       field("email", "String"), field("name", "String"),
                 field("age", "Int"),      field("createdAt", "DateTime"),
                 field("isActive", "Boolean"), field("posts", "Post", false)};
  // Index 5 is isActive, counting id as 0; a field inserted before it would move this attribute to
  // a different field.
  user.fields[5].attributes.push_back({"map", {{"_0", "active"}}});
  s.models.push_back(user);
  return s;
}

bj::object parseObject(std::string_view text) {
  auto v = kestrum::json::Parse(text);
  // Text that fails to parse, or parses to something other than an object, gives an empty object,
  // so a mistyped literal would time a call without arguments.
  return v && v->is_object() ? v->as_object() : bj::object{};
}

// findMany with a five-condition filter, an orderBy and take/skip.
void BM_FindManyFiveConditions(benchmark::State& state) {
  const schema::Schema s = blogSchema();
  const Builder b("postgresql", s);
  const bj::object args = parseObject(R"({
    "where": {"email": {"contains": "example"}, "age": {"gte": 18, "lt": 65},
              "isActive": true, "name": {"not": null}},
    "orderBy": {"createdAt": "desc"}, "take": 20, "skip": 40})");
  for (auto _ : state) {
    auto q = b.BuildFindMany("User", args);
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_FindManyFiveConditions);

void BM_FindManyNoArgs(benchmark::State& state) {
  const schema::Schema s = blogSchema();
  const Builder b("postgresql", s);
  const bj::object args;
  for (auto _ : state) {
    auto q = b.BuildFindMany("User", args);
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_FindManyNoArgs);

void BM_CreateFiveFields(benchmark::State& state) {
  const schema::Schema s = blogSchema();
  const Builder b("postgresql", s);
  const bj::object args = parseObject(
      R"({"data": {"email": "a@b.c", "name": "Ann", "age": 30, "isActive": true, "id": 1}})");
  for (auto _ : state) {
    auto q = b.BuildCreate("User", args);
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_CreateFiveFields);

void BM_RelationQuery100Parents(benchmark::State& state) {
  // Not const as in the other benchmarks: blogSchema() holds only User, and the queried Post model
  // has to be added before the Builder is made.
  schema::Schema s = blogSchema();
  schema::Model post;
  post.name = "Post";
  post.fields = {field("id", "Int"), field("title", "String"), field("authorId", "Int")};
  s.models.push_back(post);
  const Builder b("postgresql", s);
  bj::array ids;
  for (int i = 0; i < 100; ++i) ids.emplace_back(i);
  const bj::object nested = parseObject(R"({"orderBy": {"id": "desc"}, "take": 5})");
  for (auto _ : state) {
    auto q = b.BuildRelationQuery("Post", {"authorId"}, ids, nested);
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_RelationQuery100Parents);

}  // namespace

BENCHMARK_MAIN();
