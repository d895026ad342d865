// Many-to-many relations over the real binary and a real database: their
// loading (include, select, where, orderBy, per-parent take/skip, _count)
// compared row by row with hand-written SQL over the join tables, the
// relation filters through them, and their writes with the join tables'
// contents read back after each.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <string>
#include <vector>

#include "e2e/query_fixture.h"

namespace kestrum::e2e {
namespace {

namespace bj = boost::json;

// Posts with tags (unnamed) and topics (named "topics"), both between Post
// and Tag; users following users (a self-relation).
const std::string kTagSchema = std::string(kPostgresDatasource) + R"(
model Post {
  id     Int    @id @default(autoincrement())
  title  String
  tags   Tag[]
  topics Tag[]  @relation("topics")
}

model Tag {
  name     String @id
  rank     Int    @default(0)
  posts    Post[]
  topicsOf Post[] @relation("topics")
}

model User {
  id        Int    @id
  followers User[] @relation("follows")
  following User[] @relation("follows")
}
)";

class ManyToManyE2E : public QueryE2E {
 public:
  ManyToManyE2E() : QueryE2E(kTagSchema, "Successfully pushed 3 models and 0 enums") {}

  // The "result" of one request; fails the test on an error answer.
  bj::value Call(std::string_view method, const std::string& params) {
    const int id = nextId_++;
    const std::string req = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                            std::string(method) + R"(","params":)" + params + "}";
    auto got = proc_->Call(req);
    EXPECT_TRUE(got.has_value()) << req;
    if (!got) return nullptr;
    bj::value v = bj::parse(*got);
    const bj::value* result = v.as_object().if_contains("result");
    EXPECT_NE(result, nullptr) << req << "\n" << *got;
    return result != nullptr ? *result : bj::value();
  }
  // The whole answer line of one request, without its envelope's head.
  std::string RawAnswer(std::string_view method, const std::string& params) {
    const int id = nextId_++;
    const std::string req = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                            std::string(method) + R"(","params":)" + params + "}";
    auto got = proc_->Call(req);
    EXPECT_TRUE(got.has_value()) << req;
    const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",";
    return got && got->rfind(head, 0) == 0 ? got->substr(head.size()) : std::string();
  }
  bj::value Data(std::string_view method, const std::string& params) {
    bj::value r = Call(method, params);
    return r.is_object() ? r.as_object()["data"] : bj::value();
  }
  // The rows of hand-written SQL, as compact JSON.
  std::string Sql(const std::string& query) {
    return bj::serialize(Call("db.queryRaw", R"({"query":)" + QuoteJson(query) + "}"));
  }
  void Exec(const std::string& query) {
    Call("db.executeRaw", R"({"query":)" + QuoteJson(query) + "}");
  }

  // Five posts, six tags of ranks 0..5, tags of each post by a pattern
  // (post 4 has none), topics for posts 1 and 2, and follows.
  void SeedByHand() {
    Push();
    Exec("INSERT INTO post (title) SELECT 'p' || g FROM generate_series(1, 5) g");
    Exec("INSERT INTO tag (name, rank) SELECT 't' || g, g FROM generate_series(0, 5) g");
    Exec("INSERT INTO \"_PostToTag\" (\"A\", \"B\") SELECT p.id, 't' || g FROM post p, "
         "generate_series(0, 5) g WHERE p.id <> 4 AND (p.id + g) % 3 <> 0");
    Exec("INSERT INTO \"_topics\" (\"A\", \"B\") VALUES (1, 't5'), (2, 't5'), (2, 't0')");
    Exec("INSERT INTO \"user\" (id) SELECT generate_series(1, 4)");
    // A row (A, B): A's "followers" lists B, B's "following" lists A
    // (side A is the field first by name: followers).
    Exec("INSERT INTO \"_follows\" (\"A\", \"B\") VALUES (1, 2), (1, 3), (2, 3), (4, 1)");
  }
};

// The related names of each post, as a JSON object from post id to list,
// from a loaded answer.
std::string namesOf(const bj::value& posts, std::string_view field) {
  bj::object out;
  for (const bj::value& p : posts.as_array()) {
    bj::array names;
    for (const bj::value& t : p.at(field).as_array()) names.push_back(t.at("name"));
    out[std::to_string(p.at("id").as_int64())] = std::move(names);
  }
  return bj::serialize(out);
}

