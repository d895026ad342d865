// The filter compiler, seen through the WHERE clause of a count.
#include "fixture.h"

namespace kestrum::builder {
namespace {

using namespace testing;

// Checks how a where object is translated, by building a count and comparing the whole statement,
// so that nothing but the condition varies. Check and CheckError wrap each where fragment into a
// request, build it with the shared Builder and hand the result to ExpectBuilt, which compares
// SQL, parameters and action, or only the error message. The last two tests do not use these
// helpers: one calls other build methods directly, the other needs a schema with a scalar list.
constexpr const char* kCount = "SELECT COUNT(*) as count FROM \"user\"";

std::string where(const char* cond) { return std::string(kCount) + " WHERE " + cond; }

class FilterTest : public ::testing::Test {
 protected:
  // Each tuple holds the where JSON, the expected condition without the WHERE keyword, and the
  // expected parameters as a JSON list. A fatal assertion inside ExpectBuilt returns only from
  // that function, so the remaining cases still run.
  void Check(std::initializer_list<std::tuple<const char*, const char*, const char*>> cases) {
    for (const auto& [whereJson, cond, params] : cases) {
      SCOPED_TRACE(whereJson);
      // Wrapping the fragment keeps the outer value an object, as Obj demands, even when the where
      // value itself is a list, null or a string.
      std::string args = std::string("{\"where\": ") + whereJson + "}";
      // An empty condition means that the statement must have no WHERE at all, not a WHERE with
      // nothing after it.
      std::string sql = cond[0] == '\0' ? std::string(kCount) : where(cond);
      ExpectBuilt(b_.BuildCount("User", Obj(args)), sql.c_str(), params, nullptr, "count");
    }
  }
  void CheckError(std::initializer_list<std::pair<const char*, const char*>> cases) {
    for (const auto& [whereJson, error] : cases) {
      SCOPED_TRACE(whereJson);
      std::string args = std::string("{\"where\": ") + whereJson + "}";
      // The null SQL and parameters are never read, because ExpectBuilt returns from its error
      // branch before it looks at them. No path is passed, so only the message is compared.
      ExpectBuilt(b_.BuildCount("User", Obj(args)), nullptr, nullptr, error, "count");
    }
  }

