// Relation loading through the engine (in process, JSON answer text) next
// to the same statements through bare libpq on one connection: per-parent
// take of an include on 1,000 parents x 100 children, in the engine's
// windowed form beside a hand-written lateral join, `_count` on 1,000
// parents beside the hand-written grouped count, and the tags of 1,000
// posts (10 each, a many-to-many relation) beside the hand-written join
// over the join table.
//
// Needs KESTRUM_TEST_DATABASE_URL (scripts/with-postgres.sh sets it); skips
// without it.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/json.h"
#include "connector/postgres.h"
#include "database_main.h"
#include "query/engine/engine.h"
#include "query/engine/push_schema.h"
#include "schema/parser.h"
#include "schema/validator.h"
#include "support/schema_text.h"

namespace {

using kestrum::Context;
namespace bj = boost::json;

// Ids run from 1 to 1000 in both "bench_rel_user" and "bench_tag_post", so one key array serves
// the children of either table.
constexpr int kParents = 1000;
constexpr int kChildren = 100;  // per parent

// setUp parses this text and pushes it, so the tables come from these models, while the
// hand-written SQL below spells out their names. A renamed model or field must be followed there
// and in the fill statement.
const std::string kSchema = std::string(kestrum::testing::kPostgresDatasource) + R"(
model BenchRelUser {
  id    Int            @id
  name  String
  posts BenchRelPost[]
}

model BenchRelPost {
  id       Int          @id
  title    String
  views    Int
  authorId Int
  author   BenchRelUser @relation(fields: [authorId], references: [id])
}

model BenchTagPost {
  id    Int        @id
  title String
  tags  BenchTag[]
}

model BenchTag {
  id    Int            @id
  name  String
  posts BenchTagPost[]
}
)";

// The fill gives post p the tags (p * 7 + k * 13) % 100 + 1 for k from 0 to 9. Post 1 gets 8, 21,
// 34, 47, 60, 73, 86, 99, 12 and 25. As 13 and 100 share no factor, the ten tags of a post are
// distinct; a kTags of 13 would give it the same tag ten times.
constexpr int kTags = 100;
constexpr int kTagsPerPost = 10;
// One statement names all the tables, so foreign keys between them put no order on the drop.
const std::string kDropAll =
    R"(DROP TABLE IF EXISTS "bench_rel_post", "bench_rel_user", "_BenchTagToBenchTagPost", )"
    R"("bench_tag_post", "bench_tag")";

const std::string kParentsSql = R"(SELECT "id", "name" FROM "bench_rel_user" ORDER BY "id" ASC)";
// The parents' keys as one array parameter, as the engine sends them.
std::string gParentKeys;

Context gCtx;
std::unique_ptr<kestrum::connector::Connector> gConn;
std::unique_ptr<kestrum::schema::Schema> gSchema;
std::unique_ptr<kestrum::engine::QueryEngine> gEngine;
PGconn* gBare = nullptr;

// `minBytes` is a floor well under the expected answer size: it catches an answer whose relations
// came back empty, which would otherwise count as a fast run. The arguments are parsed once,
// outside the timed loop.
void runEngine(benchmark::State& state, std::string_view argsText, std::size_t minBytes,
               std::string_view model = "BenchRelUser") {
  const bj::object args = kestrum::json::Parse(argsText)->as_object();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the capacity, so later iterations mostly write into memory already allocated.
    out.clear();
    kestrum::Status st = gEngine->ExecuteJson(gCtx, model, "findMany", args, out);
    if (!st || out.size() < minBytes) {
      state.SkipWithError(st ? "answer too short" : st.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

// Runs `sql` through bare libpq (one text parameter or none) and touches
// every value; false after reporting a failure.
bool bareQuery(benchmark::State& state, const std::string& sql, const char* param, int minRows) {
  const char* values[1] = {param};
  // With no parameter types given the server infers the type of $1 from the statement; the last 0
  // asks for results in text format.
  PGresult* res = PQexecParams(gBare, sql.c_str(), param != nullptr ? 1 : 0, nullptr, values,
                               nullptr, nullptr, 0);
  // A statement that succeeds with fewer rows than expected fails too, since timing it would
  // compare different work.
  if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) < minRows) {
    state.SkipWithError(PQresultStatus(res) == PGRES_TUPLES_OK ? "too few rows"
                                                                 : PQerrorMessage(gBare));
    PQclear(res);
    return false;
  }
  for (int r = 0; r < PQntuples(res); ++r) {
    for (int c = 0; c < PQnfields(res); ++c) {
      // The view points into `res`, so the result can be cleared only after the loops.
      std::string_view v(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c)));
      benchmark::DoNotOptimize(v);
    }
  }
  PQclear(res);
  return true;
}