// The same from hand-written SQL over the join table, ordered by `order`
// within each post, rows `skip` < n <= `skip + take` kept.
std::string namesBySql(ManyToManyE2E& t, std::string_view table, std::string_view where,
                       std::string_view order, int skip, int take) {
  const std::string rows = t.Sql(
      "SELECT p.id::text AS id, coalesce((SELECT json_agg(name ORDER BY n) FROM (SELECT tag.name, "
      "row_number() OVER (ORDER BY " + std::string(order) + ") AS n FROM tag JOIN \"" +
      std::string(table) + "\" j ON j.\"B\" = tag.name WHERE j.\"A\" = p.id" +
      std::string(where) + ") x WHERE n > " + std::to_string(skip) + " AND n <= " +
      std::to_string(skip + take) + "), '[]') AS names FROM post p ORDER BY p.id");
  bj::object out;
  const bj::value parsed = bj::parse(rows);
  for (const bj::value& r : parsed.as_array()) {
    const bj::value& names = r.at("names");
    out[r.at("id").as_string()] = names.is_string() ? bj::parse(names.as_string()) : names;
  }
  return bj::serialize(out);
}

TEST_F(ManyToManyE2E, IncludeAndSelectLoadThroughTheJoinTable) {
  SeedByHand();
  // Plain include: every tag of each post, in the join's order made total
  // by the name.
  bj::value all = Data("query", R"({"model":"Post","action":"findMany","args":{"orderBy":{"id":"asc"},"include":{"tags":{"orderBy":{"name":"asc"}},"topics":{"orderBy":{"name":"asc"}}}}})");
  EXPECT_EQ(namesOf(all, "tags"), namesBySql(*this, "_PostToTag", "", "tag.name", 0, 100));
  EXPECT_EQ(namesOf(all, "topics"), namesBySql(*this, "_topics", "", "tag.name", 0, 100));
  // The rows are the tags' own, without the join's columns.
  EXPECT_EQ(bj::serialize(all.at(0).at("topics")), R"([{"name":"t5","rank":5}])");

  // where, orderBy, per-parent skip and take.
  bj::value windowed = Data("query", R"({"model":"Post","action":"findMany","args":{"orderBy":{"id":"asc"},"include":{"tags":{"where":{"rank":{"gte":1}},"orderBy":{"rank":"desc"},"skip":1,"take":2}}}})");
  EXPECT_EQ(namesOf(windowed, "tags"),
            namesBySql(*this, "_PostToTag", " AND tag.rank >= 1", "tag.rank DESC", 1, 2));
  bj::value taken = Data("query", R"({"model":"Post","action":"findMany","args":{"orderBy":{"id":"asc"},"select":{"id":true,"tags":{"select":{"name":true},"take":1}}}})");
  EXPECT_EQ(namesOf(taken, "tags"), namesBySql(*this, "_PostToTag", "", "tag.name", 0, 1));
  EXPECT_EQ(bj::serialize(taken.at(0)), R"({"id":1,"tags":[{"name":"t0"}]})");

  // _count, with and without a where, against counting pairs by hand.
  bj::value counted = Data("query", R"({"model":"Post","action":"findMany","args":{"orderBy":{"id":"asc"},"select":{"id":true,"_count":{"select":{"tags":true,"topics":{"where":{"rank":5}}}}}}})");
  EXPECT_EQ(bj::serialize(counted),
            Sql("SELECT json_build_object('tags', (SELECT count(*) FROM \"_PostToTag\" j WHERE j.\"A\" = p.id), "
                "'topics', (SELECT count(*) FROM \"_topics\" j JOIN tag ON tag.name = j.\"B\" WHERE j.\"A\" = p.id AND tag.rank = 5)) "
                "AS \"_count\", p.id FROM post p ORDER BY p.id"));

  // Ordered by the number of pairs, at the top and per parent.
  bj::value byCount = Data("query", R"({"model":"Post","action":"findMany","args":{"orderBy":[{"tags":{"_count":"desc"}},{"id":"asc"}],"select":{"id":true}}})");
  EXPECT_EQ(bj::serialize(byCount),
            Sql("SELECT p.id FROM post p ORDER BY (SELECT count(*) FROM \"_PostToTag\" j WHERE j.\"A\" = p.id) DESC, p.id"));
  bj::value tagsByCount = Data("query", R"({"model":"Post","action":"findUnique","args":{"where":{"id":2},"select":{"id":true,"tags":{"select":{"name":true},"orderBy":[{"topicsOf":{"_count":"desc"}},{"name":"desc"}],"take":3}}}})");
  EXPECT_EQ(bj::serialize(tagsByCount.at("tags")),
            Sql("SELECT tag.name FROM tag JOIN \"_PostToTag\" j ON j.\"B\" = tag.name WHERE j.\"A\" = 2 ORDER BY "
                "(SELECT count(*) FROM _topics t WHERE t.\"B\" = tag.name) DESC, tag.name DESC LIMIT 3"));

  // From the other side, nested a level deeper: each tag's posts with
  // their topics.
  bj::value back = Data("query", R"({"model":"Tag","action":"findUnique","args":{"where":{"name":"t5"},"include":{"topicsOf":{"orderBy":{"id":"asc"},"include":{"topics":{"orderBy":{"name":"asc"}}}}}}})");
  EXPECT_EQ(bj::serialize(back),
            R"({"name":"t5","rank":5,"topicsOf":[{"id":1,"title":"p1","topics":[{"name":"t5","rank":5}]},{"id":2,"title":"p2","topics":[{"name":"t0","rank":0},{"name":"t5","rank":5}]}]})");
}