  // Keep this above b_, which is constructed from it.
  schema::Schema s_ = BlogSchema();
  Builder b_{"postgresql", s_};
};

TEST_F(FilterTest, ShorthandAndKeyOrder) {
  // Parameters are compared by kind as well as value, so 5.0 must stay a double and may not turn
  // into 5. Fields are named as in the schema, and createdAt comes out as the column created_at.
  Check({
      {R"({})", "", "[]"},
      {R"({"name": null})", R"("name" IS NULL)", "[]"},
      {R"({"email": "a@b.c"})", R"("email" = $1)", R"(["a@b.c"])"},
      {R"({"id": 5})", R"("id" = $1)", "[5]"},
      {R"({"id": 5.0})", R"("id" = $1)", "[5.0]"},
      // Keys are compiled in the order of the request object.
      {R"({"email": "x", "id": 1})", R"("email" = $1 AND "id" = $2)", R"(["x", 1])"},
      {R"({"id": 1, "email": "x"})", R"("id" = $1 AND "email" = $2)", R"([1, "x"])"},
      {R"({"createdAt": {"gte": "2024-01-01"}})", R"("created_at" >= $1)", R"(["2024-01-01"])"},
  });
}

TEST_F(FilterTest, Operators) {
  // A list for in or notIn is bound whole as one parameter, so [1, 2, 3] is expected as [[1, 2,
  // 3]] and the next value takes $2. Only equals and not turn null into a NULL test; gte binds it,
  // and such a comparison matches no row. An operator object with no operator, or with mode alone,
  // adds no condition. The role case shows the member ADMIN bound as its mapped label admin.
  Check({
      {R"({"id": {"equals": 3}})", R"("id" = $1)", "[3]"},
      {R"({"id": {"equals": null}})", R"("id" IS NULL)", "[]"},
      {R"({"id": {"not": null}})", R"("id" IS NOT NULL)", "[]"},
      {R"({"id": {"not": 3}})", R"("id" != $1)", "[3]"},
      {R"({"id": {"not": {"gt": 1, "lt": 9}}})", R"(NOT ("id" > $1 AND "id" < $2))", "[1, 9]"},
      {R"({"id": {"in": [1, 2, 3]}})", R"("id" = ANY($1))", "[[1, 2, 3]]"},
      {R"({"id": {"notIn": [4]}})", R"("id" <> ALL($1))", "[[4]]"},
      // NULL elements are kept: the database gives them IN-list meaning.
      {R"({"name": {"in": ["a", null]}})", R"("name" = ANY($1))", R"([["a", null]])"},
      {R"({"name": {"notIn": [null]}})", R"("name" <> ALL($1))", "[[null]]"},
      // Lists pass unchanged; the connector refuses lists in a list.
      {R"({"id": {"in": [[1], [2]]}})", R"("id" = ANY($1))", R"([[[1], [2]]])"},
      {R"({"id": {"in": [1], "notIn": [2], "gt": 0}})", R"("id" = ANY($1) AND "id" <> ALL($2) AND "id" > $3)",
       "[[1], [2], 0]"},
      {R"({"email": {"in": ["x"], "mode": "insensitive"}})", R"("email" = ANY($1))", R"([["x"]])"},
      {R"({"id": {"lt": 1}})", R"("id" < $1)", "[1]"},
      {R"({"id": {"lte": 1}})", R"("id" <= $1)", "[1]"},
      {R"({"id": {"gt": 1}})", R"("id" > $1)", "[1]"},
      {R"({"id": {"gte": null}})", R"("id" >= $1)", "[null]"},
      {R"({"id": {"gte": 18, "lt": 65}})", R"("id" >= $1 AND "id" < $2)", "[18, 65]"},
      {R"({"id": {"lt": 65, "gte": 18}})", R"("id" < $1 AND "id" >= $2)", "[65, 18]"},
      {R"({"email": {"contains": "bob"}})", R"("email" LIKE $1)", R"(["%bob%"])"},
      {R"({"email": {"startsWith": "bob"}})", R"("email" LIKE $1)", R"(["bob%"])"},
      {R"({"email": {"endsWith": "bob"}})", R"("email" LIKE $1)", R"(["%bob"])"},
      {R"({"email": {"contains": 5}})", R"("email" LIKE $1)", R"(["%5%"])"},
      {R"({"email": {"contains": [1, "a"]}})", R"("email" LIKE $1)", R"(["%[1,\"a\"]%"])"},
      {R"({"email": {"contains": null}})", R"("email" LIKE $1)", R"(["%<nil>%"])"},
      {R"({"email": {}})", "", "[]"},
      {R"({"email": {"mode": "insensitive"}, "id": 1})", R"("id" = $1)", "[1]"},
      // Enum values are passed as the client wrote them.
      {R"({"role": "ADMIN"})", R"("role" = $1)", R"(["admin"])"},
  });
}

// LIKE patterns escape the client's value: "50%" matches only text that
// holds "50%" literally, and backslashes and underscores are literal too.
TEST_F(FilterTest, LikePatternsEscapeWildcards) {
  Check({
      {R"({"email": {"contains": "50%"}})", R"("email" LIKE $1)", R"(["%50\\%%"])"},
      {R"({"email": {"startsWith": "a_b"}})", R"("email" LIKE $1)", R"(["a\\_b%"])"},
      {R"({"email": {"endsWith": "c:\\dir"}})", R"("email" LIKE $1)", R"(["%c:\\\\dir"])"},
      {R"({"email": {"contains": "%_\\"}})", R"("email" LIKE $1)", R"(["%\\%\\_\\\\%"])"},
  });
}

// mode "insensitive" turns contains/startsWith/endsWith/equals into ILIKE
// with an escaped pattern; any other mode keeps the case-sensitive form.
TEST_F(FilterTest, InsensitiveMode) {
  // The first two cases put mode after and before the operator, so its effect must not depend on
  // key order. An insensitive equals adds no wildcards of its own: A%b is bound as A\%b and
  // matches the full text only. Null and numeric equals keep their usual forms, as does gt.
  Check({
      {R"({"email": {"contains": "Bob", "mode": "insensitive"}})", R"("email" ILIKE $1)", R"(["%Bob%"])"},
      {R"({"email": {"mode": "insensitive", "startsWith": "B_"}})", R"("email" ILIKE $1)", R"(["B\\_%"])"},
      {R"({"email": {"mode": "insensitive", "endsWith": "x"}})", R"("email" ILIKE $1)", R"(["%x"])"},
      {R"({"email": {"mode": "insensitive", "equals": "A%b"}})", R"("email" ILIKE $1)", R"(["A\\%b"])"},
      {R"({"email": {"mode": "insensitive", "equals": null}})", R"("email" IS NULL)", "[]"},
      {R"({"id": {"mode": "insensitive", "equals": 4}})", R"("id" = $1)", "[4]"},
      {R"({"email": {"mode": "insensitive", "gt": "a"}})", R"("email" > $1)", R"(["a"])"},
      // A nested not inherits the mode.
      {R"({"email": {"mode": "insensitive", "not": {"contains": "x"}}})", R"(NOT ("email" ILIKE $1))", R"(["%x%"])"},
      {R"({"email": {"contains": "Bob", "mode": "default"}})", R"("email" LIKE $1)", R"(["%Bob%"])"},
      {R"({"email": {"contains": "Bob", "mode": "INSENSITIVE"}})", R"("email" LIKE $1)", R"(["%Bob%"])"},
      {R"({"email": {"contains": "Bob", "mode": true}})", R"("email" LIKE $1)", R"(["%Bob%"])"},
  });
}

TEST_F(FilterTest, LogicalOperators) {
  // Each member of a group gets its own parentheses and the group gets another pair, so an AND
  // inside an OR cannot regroup. NOT wraps the whole conjunction of its object, not each key.
  // Placeholder numbers run on through nested groups, as the values 1, 2 and 3 in the nested case
  // show.
  Check({
      {R"({"OR": [{"id": 1}, {"email": "b"}]})", R"((("id" = $1) OR ("email" = $2)))", R"([1, "b"])"},
      {R"({"AND": [{"id": 1}]})", R"((("id" = $1)))", "[1]"},
      {R"({"AND": [{"id": 1, "name": null}, {"OR": [{"id": 2}, {"id": 3}]}]})",
       R"((("id" = $1 AND "name" IS NULL) AND ((("id" = $2) OR ("id" = $3)))))", "[1, 2, 3]"},
      {R"({"NOT": {"id": 1}})", R"(NOT ("id" = $1))", "[1]"},
      {R"({"NOT": {"id": 1, "email": "x"}})", R"(NOT ("id" = $1 AND "email" = $2))", R"([1, "x"])"},
      {R"({"email": "a", "OR": [{"id": 1}, {"id": 2}], "NOT": {"name": null}})",
       R"("email" = $1 AND (("id" = $2) OR ("id" = $3)) AND NOT ("name" IS NULL))", R"(["a", 1, 2])"},
  });
}

// Empty groups keep their logical meaning instead of giving "()".
TEST_F(FilterTest, EmptyGroups) {
  // Nothing is in an empty list, so in gives FALSE, while an empty notIn holds for all rows and is
  // dropped. Inside a group an always-true member is written as TRUE: leaving it out of OR [{},
  // {"id": 1}] would narrow the result to id 1. Negating a condition that came out empty gives
  // FALSE, whereas an empty OR is already the text FALSE and is wrapped as NOT (FALSE).
  Check({
      {R"({"id": {"in": []}})", "FALSE", "[]"},
      {R"({"id": {"notIn": []}})", "", "[]"},
      {R"({"id": {"notIn": []}, "email": "a"})", R"("email" = $1)", R"(["a"])"},
      {R"({"AND": []})", "", "[]"},
      {R"({"OR": []})", "FALSE", "[]"},
      {R"({"OR": [{}, {"id": 1}]})", R"(((TRUE) OR ("id" = $1)))", "[1]"},
      {R"({"AND": [{}]})", "((TRUE))", "[]"},
      {R"({"NOT": {}})", "FALSE", "[]"},
      {R"({"NOT": {"AND": []}})", "FALSE", "[]"},
      {R"({"NOT": {"OR": []}})", "NOT (FALSE)", "[]"},
      {R"({"id": {"not": {}}})", "FALSE", "[]"},
      {R"({"id": {"not": {"in": []}}})", "NOT (FALSE)", "[]"},
      {R"({"id": {"in": [], "gt": 1}})", R"(FALSE AND "id" > $1)", "[1]"},
  });
}

TEST_F(FilterTest, Errors) {
  // Keys are case-sensitive and name fields, not columns, so both or and created_at are reported
  // as unknown fields. In the last case the list for in is legal at $1, so the error names $2, the
  // first list bound to a single-value operator.
  CheckError({
      {R"([])", "invalid where clause format"},
      {R"(null)", "invalid where clause format"},
      {R"("id = 1")", "invalid where clause format"},
      {R"({"NOT": [{"id": 1}]})", "invalid where clause format"},
      {R"({"OR": [1]})", "invalid where clause format"},
      {R"({"OR": {"id": 1}})", "OR requires an array"},
      {R"({"AND": null})", "AND requires an array"},
      {R"({"or": [{"id": 1}]})", "field 'or' not found in model 'User'"},
      {R"({"created_at": 1})", "field 'created_at' not found in model 'User'"},
      {R"({"id": {"in": 1}})", "'in' requires an array"},
      {R"({"id": {"notIn": "1,2"}})", "'notIn' requires an array"},
      {R"({"id": {"has": 1}})", "unknown operator 'has'"},
      {R"({"id": {"Equals": 1}})", "unknown operator 'Equals'"},
      {R"({"posts": {"is": {"id": 1}}})",
       "relation filter on 'posts' of model 'User': unknown operator 'is' (a list relation takes some, "
       "every or none)"},
      {R"({"id": {"not": {"bogus": 1}}})", "unknown operator 'bogus'"},
      // Errors come up unchanged through every level of nesting.
      {R"({"OR": [{"id": 1}, {"AND": [{"NOT": {"zip": 1}}]}]})", "field 'zip' not found in model 'User'"},
      // The first error in walk order wins.
      {R"({"id": {"has": 1}, "zip": 2})", "unknown operator 'has'"},
      {R"({"zip": 2, "id": {"has": 1}})", "field 'zip' not found in model 'User'"},
      // A list where one column value is expected: a PostgreSQL array would
      // reach a scalar column, so the build fails, naming the placeholder.
      {R"({"id": [1, 2]})", "argument $1: a JSON array cannot be sent as a statement parameter"},
      {R"({"id": {"equals": []}})", "argument $1: a JSON array cannot be sent as a statement parameter"},
      {R"({"email": "a", "id": {"not": [1]}})",
       "argument $2: a JSON array cannot be sent as a statement parameter"},
      {R"({"id": {"in": [1], "gt": [1], "lt": [2]}})",
       "argument $2: a JSON array cannot be sent as a statement parameter"},
  });
}

// The same refusal wherever a single value is bound outside filters.
TEST_F(FilterTest, ListsWhereOneValueIsExpected) {
  const std::string refused = "a JSON array cannot be sent as a statement parameter";
  // Hides the fixture's Case inside this test, since these rows mix build methods and expect only
  // an error.
  struct Case {
    BuildFn fn;
    const char* model;
    const char* args;
    // The position the error must name. In the update case the new name takes $1, so the list in
    // where is reported as $2.
    const char* placeholder;
  };
  const Case cases[] = {
      {&Builder::BuildCreate, "User", R"({"data": {"email": ["a"]}})", "$1"},
      {&Builder::BuildUpdate, "User", R"({"data": {"name": "n"}, "where": {"id": [1]}})", "$2"},
      {&Builder::BuildUpdateMany, "User", R"({"data": {"name": []}})", "$1"},
      {&Builder::BuildUpsert, "User",
       R"({"where": {"id": 1}, "create": {"email": "e"}, "update": {"name": [1]}})", "$2"},
      {&Builder::BuildFindManyCursorPaginated, "User", R"({"cursor": {"id": [3]}})", "$1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = (b_.*c.fn)(c.model, Obj(c.args));
    // Has to come before error() is read. Being in the test body, a failure here ends the whole
    // test, so later cases do not run.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("argument ") + c.placeholder + ": " + refused);
  }
}

// List filters are each true or false for every list that is not NULL, so
// that NOT of one is its complement over those lists: `has` is array
// containment, not "= ANY" (which is NULL for a list holding a NULL
// element and not the value).
TEST(ListFilterTest, EveryOperatorIsTotalOverListsThatAreNotNull) {
  // The blog schema has no list of scalars, its only list being the relation posts, so a small
  // model with a String list is built here.
  schema::Schema s;
  s.models.push_back(M("Post", {F("id", "Int").Id(), F("tags", "String").List()}));
  Builder b("postgresql", s);
  // Ends with WHERE because no case here has an empty condition.
  const std::string count = R"(SELECT COUNT(*) as count FROM "post" WHERE )";
  // For has the single value is wrapped in a list, so "a" is bound as [["a"]]. With tags {NULL,
  // b}, containment of a is false and its NOT is true; with = ANY both would be NULL and the row
  // would appear under neither. A null has becomes a constant FALSE with no parameter. Emptiness
  // uses cardinality, which is 0 for an empty array, where array_length would give NULL.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {R"({"tags": {"has": "a"}})", R"("tags" @> $1::TEXT[])", R"([["a"]])"},
      {R"({"NOT": {"tags": {"has": "a"}}})", R"(NOT ("tags" @> $1::TEXT[]))", R"([["a"]])"},
      {R"({"NOT": {"tags": {"has": null}}})", "NOT (FALSE)", "[]"},
      {R"({"NOT": {"tags": {"hasSome": ["a", null]}}})", R"(NOT ("tags" && $1::TEXT[]))",
       R"([["a", null]])"},
      {R"({"NOT": {"tags": {"hasEvery": ["a"]}}})", R"(NOT ("tags" @> $1::TEXT[]))", R"([["a"]])"},
      {R"({"NOT": {"tags": {"isEmpty": true}}})", R"(NOT (cardinality("tags") = 0))", "[]"},
      {R"({"NOT": {"tags": {"equals": ["a", null]}}})", R"(NOT ("tags" = $1::TEXT[]))",
       R"([["a", null]])"},
      {R"({"NOT": {"tags": ["a"]}})", R"(NOT ("tags" = $1::TEXT[]))", R"([["a"]])"},
  };
  for (const auto& [whereJson, cond, params] : cases) {
    SCOPED_TRACE(whereJson);
    const std::string args = std::string("{\"where\": ") + whereJson + "}";
    // The joined string is a temporary, but it lives until ExpectBuilt returns, so passing its
    // c_str() is valid.
    ExpectBuilt(b.BuildCount("Post", Obj(args)), (count + cond).c_str(), params, nullptr, "count");
  }
}

}  // namespace
}  // namespace kestrum::builder