// Each iteration sends two statements, parents and then children, and leaves the rows unjoined: no
// answer text is built here, unlike in runEngine. `parentsSql` takes no parameter and must give at
// least kParents rows; `childSql` takes the key array as $1.
void runBare(benchmark::State& state, const std::string& childSql, int minChildRows,
             const std::string& parentsSql = kParentsSql) {
  for (auto _ : state) {
    if (!bareQuery(state, parentsSql, nullptr, kParents)) break;
    if (!bareQuery(state, childSql, gParentKeys.c_str(), minChildRows)) break;
  }
}

// --- per-parent take: every user's three newest posts ---------------------------

void BM_EngineIncludeTake3(benchmark::State& state) {
  // The floor is 1000 * 3 * 40 = 120,000 bytes, 40 for each post expected.
  runEngine(state,
            R"({"orderBy":{"id":"asc"},"include":{"posts":{"orderBy":{"id":"desc"},"take":3}}})",
            kParents * 3 * 40);
}
BENCHMARK(BM_EngineIncludeTake3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The statement the engine builds, by hand.
void BM_BareWindowTake3(benchmark::State& state) {
  // A window function can't stand in WHERE, hence the subquery that numbers the posts and the
  // outer filter on the number. User 1 owns posts 1, 1001 and so on to 99001, and keeps 99001,
  // 98001 and 97001.
  runBare(state,
          R"(SELECT "id", "title", "views", "author_id" FROM (SELECT *, ROW_NUMBER() OVER )"
          R"((PARTITION BY "author_id" ORDER BY "id" DESC) AS "__kestrum_rn" FROM "bench_rel_post" )"
          R"(WHERE "author_id" = ANY($1)) AS "bench_rel_post" WHERE "__kestrum_rn" <= 3 )"
          R"(ORDER BY "__kestrum_rn")",
          kParents * 3);
}
BENCHMARK(BM_BareWindowTake3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The lateral join alternative: one index probe per parent.
void BM_BareLateralTake3(benchmark::State& state) {
  // The cast is needed because unnest alone doesn't tell the server the type of $1; in the other
  // statements the comparison with an integer column does.
  runBare(state,
          R"(SELECT p."id", p."title", p."views", p."author_id" FROM unnest($1::integer[]) AS k(id) )"
          R"(CROSS JOIN LATERAL (SELECT * FROM "bench_rel_post" WHERE "author_id" = k.id )"
          R"(ORDER BY "id" DESC LIMIT 3) AS p)",
          kParents * 3);
}
BENCHMARK(BM_BareLateralTake3)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- _count: every user's number of posts ------------------------------------------

void BM_EngineCountPosts(benchmark::State& state) {
  runEngine(state, R"({"orderBy":{"id":"asc"},"include":{"_count":{"select":{"posts":true}}}})",
            kParents * 40);
}
BENCHMARK(BM_EngineCountPosts)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareCountPosts(benchmark::State& state) {
  // GROUP BY gives no row for a user without posts. The minimum of kParents rows holds because the
  // fill gives every user 100.
  runBare(state,
          R"(SELECT "author_id", COUNT(*) FROM "bench_rel_post" WHERE "author_id" = ANY($1) )"
          R"(GROUP BY "author_id")",
          kParents);
}
BENCHMARK(BM_BareCountPosts)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- many-to-many: the tags of every post ------------------------------------------

void BM_EngineIncludeTags(benchmark::State& state) {
  // The floor is 1000 * 10 * 20 = 200,000 bytes, 20 for each tag expected.
  runEngine(state, R"({"orderBy":{"id":"asc"},"include":{"tags":true}})",
            kParents * kTagsPerPost * 20, "BenchTagPost");
}
BENCHMARK(BM_EngineIncludeTags)->UseRealTime()->Unit(benchmark::kMillisecond);

// The posts, then their tags through the join table, by hand.
void BM_BareJoinTags(benchmark::State& state) {
  // In the join table "A" holds the tag's id and "B" the post's, as the fill writes them. The last
  // argument replaces the default parents statement, which reads users.
  runBare(state,
          R"(SELECT j."B", t."id", t."name" FROM "bench_tag" t JOIN "_BenchTagToBenchTagPost" j )"
          R"(ON j."A" = t."id" WHERE j."B" = ANY($1))",
          kParents * kTagsPerPost,
          R"(SELECT "id", "title" FROM "bench_tag_post" ORDER BY "id" ASC)");
}
BENCHMARK(BM_BareJoinTags)->UseRealTime()->Unit(benchmark::kMillisecond);

// Builds the fixture in dependency order: schema, connection, engine, empty tables, rows, then the
// bare connection. It returns false at the first step that fails, leaving the later globals unset.
bool setUp(const char* url) {
  auto parsed = kestrum::schema::Parse(kSchema);
  if (!parsed) {
    std::fprintf(stderr, "bench_relations: %s\n", parsed.error().message().c_str());
    return false;
  }
  gSchema = std::make_unique<kestrum::schema::Schema>(std::move(*parsed));
  kestrum::schema::ResolveFieldTypes(*gSchema);
  gConn = kestrum::connector::NewPostgresConnector(url, {});
  if (!gConn->Connect(gCtx)) return false;
  // The engine comes before the tables because PushSchema works from the engine's builder.
  gEngine = kestrum::engine::NewQueryEngine(*gConn, *gSchema);
  // Tables left by an interrupted run go first, or the inserts below could meet rows with the same
  // ids.
  if (!gConn->Execute(gCtx, kDropAll, {})) return false;
  if (auto st = kestrum::engine::PushSchema(gCtx, *gConn, gEngine->builder()); !st) {
    std::fprintf(stderr, "bench_relations: %s\n", st.error().message().c_str());
    return false;
  }
  // Post g belongs to user (g - 1) % 1000 + 1: posts 1 and 1001 go to user 1, post 1000 to user
  // 1000, so 100,000 posts make 100 each. Users precede posts, and tags and tag posts precede the
  // join rows that refer to them. ANALYZE comes last so that the planner has statistics on the
  // full tables.
  const std::string fill =
      R"(INSERT INTO "bench_rel_user" SELECT g, 'user ' || g FROM generate_series(1, )" +
      std::to_string(kParents) +
      R"() g; INSERT INTO "bench_rel_post" SELECT g, 'post ' || g, g % 97, (g - 1) % )" +
      std::to_string(kParents) + " + 1 FROM generate_series(1, " +
      std::to_string(kParents * kChildren) +
      R"() g; CREATE INDEX ON "bench_rel_post" ("author_id"); )"
      R"(INSERT INTO "bench_tag" SELECT g, 'tag ' || g FROM generate_series(1, )" +
      std::to_string(kTags) +
      R"() g; INSERT INTO "bench_tag_post" SELECT g, 'post ' || g FROM generate_series(1, )" +
      std::to_string(kParents) +
      R"() g; INSERT INTO "_BenchTagToBenchTagPost" ("A", "B") SELECT (p * 7 + k * 13) % )" +
      std::to_string(kTags) + " + 1, p FROM generate_series(1, " + std::to_string(kParents) +
      ") p, generate_series(0, " + std::to_string(kTagsPerPost - 1) + R"() k; ANALYZE)";
  if (auto r = gConn->Execute(gCtx, fill, {}); !r) {
    std::fprintf(stderr, "bench_relations: %s\n", r.error().message().c_str());
    return false;
  }
  // Builds a PostgreSQL array literal, {1,2,...,1000}, once, so that the bare runs don't pay for
  // formatting it.
  gParentKeys = "{";
  for (int i = 1; i <= kParents; ++i) {
    if (i > 1) gParentKeys.push_back(',');
    gParentKeys.append(std::to_string(i));
  }
  gParentKeys.push_back('}');
  // libpq returns a connection object even when connecting fails, so the status must be asked for,
  // and PQfinish is still due.
  gBare = PQconnectdb(url);
  return PQstatus(gBare) == CONNECTION_OK;
}

// The null checks let this run after a setUp that stopped halfway. The engine goes before the
// connection it was built on is closed.
void tearDown() {
  if (gBare != nullptr) PQfinish(gBare);
  gEngine.reset();
  if (gConn) {
    (void)gConn->Execute(gCtx, kDropAll, {});
    (void)gConn->Disconnect(gCtx);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return kestrum::bench::RunWithDatabase(argc, argv, "bench_relations", setUp, tearDown);
}