TEST_F(ManyToManyE2E, SelfRelationLoadsBothSides) {
  SeedByHand();
  bj::value users = Data("query", R"({"model":"User","action":"findMany","args":{"orderBy":{"id":"asc"},"include":{"followers":{"select":{"id":true},"orderBy":{"id":"asc"}},"following":{"select":{"id":true},"orderBy":{"id":"asc"}},"_count":true}}})");
  EXPECT_EQ(bj::serialize(users),
            Sql("SELECT json_build_object('followers', (SELECT count(*) FROM _follows WHERE \"A\" = u.id), "
                "'following', (SELECT count(*) FROM _follows WHERE \"B\" = u.id)) AS \"_count\", "
                "coalesce((SELECT json_agg(json_build_object('id', \"B\") ORDER BY \"B\") FROM _follows WHERE \"A\" = u.id), '[]') AS followers, "
                "coalesce((SELECT json_agg(json_build_object('id', \"A\") ORDER BY \"A\") FROM _follows WHERE \"B\" = u.id), '[]') AS following, "
                "u.id FROM \"user\" u ORDER BY u.id"));
}

TEST_F(ManyToManyE2E, RelationFiltersGoThroughTheJoinTable) {
  SeedByHand();
  struct Case {
    const char* where;  // of Post
    const char* sql;    // the condition on post p by hand
  };
  const Case cases[] = {
      {R"({"tags":{"some":{"rank":{"gte":4}}}})",
       "EXISTS (SELECT 1 FROM \"_PostToTag\" j JOIN tag ON tag.name = j.\"B\" WHERE j.\"A\" = p.id AND tag.rank >= 4)"},
      {R"({"tags":{"every":{"rank":{"gte":1}}}})",
       "NOT EXISTS (SELECT 1 FROM \"_PostToTag\" j JOIN tag ON tag.name = j.\"B\" WHERE j.\"A\" = p.id AND tag.rank < 1)"},
      {R"({"tags":{"none":{}}})", "NOT EXISTS (SELECT 1 FROM \"_PostToTag\" j WHERE j.\"A\" = p.id)"},
      {R"({"topics":{"some":{"topicsOf":{"some":{"id":1}}}}})",
       "EXISTS (SELECT 1 FROM _topics j JOIN _topics k ON k.\"B\" = j.\"B\" WHERE j.\"A\" = p.id AND k.\"A\" = 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    bj::value got = Data("query", std::string(R"({"model":"Post","action":"findMany","args":{"select":{"id":true},"orderBy":{"id":"asc"},"where":)") + c.where + "}}");
    EXPECT_EQ(bj::serialize(got), Sql(std::string("SELECT p.id FROM post p WHERE ") + c.sql + " ORDER BY p.id"));
  }
  // A self-relation: users followed by someone who follows user 3.
  bj::value users = Data("query", R"({"model":"User","action":"findMany","args":{"select":{"id":true},"orderBy":{"id":"asc"},"where":{"following":{"some":{"followers":{"some":{"id":3}}}}}}})");
  EXPECT_EQ(bj::serialize(users),
            Sql("SELECT u.id FROM \"user\" u WHERE EXISTS (SELECT 1 FROM _follows f JOIN _follows g ON g.\"A\" = f.\"A\" "
                "WHERE f.\"B\" = u.id AND g.\"B\" = 3) ORDER BY u.id"));
}



TEST_F(ManyToManyE2E, WritesAddAndRemovePairs) {
  Push();
  const auto pairs = [&] {
    return Sql("SELECT \"A\" AS a, \"B\" AS b FROM \"_PostToTag\" ORDER BY 1, 2");
  };
  const auto mutate = [&](const std::string& action, const std::string& args) {
    return bj::serialize(Data("mutation", R"({"model":"Post","action":")" + action + R"(","args":)" + args + "}"));
  };
  Exec("INSERT INTO tag (name) VALUES ('a'), ('b'), ('c')");

  // create with connect (one and a list) and create.
  EXPECT_EQ(mutate("create", R"({"data":{"title":"one","tags":{"connect":[{"name":"a"},{"name":"b"}],"create":{"name":"new","rank":3}}},"include":{"tags":{"orderBy":{"name":"asc"}}}})"),
            R"({"id":1,"tags":[{"name":"a","rank":0},{"name":"b","rank":0},{"name":"new","rank":3}],"title":"one"})");
  EXPECT_EQ(pairs(), R"([{"a":1,"b":"a"},{"a":1,"b":"b"},{"a":1,"b":"new"}])");
  EXPECT_EQ(mutate("create", R"({"data":{"title":"two","tags":{"connect":{"name":"a"}}},"select":{"id":true}})"),
            R"({"id":2})");
  EXPECT_EQ(pairs(), R"([{"a":1,"b":"a"},{"a":1,"b":"b"},{"a":1,"b":"new"},{"a":2,"b":"a"}])");

  // An update of relation writes alone; a pair already there is no error.
  EXPECT_EQ(mutate("update", R"({"where":{"id":2},"data":{"tags":{"connect":[{"name":"a"},{"name":"c"}]}},"select":{"id":true,"_count":{"select":{"tags":true}}}})"),
            R"({"_count":{"tags":2},"id":2})");
  EXPECT_EQ(pairs(), R"([{"a":1,"b":"a"},{"a":1,"b":"b"},{"a":1,"b":"new"},{"a":2,"b":"a"},{"a":2,"b":"c"}])");
  // disconnect: a paired record, one not paired, one that does not exist.
  mutate("update", R"({"where":{"id":1},"data":{"tags":{"disconnect":[{"name":"b"},{"name":"c"},{"name":"gone"}]}}})");
  EXPECT_EQ(pairs(), R"([{"a":1,"b":"a"},{"a":1,"b":"new"},{"a":2,"b":"a"},{"a":2,"b":"c"}])");
  // set replaces the whole set, also with the empty list.
  mutate("update", R"({"where":{"id":1},"data":{"title":"uno","tags":{"set":[{"name":"c"},{"name":"b"}]}}})");
  EXPECT_EQ(pairs(), R"([{"a":1,"b":"b"},{"a":1,"b":"c"},{"a":2,"b":"a"},{"a":2,"b":"c"}])");
  mutate("update", R"({"where":{"id":2},"data":{"tags":{"set":[]}}})");
  EXPECT_EQ(pairs(), R"([{"a":1,"b":"b"},{"a":1,"b":"c"}])");
  EXPECT_EQ(Sql("SELECT title FROM post ORDER BY id"), R"([{"title":"uno"},{"title":"two"}])");

  // From the other side, through the named relation.
  EXPECT_EQ(bj::serialize(Data("mutation", R"({"model":"Tag","action":"update","args":{"where":{"name":"c"},"data":{"topicsOf":{"connect":{"id":2}}},"select":{"name":true}}})")),
            R"({"name":"c"})");
  EXPECT_EQ(Sql("SELECT \"A\" AS a, \"B\" AS b FROM _topics"), R"([{"a":2,"b":"c"}])");

  // Deleting a record removes its pairs on either side.
  Data("mutation", R"({"model":"Tag","action":"delete","args":{"where":{"name":"c"}}})");
  EXPECT_EQ(pairs(), R"([{"a":1,"b":"b"}])");
  EXPECT_EQ(Sql("SELECT count(*)::int AS n FROM _topics"), R"([{"n":0}])");
  Data("mutation", R"({"model":"Post","action":"delete","args":{"where":{"id":1}}})");
  EXPECT_EQ(pairs(), "[]");
}

TEST_F(ManyToManyE2E, FailedWritesLeaveNothingAndTargetsNeedAUniqueWhere) {
  Push();
  Exec("INSERT INTO tag (name) VALUES ('a')");
  Run({
      // A connect of a missing record undoes the created post and its pairs.
      {"mutation", R"({"model":"Post","action":"create","args":{"data":{"title":"x","tags":{"connect":[{"name":"a"},{"name":"nope"}]}}}})", "",
       errorMessage("connect: no record of model 'Tag' matches the where of relation 'tags'",
                    R"({"kind":"RecordNotFound","model":"Tag"})")},
      {"mutation", R"({"model":"Post","action":"create","args":{"data":{"title":"x","tags":{"connect":{"rank":0}}}}})", "",
       errorMessage("connect on model 'Tag' needs a unique where: give name",
                    R"({"kind":"InvalidArgument","path":["data","tags","connect"]})")},
      {"mutation", R"({"model":"Post","action":"create","args":{"data":{"title":"x","tags":{"set":[]}}}})", "",
       errorMessage("relation 'tags' of model 'Post' does not take 'set' in create data",
                     R"({"kind":"InvalidArgument","path":["data","tags","set"]})")},
      {"mutation", R"({"model":"Post","action":"update","args":{"where":{"id":1},"data":{"tags":{"disconnect":true}}}})", "",
       errorMessage("relation 'tags' of model 'Post': 'disconnect' takes a where or a list of them",
                    R"({"kind":"InvalidArgument","path":["data","tags","disconnect"]})")},
      {"mutation", R"({"model":"Post","action":"update","args":{"where":{"id":1},"data":{"tags":{"set":[{"name":"a"}]}}}})", "",
       errorMessage("record not found for update in model 'Post'", R"({"kind":"RecordNotFound","model":"Post"})")},
  });
  EXPECT_EQ(Sql("SELECT (SELECT count(*) FROM post)::int AS posts, (SELECT count(*) FROM \"_PostToTag\")::int AS pairs"),
            R"([{"pairs":0,"posts":0}])");
  // The join table is no model of requests.
  EXPECT_EQ(RawAnswer("query", R"({"model":"_PostToTag","action":"findMany"})"),
            R"("error":)" + errorMessage("model '_PostToTag' not found") + "}");
}

TEST_F(ManyToManyE2E, SelfRelationAndInteractiveTransactions) {
  Push();
  Exec("INSERT INTO \"user\" (id) VALUES (1), (2), (3)");
  const auto follows = [&] { return Sql("SELECT \"A\" AS a, \"B\" AS b FROM _follows ORDER BY 1, 2"); };
  const bj::value tx = Call("transaction.begin", "{}");
  const std::string id(tx.at("txId").as_string());
  const auto txMutation = [&](const std::string& args) {
    return bj::serialize(Call("transaction.mutation", R"({"txId":")" + id + R"(","model":"User","action":"update","args":)" + args + "}"));
  };
  // User 1 follows 2 and 3: 1 is among their followers.
  EXPECT_EQ(txMutation(R"({"where":{"id":1},"data":{"following":{"connect":[{"id":2},{"id":3}]}},"include":{"following":{"select":{"id":true}}}})"),
            R"({"data":{"following":[{"id":2},{"id":3}],"id":1}})");
  EXPECT_EQ(txMutation(R"({"where":{"id":2},"data":{"followers":{"create":{"id":4}}},"select":{"id":true,"followers":{"select":{"id":true}}}})"),
            R"({"data":{"followers":[{"id":1},{"id":4}],"id":2}})");
  // Not visible outside before the commit.
  EXPECT_EQ(follows(), "[]");
  EXPECT_EQ(bj::serialize(Call("transaction.commit", R"({"txId":")" + id + R"("})")), R"({"success":true})");
  EXPECT_EQ(follows(), R"([{"a":2,"b":1},{"a":2,"b":4},{"a":3,"b":1}])");

  // A rolled-back transaction leaves the pairs as they were.
  const bj::value tx2 = Call("transaction.begin", "{}");
  const std::string id2(tx2.at("txId").as_string());
  Call("transaction.mutation", R"({"txId":")" + id2 + R"(","model":"User","action":"update","args":{"where":{"id":2},"data":{"followers":{"set":[]}}}})");
  Call("transaction.rollback", R"({"txId":")" + id2 + R"("})");
  EXPECT_EQ(follows(), R"([{"a":2,"b":1},{"a":2,"b":4},{"a":3,"b":1}])");
}

}  // namespace
}  // namespace kestrum::e2e
