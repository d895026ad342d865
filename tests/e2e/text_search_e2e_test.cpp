// Full-text search over the real binary and a real database: `search`
// filters and `_searchRank` orders checked against hand-written SQL over
// the same rows (stemming, empty texts, NULL columns), the pushed
// @@searchIndex, and EXPLAIN showing that the filter uses it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "e2e/query_fixture.h"

namespace kestrum::e2e {
namespace {

namespace bj = boost::json;

const std::string kSearchSchema = R"(datasource db {
  provider     = "postgresql"
  url          = env("DATABASE_URL")
  searchConfig = "english"
}

model Article {
  id    Int     @id
  title String
  body  String?
  views Int     @default(0)

  @@searchIndex([title, body])
}
)";

class TextSearchE2E : public QueryE2E {
 protected:
  TextSearchE2E() : QueryE2E(kSearchSchema, "Successfully pushed 1 models and 0 enums") {}

  bj::value Result(const std::string& method, const std::string& params) {
    const int id = nextId_++;
    const std::string req = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                            method + R"(","params":)" + params + "}";
    auto got = proc_->Call(req);
    EXPECT_TRUE(got.has_value()) << req << "\n" << proc_->Stderr();
    if (!got) return nullptr;
    auto v = json::Parse(*got);
    EXPECT_TRUE(v && v->is_object()) << *got;
    if (!v || !v->is_object()) return nullptr;
    const bj::value* result = v->as_object().if_contains("result");
    EXPECT_NE(result, nullptr) << req << "\n" << *got;
    return result != nullptr ? *result : bj::value(nullptr);
  }
  static std::vector<int64_t> Ids(const bj::value& rows) {
    std::vector<int64_t> ids;
    if (!rows.is_array()) return ids;
    for (const bj::value& r : rows.as_array()) ids.push_back(r.as_object().at("id").as_int64());
    return ids;
  }
  std::vector<int64_t> EngineIds(const std::string& args) {
    bj::value r = Result("query", R"({"model":"Article","action":"findMany","args":)" + args + "}");
    return Ids(r.is_object() ? r.as_object().at("data") : r);
  }
  // The ids of `sql` run with the one argument `text`.
  std::vector<int64_t> SqlIds(const std::string& sql, const std::string& text) {
    return Ids(Result("db.queryRaw",
                      R"({"query":)" + QuoteJson(sql) + R"(,"args":[)" + QuoteJson(text) + "]}"));
  }
  std::string Plan(const std::string& sql, const std::string& args) {
    bj::value plan = Result("db.queryRaw", R"({"query":)" + QuoteJson("EXPLAIN " + sql) +
                                               R"(,"args":)" + args + "}");
    std::string text;
    if (plan.is_array()) {
      for (const bj::value& line : plan.as_array()) {
        text += std::string(line.as_object().at("QUERY PLAN").as_string()) + "\n";
      }
    }
    return text;
  }
  void SeedArticles() {
    Push();
    Run({{"mutation", R"({"model":"Article","action":"createMany","args":{"data":[{"id":1,"title":"Running foxes","body":"The quick brown fox jumps"},{"id":2,"title":"A runner's guide","body":null},{"id":3,"title":"Cats sleep","body":"it runs daily; fox and fox again"},{"id":4,"title":"","body":null},{"id":5,"title":"Dogs","body":"Jumping over the lazy dog"},{"id":6,"title":"Fox","body":"running fox runs"}]}})",
          R"({"data":{"count":6}})"}});
  }
};

