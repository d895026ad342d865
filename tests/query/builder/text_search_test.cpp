// Full-text search: the `search` filter, the `_searchRank` ordering, the
// @@searchIndex index, and the arguments refused before anything is built.
#include "fixture.h"

namespace kestrum::builder {
namespace {

using namespace testing;

// datasource db { searchConfig = <config> }  (none when empty)
// model Article { id Int @id; title String; body String?; views Int;
//   tags String[]; @@searchIndex([title, body]<, config: ...>) }
schema::Schema ArticleSchema(std::string datasourceConfig, const char* indexConfig) {
  schema::Schema s;
  schema::Datasource ds;
  ds.name = "db";
  ds.provider = "postgresql";
  // An empty argument leaves the property out altogether instead of storing a blank name, so the
  // builder has to fall back to its own default.
  if (!datasourceConfig.empty()) ds.properties["searchConfig"] = datasourceConfig;
  s.datasources.push_back(ds);
  // Covers the field kinds that search treats differently: title is a plain String, body may be
  // null, and views and tags are refused because one is an Int and the other a list.
  schema::Model m = M("Article", {F("id", "Int").Id(), F("title", "String"),
                                  F("body", "String").Optional(), F("views", "Int"),
                                  F("tags", "String").List()});
  // "_0" is the key of the attribute's first positional argument, here the list of fields.
  schema::Args args{{"_0", bj::array{"title", "body"}}};
  // Null leaves out the index's own config, so the datasource setting or the default decides.
  if (indexConfig != nullptr) args["config"] = indexConfig;
  // This is the model's sole attribute, which is why the index test below can edit it as
  // attributes[0].
  m.attributes.push_back(schema::ModelAttribute{"searchIndex", args});
  s.models.push_back(std::move(m));
  return s;
}

constexpr const char* kSelect = R"(SELECT "id", "title", "body", "views", "tags" FROM "article")";

// Returns an owned string. Callers keep it in a named variable, because the case tables take it
// through c_str().
std::string Sql(const char* rest) { return std::string(kSelect) + rest; }

// The configuration is bound as an argument, not written into the SQL, and once for each function
// that takes it. A single search therefore has three arguments: the name twice, then the text.
TEST(TextSearch, FilterAndRankGoldenSql) {
  const schema::Schema s = ArticleSchema("", nullptr);
  const Builder b("postgresql", s);
  // websearch_to_tsquery raises no syntax error on odd input, so text such as "fox & dog" can be
  // bound exactly as typed.
  const std::string search = Sql(
      R"( WHERE to_tsvector($1::regconfig, "title") @@ websearch_to_tsquery($2::regconfig, $3))");
  const std::string english = Sql(
      R"( WHERE to_tsvector($1::regconfig, "body") @@ websearch_to_tsquery($2::regconfig, $3) AND "views" > $4)");
  // The same text as nested below: a NOT around the field and a not inside it are two spellings
  // that must build one statement.
  const std::string negated = Sql(
      R"( WHERE NOT (to_tsvector($1::regconfig, "title") @@ websearch_to_tsquery($2::regconfig, $3)))");
  const std::string nested = Sql(
      R"( WHERE NOT (to_tsvector($1::regconfig, "title") @@ websearch_to_tsquery($2::regconfig, $3)))");
  // The vector of a null body is null, and joining null to the title's vector would make the whole
  // rank null; coalesce puts an empty vector in its place. With two fields the configuration is
  // bound three times, once per field and once for the query, so the text is $4.
  const std::string rank = Sql(
      R"( ORDER BY ts_rank(coalesce(to_tsvector($1::regconfig, "title"), ''::tsvector) || coalesce(to_tsvector($2::regconfig, "body"), ''::tsvector), websearch_to_tsquery($3::regconfig, $4)) DESC)");
  // Placeholders are numbered in the order of the text: $1 to $3 for the filter, $4 to $6 for the
  // rank, $7 for the limit. The english setting belongs to the rank alone, so the filter keeps
  // simple.
  const std::string both = Sql(
      R"( WHERE to_tsvector($1::regconfig, "title") @@ websearch_to_tsquery($2::regconfig, $3) ORDER BY ts_rank(coalesce(to_tsvector($4::regconfig, "title"), ''::tsvector), websearch_to_tsquery($5::regconfig, $6)) ASC, "id" DESC LIMIT $7)");
  RunCases(b, &Builder::BuildFindMany, "findMany",
           {
               {"search, default configuration", "Article",
                R"({"where": {"title": {"search": "fox & dog"}}})", search.c_str(),
                R"(["simple", "simple", "fox & dog"])"},
               {"searchConfig beside it, with another operator", "Article",
                R"({"where": {"body": {"searchConfig": "english", "search": "running"}, "views": {"gt": 1}}})",
                english.c_str(), R"(["english", "english", "running", 1])"},
               // The empty query matches nothing; the database says so.
               {"empty text is sent as it is", "Article", R"({"where": {"title": {"search": ""}}})",
                search.c_str(), R"(["simple", "simple", ""])"},
               {"NOT of a search", "Article", R"({"where": {"NOT": {"title": {"search": "a"}}}})",
                negated.c_str(), R"(["simple", "simple", "a"])"},
               {"not: {search}", "Article", R"({"where": {"title": {"not": {"search": "a"}}}})",
                nested.c_str(), R"(["simple", "simple", "a"])"},
               {"rank over two fields", "Article",
                R"({"orderBy": {"_searchRank": {"fields": ["title", "body"], "search": "fox", "sort": "desc"}}})",
                rank.c_str(), R"(["simple", "simple", "simple", "fox"])"},
               {"filter, rank, another term and take", "Article",
                R"({"where": {"title": {"search": "x"}}, "orderBy": [{"_searchRank": {"fields": ["title"], "search": "y", "sort": "asc", "searchConfig": "english"}}, {"id": "desc"}], "take": 5})",
                both.c_str(), R"(["simple", "simple", "x", "english", "english", "y", 5])"},
           });
}

// The order of precedence is the searchConfig in the query, then the datasource's, then simple.
TEST(TextSearch, DatasourceSearchConfigIsTheDefault) {
  const schema::Schema s = ArticleSchema("english", nullptr);
  const Builder b("postgresql", s);
  // Both cases expect this same SQL, since the configuration is an argument; which setting won
  // shows only in the bound values.
  const std::string search = Sql(
      R"( WHERE to_tsvector($1::regconfig, "title") @@ websearch_to_tsquery($2::regconfig, $3))");
  RunCases(b, &Builder::BuildFindMany, "findMany",
           {
               {"datasource default", "Article", R"({"where": {"title": {"search": "a"}}})",
                search.c_str(), R"(["english", "english", "a"])"},
               {"searchConfig wins", "Article",
                R"({"where": {"title": {"search": "a", "searchConfig": "simple"}}})", search.c_str(),
                R"(["simple", "simple", "a"])"},
           });
  // The index takes the same default.
  const auto constraints = b.TableConstraints(s.models[0]);
  // Calling back() on an empty vector is undefined, so the test must stop here if there are no
  // constraints.
  ASSERT_FALSE(constraints.empty());
  // A DDL statement cannot take bind parameters, so here the configuration is a quoted literal. It
  // must also be spelled out: PostgreSQL accepts only the form of to_tsvector that names its
  // configuration in an index expression, as the other depends on a session setting.
  EXPECT_EQ(constraints.back().definition,
            R"(USING gin ((to_tsvector('english'::regconfig, "title")), (to_tsvector('english'::regconfig, "body"))))");
}

// A refused case expects no SQL and no arguments, but a message and a path. The path lists the
// object keys and array positions leading to the faulty value, so a search inside the first AND
// entry gives "where", "AND", 0, "title", "search".
TEST(TextSearch, BadInputIsRefusedWithItsPath) {
  const schema::Schema s = ArticleSchema("", nullptr);
  const Builder b("postgresql", s);
  // The shared start of the message; a case appends the value it passed, as JSON text.
  const std::string rankHelp =
      "orderBy: _searchRank takes {fields: [...], search: \"text\", sort: \"asc\" | \"desc\"}, got ";
  // The message joined from rankHelp is a temporary whose c_str() stays valid until this whole
  // call ends, so the case table has to stay inside the call. A missing key is reported at
  // _searchRank itself, a wrong one at its own path.
  RunCases(
      b, &Builder::BuildFindMany, "findMany",
      {
          {"search on an Int field", "Article", R"({"where": {"views": {"search": "1"}}})", nullptr,
           "[]",
           "search: field 'views' of model 'Article' is not a String field; only String fields can be searched",
           R"(["where","views","search"])"},
          {"search on a String list", "Article", R"({"where": {"tags": {"search": "a"}}})", nullptr,
           "[]",
           "search: field 'tags' of model 'Article' is not a String field; only String fields can be searched",
           R"(["where","tags","search"])"},
          {"search text not a string", "Article", R"({"where": {"AND": [{"title": {"search": 3}}]}})",
           nullptr, "[]", "search on field 'title' of model 'Article' takes a string, got 3",
           R"(["where","AND",0,"title","search"])"},
          {"bad searchConfig", "Article",
           R"({"where": {"title": {"search": "a", "searchConfig": ""}}})", nullptr, "[]",
           "searchConfig must be the name of a text search configuration, got \"\"",
           R"(["where","title","searchConfig"])"},
          {"rank not an object", "Article", R"({"orderBy": {"_searchRank": "desc"}})", nullptr, "[]",
           (rankHelp + "\"desc\"").c_str(), R"(["orderBy","_searchRank"])"},
          {"rank of an unknown field", "Article",
           R"({"orderBy": [{"id": "asc"}, {"_searchRank": {"fields": ["title", "nope"], "search": "a", "sort": "desc"}}]})",
           nullptr, "[]", "orderBy: _searchRank field \"nope\" not found in model 'Article'",
           R"(["orderBy",1,"_searchRank","fields",1])"},
          {"rank of an Int field", "Article",
           R"({"orderBy": {"_searchRank": {"fields": ["views"], "search": "a", "sort": "desc"}}})",
           nullptr, "[]",
           "orderBy: _searchRank field 'views' of model 'Article' is not a String field; only String fields can be searched",
           R"(["orderBy","_searchRank","fields",0])"},
          {"rank without search", "Article",
           R"({"orderBy": {"_searchRank": {"fields": ["title"], "sort": "desc"}}})", nullptr, "[]",
           "orderBy: _searchRank needs a \"search\" text", R"(["orderBy","_searchRank"])"},
          {"rank without fields", "Article",
           R"({"orderBy": {"_searchRank": {"fields": [], "search": "a", "sort": "desc"}}})", nullptr,
           "[]", "orderBy: _searchRank fields must be a non-empty list of field names",
           R"(["orderBy","_searchRank","fields"])"},
          {"rank without sort", "Article",
           R"({"orderBy": {"_searchRank": {"fields": ["title"], "search": "a"}}})", nullptr, "[]",
           "orderBy: _searchRank needs a \"sort\" direction", R"(["orderBy","_searchRank"])"},
          {"rank with a bad sort", "Article",
           R"({"orderBy": {"_searchRank": {"fields": ["title"], "search": "a", "sort": "up"}}})",
           nullptr, "[]",
           "orderBy: invalid direction for _searchRank: expected \"asc\" or \"desc\", got \"up\"",
           R"(["orderBy","_searchRank","sort"])"},
          {"rank with an unknown key", "Article",
           R"({"orderBy": {"_searchRank": {"fields": ["title"], "search": "a", "sort": "asc", "nulls": "last"}}})",
           nullptr, "[]",
           "orderBy: unknown key 'nulls' for _searchRank: expected fields, search, sort, searchConfig",
           R"(["orderBy","_searchRank","nulls"])"},
          {"rank with distinct", "Article",
           R"({"distinct": ["title"], "orderBy": {"_searchRank": {"fields": ["title"], "search": "a", "sort": "asc"}}})",
           nullptr, "[]",
           "orderBy: _searchRank is only supported by findMany, findFirst and findUnique (not with cursor, distinct, in relations or groupBy)",
           R"(["orderBy"])"},
      });
  // A cursor page cannot seek past a rank.
  const auto r = b.BuildFindManyCursorPaginated(
      "Article", Obj(R"({"cursor": {"id": 1}, "orderBy": {"_searchRank": {"fields": ["title"], "search": "a", "sort": "asc"}}})"));
  // The checks below read the error, which exists only if the build failed.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidArgument);
  // The path stops at orderBy, as in the distinct case above: the rank itself is well formed but
  // cannot be used with this kind of query.
  EXPECT_EQ(PathText(r.error()), R"(["orderBy"])");
}

TEST(TextSearch, SearchIndexDdl) {
  // A null config means that the index names none, and an empty datasource means that the
  // datasource names none.
  struct C {
    const char* name;
    std::string datasource;
    const char* config;
    const char* statement;
  };
  // The list type is written out because bare braces would not tell the compiler the element type.
  // The cases cover the default, an index config that overrides the datasource's, and a quote,
  // which is doubled inside the literal.
  for (const C& c : std::initializer_list<C>{
           {"default simple", "", nullptr,
            R"(CREATE INDEX IF NOT EXISTS "article_title_body_search_idx" ON "article" USING gin ((to_tsvector('simple'::regconfig, "title")), (to_tsvector('simple'::regconfig, "body"))))"},
           {"config given", "simple", "english",
            R"(CREATE INDEX IF NOT EXISTS "article_title_body_search_idx" ON "article" USING gin ((to_tsvector('english'::regconfig, "title")), (to_tsvector('english'::regconfig, "body"))))"},
           // Schema text never reaches the statement unquoted.
           {"quote in config", "", "it's",
            R"(CREATE INDEX IF NOT EXISTS "article_title_body_search_idx" ON "article" USING gin ((to_tsvector('it''s'::regconfig, "title")), (to_tsvector('it''s'::regconfig, "body"))))"},
       }) {
    SCOPED_TRACE(c.name);
    const schema::Schema s = ArticleSchema(c.datasource, c.config);
    const Builder b("postgresql", s);
    const auto constraints = b.TableConstraints(s.models[0]);
    // An ASSERT, since the lines below index element 1.
    ASSERT_EQ(constraints.size(), 2u);  // the primary key, the search index
    EXPECT_EQ(constraints[1].kind, ConstraintKind::kIndex);
    // The default name joins the table, the indexed fields and a fixed ending: article, title,
    // body, search_idx.
    EXPECT_EQ(b.BuildAddConstraint(s.models[0], constraints[1]), c.statement);
    // Dropping needs just the index name, because in PostgreSQL an index is dropped by its own
    // name without naming the table.
    EXPECT_EQ(b.BuildDropConstraint(s.models[0], constraints[1]),
              R"(DROP INDEX IF EXISTS "article_title_body_search_idx")");
  }
  // Fields that are no String fields, and names matching none, are left
  // out; none left gives no index.
  schema::Schema s = ArticleSchema("", nullptr);
  // An Int field, a list and an unknown name: nothing usable is left, so the constraints shrink to
  // the primary key.
  s.models[0].attributes[0].args["_0"] = bj::array{"views", "tags", "nope"};
  // Has no effect on the first check, where no index is built, but is in place for the second.
  s.models[0].attributes[0].args["name"] = "custom";
  const Builder b("postgresql", s);
  EXPECT_EQ(b.TableConstraints(s.models[0]).size(), 1u);
  // The model is changed after the builder was made; the new fields count because the model is
  // passed in again with the call. Of the two, views is dropped and body remains.
  s.models[0].attributes[0].args["_0"] = bj::array{"views", "body"};
  const auto constraints = b.TableConstraints(s.models[0]);
  ASSERT_EQ(constraints.size(), 2u);
  // A given name replaces the one derived from the table and fields.
  EXPECT_EQ(constraints[1].name, "custom");
  EXPECT_EQ(constraints[1].definition, R"(USING gin ((to_tsvector('simple'::regconfig, "body"))))");
}

}  // namespace
}  // namespace kestrum::builder
