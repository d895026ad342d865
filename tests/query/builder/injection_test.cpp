// Hostile names and values: request text never reaches the statement text;
// schema names are always quoted; DDL literals are escaped.
#include "fixture.h"

namespace kestrum::builder {
namespace {

using namespace testing;

// Builds statements from text that holds a quote, a semicolon and a DROP, then searches or
// compares the result; no statement is run. J puts that text into JSON patterns, Obj or Arr parses
// them, and a Builder turns them into SQL or an error. The request tests search the SQL for traces
// of the text or compare error messages. The schema tests place similar text in names, defaults
// and enum labels and compare the whole SQL.
constexpr const char* kEvil = R"(x\"; DROP TABLE users; --)";  // JSON-escaped

// Works on JSON text before it is parsed, which is why kEvil carries a backslash: a bare quote
// would end the JSON string and parsing would fail. The pattern {"id": "@"} parses to the value
// x"; DROP TABLE users; --. An '@' cannot be used for anything else in a pattern.
std::string J(const char* pattern) {
  // Substitutes every '@' in `pattern` with the hostile text.
  std::string out;
  for (const char* p = pattern; *p != '\0'; ++p) {
    if (*p == '@') {
      out.append(kEvil);
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

TEST(Injection, RequestTextNeverReachesStatementText) {
  const schema::Schema s = BlogSchema();
  const Builder b("postgresql", s);
  using Fn = BuildFn;
  // `refused`: an argument the builder refuses (an ordering of no field
  // or direction, an aggregate of no field, a cursor value its column
  // cannot take), which must not reach any statement either.
  struct Case { Fn fn; const char* model; std::string args; bool refused = false; };
  const Case cases[] = {
      {&Builder::BuildFindMany, "User", J(R"({"where": {"email": "@", "name": {"contains": "@"}}})")},
      {&Builder::BuildFindMany, "User", J(R"({"where": {"email": {"in": ["@"], "not": {"startsWith": "@"}}}})")},
      {&Builder::BuildFindMany, "User", J(R"({"orderBy": {"id": "@"}})"), true},
      {&Builder::BuildFindMany, "User", J(R"({"orderBy": {"@": "desc"}})"), true},
      {&Builder::BuildFindMany, "User", J(R"({"orderBy": [{"email": "DESC; @"}]})"), true},
      {&Builder::BuildFindMany, "User", J(R"({"select": {"@": true}, "take": "@", "skip": "@"})")},
      {&Builder::BuildFindMany, "User", J(R"({"where": {"email": {"mode": "@", "contains": "@"}}})")},
      {&Builder::BuildCreate, "User", J(R"({"data": {"email": "@", "@": "@"}})")},
      {&Builder::BuildCreateMany, "User", J(R"({"data": [{"email": "@"}, {"email": "@", "@": 1}]})")},
      {&Builder::BuildUpdate, "User", J(R"({"data": {"name": "@"}, "where": {"email": "@"}})")},
      {&Builder::BuildUpsert, "User",
       J(R"({"create": {"email": "@"}, "update": {"name": "@"}, "where": {"email": "@", "@": 1}})")},
      {&Builder::BuildAggregate, "User", J(R"({"_sum": {"@": true}, "_count": {"@": true}})"), true},
      {&Builder::BuildGroupBy, "User", J(R"({"by": ["email", "@"], "having": {"email": "@"}, "orderBy": {"email": "desc"}})")},
      {&Builder::BuildGroupBy, "User", J(R"({"by": ["email"], "orderBy": {"email": "@"}})"), true},
      {&Builder::BuildFindManyCursorPaginated, "User", J(R"({"cursor": {"email": "@"}, "orderBy": {"email": "asc"}})")},
      {&Builder::BuildFindManyCursorPaginated, "User", J(R"({"cursor": {"email": "@", "id": 1}, "orderBy": {"email": "asc"}})")},
      // No whole number: refused as a value of the key.
      {&Builder::BuildFindManyCursorPaginated, "User", J(R"({"cursor": {"id": "@"}, "orderBy": {"id": "asc"}})"), true},
      {&Builder::BuildFindManyCursorPaginated, "User", J(R"({"cursor": {"id": 1}, "orderBy": {"id": "@"}})"), true},
      {&Builder::BuildFindMany, "Post", J(R"({"orderBy": [{"author": {"email": "desc"}}, {"id": "asc"}], "where": {"author": {"is": {"email": "@"}}}})")},
      {&Builder::BuildFindMany, "Post", J(R"({"orderBy": {"author": {"@": "desc"}}})"), true},
      {&Builder::BuildFindMany, "Post", J(R"({"orderBy": {"author": {"email": "@"}}})"), true},
      {&Builder::BuildFindMany, "User", J(R"({"orderBy": {"posts": {"_count": "@"}}})"), true},
      {&Builder::BuildFindMany, "User", J(R"({"orderBy": {"posts": {"@": "asc"}}})"), true},
      {&Builder::BuildFindMany, "User", J(R"({"where": {"role": {"in": ["@"]}}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = (b.*c.fn)(c.model, Obj(c.args));
    if (c.refused) {
      ASSERT_FALSE(r.has_value()) << r->sql;
      EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidArgument) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->sql.find("DROP"), std::string::npos) << r->sql;
    EXPECT_EQ(r->sql.find(';'), std::string::npos) << r->sql;
  }

  auto rel = b.BuildRelationQuery("Post", {"authorId"}, Arr(J(R"(["@"])")),
                                  Obj(J(R"({"where": {"title": "@"}, "orderBy": {"id": "desc"}, "skip": 1})")));
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(rel->sql.find("DROP"), std::string::npos) << rel->sql;
  // A take that is no number is ignored: it reaches neither the text nor
  // the parameters.
  auto take = b.BuildRelationQuery("Post", {"authorId"}, Arr(J(R"(["@"])")), Obj(J(R"({"take": "@;DROP"})")));
  ASSERT_TRUE(take.has_value());
  EXPECT_EQ(take->sql.find("DROP"), std::string::npos) << take->sql;
  EXPECT_EQ(take->args.size(), 1u);
}

TEST(Injection, HostileKeysFailWithoutEcho) {
  const schema::Schema s = BlogSchema();
  const Builder b("postgresql", s);
  // An unknown where key stops the build. The message holds the key as parsed, without the JSON
  // backslash, so the expected text has a plain quote after the x.
  auto where = b.BuildFindMany("User", Obj(J(R"({"where": {"@": 1}})")));
  ASSERT_FALSE(where.has_value());
  EXPECT_EQ(where.error().message(), "field 'x\"; DROP TABLE users; --' not found in model 'User'");
  auto op = b.BuildFindMany("User", Obj(J(R"({"where": {"id": {"@": 1}}})")));
  ASSERT_FALSE(op.has_value());
  EXPECT_EQ(op.error().message(), "unknown operator 'x\"; DROP TABLE users; --'");
  auto cursor = b.BuildFindManyCursorPaginated("User", Obj(J(R"({"cursor": {"@": 1}})")));
  ASSERT_FALSE(cursor.has_value());
  EXPECT_EQ(cursor.error().message(), "cursor field 'x\"; DROP TABLE users; --' not found in model 'User'");
}

// Names from the schema are quoted with inner double quotes doubled, so a
// hostile @map, field, model or enum name stays one identifier.
TEST(Injection, SchemaNamesStayQuoted) {
  schema::Schema s;
  s.models.push_back(M("Evil", {
      F("id", "Int").Id(),
      F("na\"me", "String").Map("c\"; DROP TABLE t; --"),
      F("x\"y", "Int"),
  }));
  // dbName takes the place of the name derived from "Evil", so the table name is hostile as well
  // as the column names.
  s.models[0].dbName = "t\"; DROP TABLE t; --";
  const Builder b("postgresql", s);

  auto r = b.BuildFindMany("Evil", Obj(R"({"where": {"na\"me": "v"}, "orderBy": {"x\"y": "desc"}})"));
  ASSERT_TRUE(r.has_value());
  // The mapped column appears twice, in the select list and in WHERE, and has to be quoted the
  // same way in both. The inner quote in c"; becomes "", so the identifier ends only at the quote
  // after the dashes.
  EXPECT_EQ(r->sql,
            R"(SELECT "id", "c""; DROP TABLE t; --", "x""y" FROM "t""; DROP TABLE t; --" WHERE "c""; DROP TABLE t; --" = $1 ORDER BY "x""y" DESC)");

  auto agg = b.BuildAggregate("Evil", Obj(R"({"_max": {"x\"y": true}})"));
  ASSERT_TRUE(agg.has_value());
  // The alias is quoted as one name after its prefix is added: _max_ and x"y give "_max_x""y".
  EXPECT_EQ(agg->sql, R"(SELECT MAX("x""y") as "_max_x""y" FROM "t""; DROP TABLE t; --")");
}

// A Json path is one parameter, whatever its keys hold; mapped enum
// labels in the CASE that names members are escaped literals.
TEST(Injection, JsonPathsAndEnumLabels) {
  schema::Schema s;
  s.enums.push_back(E("Kind", {{"A", "x'; DROP TABLE t; --"}, {"B", ""}}));
  s.models.push_back(M("Doc", {F("id", "Int").Id(), F("meta", "Json").Optional(),
                               F("kind", "Kind").Enum()}));
  const Builder b("postgresql", s);
  auto r = b.BuildFindMany("Doc", Obj(J(R"({"where": {"meta": {"path": ["@", 0], "equals": "@"}}})")));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->sql,
            R"(SELECT "id", "meta", CASE "kind" WHEN 'x''; DROP TABLE t; --' THEN 'A' ELSE "kind" END AS "kind" )"
            R"(FROM "doc" WHERE ("meta" #> $1::text[]) = $2::jsonb)");
  auto keyed = b.BuildFindMany("Doc", Obj(J(R"({"where": {"meta": {"hasKey": "@"}}})")));
  ASSERT_TRUE(keyed.has_value()) << keyed.error().message();
  EXPECT_EQ(keyed->sql.substr(keyed->sql.find(" WHERE ")),
            R"( WHERE (jsonb_typeof("meta") = 'object' AND "meta" ? $1))");
}

TEST(Injection, DdlLiteralsEscaped) {
  schema::Schema s;
  s.models.push_back(M("T", {F("a", "String").Default("'); DROP TABLE t; --"),
                             F("b", "String").Default(bj::array{"'); DROP TABLE t; --"})}));
  const Builder b("postgresql", s);
  EXPECT_EQ(b.BuildCreateTable(s.models[0]),
            "CREATE TABLE IF NOT EXISTS \"t\" (\n"
            "  \"a\" TEXT NOT NULL DEFAULT '''); DROP TABLE t; --',\n"
            "  \"b\" TEXT NOT NULL DEFAULT '[\"''); DROP TABLE t; --\"]'\n"
            ")");
}

// An enum label holding "$$" would close the dollar-quoted block early and
// let the rest run as SQL; such a block gets a tag that its body lacks.
TEST(Injection, EnumBlockTagNotInBody) {
  const Builder b("postgresql", schema::Schema{});
  schema::Enum e = E("Kind", {{"A", "x$$; DROP TABLE t; --"}, {"B", "$ks0$"}});
  // The first label contains $$, so the plain tag is ruled out, and the second contains $ks0$, so
  // the next candidate is ruled out too. $ks1$ is the first one absent from the body.
  EXPECT_EQ(b.BuildCreateEnum(e),
            "DO $ks1$ BEGIN\n"
            "  CREATE TYPE \"kind\" AS ENUM ('x$$; DROP TABLE t; --', '$ks0$');\n"
            "EXCEPTION\n"
            "  WHEN duplicate_object THEN null;\n"
            "END $ks1$");
  schema::Enum quoted = E("Kind", {{"it's", ""}});
  quoted.dbName = "k\"ind";
  // Without $$ in the body the plain tag is kept. The type name doubles its double quote, while
  // the label doubles its single quote.
  EXPECT_EQ(b.BuildCreateEnum(quoted),
            "DO $$ BEGIN\n"
            "  CREATE TYPE \"k\"\"ind\" AS ENUM ('it''s');\n"
            "EXCEPTION\n"
            "  WHEN duplicate_object THEN null;\n"
            "END $$");
}

}  // namespace
}  // namespace kestrum::builder