// Every text, on each field, as it is and under NOT, against the same
// condition written by hand; the configuration the datasource's
// (english, stemming) unless given.
TEST_F(TextSearchE2E, SearchFiltersMatchHandWrittenSql) {
  SeedArticles();
  const std::vector<std::string> texts = {
      "run",  "fox",   "\"quick brown\"", "fox -running", "runner or dog", "jumped",
      "",     "   ",   "the",             "!!!",          "'; DROP TABLE article; --"};
  struct Form {
    const char* field;
    const char* config;  // "" for the default
  };
  for (const Form& f : {Form{"title", ""}, Form{"body", ""}, Form{"title", "simple"},
                        Form{"body", "english"}}) {
    const std::string cfg = *f.config ? f.config : "english";
    const std::string cond = "to_tsvector('" + cfg + "', " + f.field + ") @@ websearch_to_tsquery('" +
                             cfg + "', $1)";
    for (const std::string& text : texts) {
      SCOPED_TRACE(std::string(f.field) + " " + cfg + " " + text);
      std::string op = R"({"search":)" + QuoteJson(text);
      if (*f.config) op += R"(,"searchConfig":")" + std::string(f.config) + "\"";
      op += "}";
      const std::string where = "{\"" + std::string(f.field) + "\":" + op + "}";
      const std::string tail = R"(,"select":{"id":true},"orderBy":{"id":"asc"}})";
      EXPECT_EQ(EngineIds(R"({"where":)" + where + tail),
                SqlIds("SELECT id FROM article WHERE " + cond + " ORDER BY id", text));
      EXPECT_EQ(EngineIds(R"({"where":{"NOT":)" + where + "}" + tail),
                SqlIds("SELECT id FROM article WHERE NOT (" + cond + ") ORDER BY id", text));
    }
  }
  // What the cases above rest on: stemming finds "Running" and "runs" for
  // "run" but not "runner's"; an empty or stop-word text finds nothing and
  // its NOT every row whose column is not NULL.
  const std::string tail = R"(,"select":{"id":true},"orderBy":{"id":"asc"}})";
  EXPECT_EQ(EngineIds(R"({"where":{"title":{"search":"run"}})" + tail), (std::vector<int64_t>{1}));
  EXPECT_EQ(EngineIds(R"({"where":{"body":{"search":"run"}})" + tail), (std::vector<int64_t>{3, 6}));
  EXPECT_EQ(EngineIds(R"({"where":{"title":{"search":"run","searchConfig":"simple"}})" + tail),
            (std::vector<int64_t>{}));
  EXPECT_EQ(EngineIds(R"({"where":{"body":{"search":" "}})" + tail), (std::vector<int64_t>{}));
  EXPECT_EQ(EngineIds(R"({"where":{"NOT":{"body":{"search":"the"}}})" + tail),
            (std::vector<int64_t>{1, 3, 5, 6}));
  EXPECT_EQ(EngineIds(R"({"where":{"OR":[{"title":{"search":"fox"}},{"body":{"search":"fox"}}]})" + tail),
            (std::vector<int64_t>{1, 3, 6}));
  // Count and findFirst take the same filter.
  Run({{"query", R"({"model":"Article","action":"count","args":{"where":{"body":{"search":"fox"}}}})",
        R"({"data":3})"},
       {"query", R"({"model":"Article","action":"findFirst","args":{"where":{"title":{"search":"dog"}},"select":{"id":true}}})",
        R"({"data":{"id":5}})"}});
}

// The rank orders as ts_rank over both fields (NULL bodies as no words)
// does by hand, and is not part of the rows.
TEST_F(TextSearchE2E, RankOrdersAsHandWrittenSql) {
  SeedArticles();
  for (const char* text : {"fox", "fox run", "dog", ""}) {
    for (const char* sort : {"desc", "asc"}) {
      SCOPED_TRACE(std::string(text) + " " + sort);
      const std::string rank =
          "ts_rank(to_tsvector('english', coalesce(title, '')) || to_tsvector('english', "
          "coalesce(body, '')), websearch_to_tsquery('english', $1))";
      EXPECT_EQ(EngineIds(R"({"orderBy":[{"_searchRank":{"fields":["title","body"],"search":)" +
                          QuoteJson(text) + R"(,"sort":")" + sort +
                          R"("}},{"id":"asc"}],"select":{"id":true}})"),
                SqlIds("SELECT id FROM article ORDER BY " + rank + " " + sort + ", id", text));
    }
  }
  // With a filter and a page (the order ts_rank gives, checked above); the
  // rows hold their fields only.
  Run({{"query", R"({"model":"Article","action":"findMany","args":{"where":{"body":{"search":"fox"}},"orderBy":[{"_searchRank":{"fields":["body"],"search":"fox","sort":"desc"}},{"id":"asc"}],"take":2}})",
        R"({"data":[{"body":"it runs daily; fox and fox again","id":3,"title":"Cats sleep","views":0},{"body":"The quick brown fox jumps","id":1,"title":"Running foxes","views":0}]})"}});
}

// Bad input is refused before anything runs, naming the field.
TEST_F(TextSearchE2E, BadInputIsRefused) {
  SeedArticles();
  Run({{"query", R"({"model":"Article","action":"findMany","args":{"where":{"views":{"search":"1"}}}})", "",
        errorMessage("search: field 'views' of model 'Article' is not a String field; only String fields can be searched",
                     R"({"kind":"InvalidArgument","model":"Article","field":"views","path":["where","views","search"]})")},
       {"query", R"({"model":"Article","action":"findMany","args":{"orderBy":{"_searchRank":{"fields":["title","views"],"search":"a","sort":"desc"}}}})", "",
        errorMessage("orderBy: _searchRank field 'views' of model 'Article' is not a String field; only String fields can be searched",
                     R"({"kind":"InvalidArgument","model":"Article","field":"views","path":["orderBy","_searchRank","fields",1]})")},
       {"query", R"({"model":"Article","action":"findMany","args":{"orderBy":{"_searchRank":{"fields":["title"],"sort":"desc"}}}})", "",
        errorMessage("orderBy: _searchRank needs a \"search\" text",
                     R"({"kind":"InvalidArgument","path":["orderBy","_searchRank"]})")},
       // A configuration the server lacks is the server's error.
       {"query", R"({"model":"Article","action":"count","args":{"where":{"title":{"search":"a","searchConfig":"klingon"}}}})", ""},
       {"query", R"({"model":"Article","action":"count"})", R"({"data":6})"}});
}

// Push created the index with the filter's expression for each field; the
// planner uses it for the engine's condition when the configurations
// match, and cannot when they differ.
TEST_F(TextSearchE2E, SearchIndexServesTheFilter) {
  Push();
  bj::value def = Result("db.queryRaw",
                         R"~({"query":"SELECT indexdef FROM pg_indexes WHERE indexname = 'article_title_body_search_idx' AND schemaname = current_schema()"})~");
  ASSERT_TRUE(def.is_array() && def.as_array().size() == 1) << bj::serialize(def);
  const std::string indexdef(def.as_array()[0].as_object().at("indexdef").as_string());
  EXPECT_NE(indexdef.find("USING gin (to_tsvector('english'::regconfig, title), "
                          "to_tsvector('english'::regconfig, body))"),
            std::string::npos)
      << indexdef;

  Run({{"db.executeRaw", R"({"query":"INSERT INTO article (id, title, body) SELECT g, 'title ' || g || CASE WHEN g % 500 = 0 THEN ' running foxes' ELSE '' END, CASE WHEN g % 3 = 0 THEN NULL ELSE 'body ' || (g % 101) END FROM generate_series(1, 30000) g"})",
        R"({"count":30000})"},
       {"db.executeRaw", R"({"query":"ANALYZE article"})", R"({"count":0})"}});
  // The condition exactly as the builder writes it (its golden tests hold
  // the text), with the engine's parameters.
  for (const char* column : {"title", "body"}) {
    SCOPED_TRACE(column);
    const std::string sql = std::string("SELECT id FROM article WHERE to_tsvector($1::regconfig, \"") +
                            column + "\") @@ websearch_to_tsquery($2::regconfig, $3)";
    EXPECT_NE(Plan(sql, R"(["english","english","fox"])").find("article_title_body_search_idx"),
              std::string::npos)
        << Plan(sql, R"(["english","english","fox"])");
    EXPECT_EQ(Plan(sql, R"(["simple","simple","fox"])").find("article_title_body_search_idx"),
              std::string::npos);
  }
  // The engine's own statement is prepared; run often enough for the
  // server to weigh a generic plan (after five runs on a connection), it
  // keeps using the index every time: the index's scan count grows by one
  // per run. The counts reach the statistics when the engine's connection
  // has been idle a moment, hence the wait.
  auto scans = [&] {
    bj::value r = Result("db.queryRaw",
                         R"~({"query":"SELECT idx_scan::int AS n FROM pg_stat_user_indexes WHERE indexrelname = 'article_title_body_search_idx' AND schemaname = current_schema()"})~");
    return r.is_array() && r.as_array().size() == 1 ? r.as_array()[0].as_object().at("n").to_number<int64_t>()
                                                    : int64_t{-1};
  };
  const int64_t before = scans();
  ASSERT_GE(before, 0);
  constexpr int kRuns = 20;
  for (int i = 0; i < kRuns; ++i) {
    Run({{"query", R"({"model":"Article","action":"count","args":{"where":{"title":{"search":"run"}}}})",
          R"({"data":60})"}});
  }
  int64_t after = before;
  for (int wait = 0; wait < 50 && after < before + kRuns; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after = scans();
  }
  EXPECT_GE(after, before + kRuns);
}

}  // namespace
}  // namespace kestrum::e2e
