// Naming rules, quoting, text forms and the shared column/ordering pieces.
#include <limits>

#include "fixture.h"

namespace kestrum::builder {
namespace {

using namespace testing;

// Each ASCII capital except a leading one gets an underscore, with no grouping of acronyms: userID
// gives user_i_d. An underscore already there is kept, so user_Name gets two.
TEST(Naming, SnakeCase) {
  struct Case { const char* in; const char* want; };
  // Some literals are split, as in "\xc3\x89" "COLE", because a hex escape takes every hex digit
  // that follows and would swallow the C. In that row the leading É is only lower-cased, while the
  // C after it gets its underscore like any capital that is not first.
  const Case cases[] = {
      {"UserProfile", "user_profile"},
      {"userID", "user_i_d"},
      {"ABCReport", "a_b_c_report"},
      {"IDCard", "i_d_card"},
      {"user_Name", "user__name"},
      {"Order2Item", "order2_item"},
      {"Email", "email"},
      {"email", "email"},
      {"", ""},
      // Non-ASCII capitals get no underscore but are lower-cased.
      {"\xc3\x84rgerLog", "\xc3\xa4rger_log"},                    // ÄrgerLog -> ärger_log
      {"\xc3\x89" "COLE", "\xc3\xa9_c_o_l_e"},                     // ÉCOLE
      {"\xce\xa3\xce\xb9\xce\xb3\xce\xbc\xce\xb1", "\xcf\x83\xce\xb9\xce\xb3\xce\xbc\xce\xb1"},  // Σιγμα
      {"\xc4\xb0", "i"},                                          // İ: simple mapping
      {"\xd0\x9f\xd0\xbe\xd1\x81\xd1\x82", "\xd0\xbf\xd0\xbe\xd1\x81\xd1\x82"},  // Пост
      {"a\xff" "B", "a\xef\xbf\xbd_b"},                           // invalid byte -> U+FFFD
      {"say\"Hi", "say\"_hi"},                                    // no quoting here
  };
  for (const auto& c : cases) EXPECT_EQ(ToSnakeCase(c.in), c.want) << c.in;
}

// Doubling keeps a quote inside the identifier, so the whole of the third input remains a single
// name. The empty string still gets its pair of quotes.
TEST(Naming, QuoteDoublesInnerQuotes) {
  EXPECT_EQ(Quote("user"), "\"user\"");
  EXPECT_EQ(Quote("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(Quote("\"; DROP TABLE x; --"), "\"\"\"; DROP TABLE x; --\"");
  EXPECT_EQ(Quote(""), "\"\"");
}

// Checks the database names of tables, columns, enums and enum values, with and without an
// explicit mapping. The indexes into models and fields depend on the order in which BlogSchema
// lists them.
TEST(Naming, TablesColumnsEnums) {
  const schema::Schema s = BlogSchema();
  const schema::Model& profile = s.models[2];
  EXPECT_EQ(TableDBName(profile), "user_profile");
  EXPECT_EQ(TableName(profile), "\"user_profile\"");

  schema::Model named = M("UserProfile", {});
  // Keeps its capital P below, where snake-casing would have given "profiles".
  named.dbName = "Profiles";  // used unchanged, not snake-cased
  EXPECT_EQ(TableDBName(named), "Profiles");
  EXPECT_EQ(TableName(named), "\"Profiles\"");

  const schema::Field& createdAt = s.models[0].fields[4];
  EXPECT_EQ(ColumnDBName(createdAt), "created_at");
  EXPECT_EQ(ColumnName(createdAt), "\"created_at\"");
  // @map is taken unchanged (not snake-cased) and quoted with inner quotes
  // doubled.
  EXPECT_EQ(ColumnDBName(profile.fields[1]), "about_me");
  EXPECT_EQ(ColumnDBName(profile.fields[2]), "we\"ird");
  EXPECT_EQ(ColumnName(profile.fields[2]), "\"we\"\"ird\"");

  // A "map" attribute whose "_0" is missing, not a string or empty is
  // passed over (an empty quoted identifier is no valid column); the first
  // one with a non-empty string wins.
  schema::Field f = F("myField", "String").Attr("map").Map(42).Map("").Map("second").Map("third");
  // Walks the attributes in order: the first `map` has no argument, 42 is not a string, "" is
  // empty, so "second" is taken and "third" is never reached.
  EXPECT_EQ(ColumnDBName(f), "second");
  schema::Field noMap = F("myField", "String").Map(bj::value(nullptr));
  // With no usable mapping left, the name falls back to the snake-cased field name.
  EXPECT_EQ(ColumnDBName(noMap), "my_field");
  schema::Field emptyMap = F("myField", "String").Map("");
  EXPECT_EQ(ColumnDBName(emptyMap), "my_field");
  EXPECT_EQ(ColumnName(emptyMap), "\"my_field\"");

  // The second string of each pair is the mapped label; empty means there is none, so NEW answers
  // with its own name.
  schema::Enum e = E("OrderStatus", {{"NEW", ""}, {"Done", "done_mapped"}});
  EXPECT_EQ(EnumDBName(e), "order_status");
  e.dbName = "Status";
  EXPECT_EQ(EnumDBName(e), "Status");
  EXPECT_EQ(EnumValueDBName(e.values[0]), "NEW");  // unchanged, not snake-cased
  EXPECT_EQ(EnumValueDBName(e.values[1]), "done_mapped");
}

// Pins the exact text of each scalar, since one changed digit or exponent would alter the output.
TEST(Naming, TextForm) {
  struct Case { bj::value in; const char* want; };
  // Integers are written in full whatever their size. Floating-point values use the fewest digits
  // that read back the same, and switch to an exponent below 0.0001 and from a million up:
  // 123456.0 stays "123456" while 1e6 becomes "1e+06". A null alone is "<nil>", but inside an
  // array it is JSON null. Objects come out with sorted keys and with < and > escaped.
  const Case cases[] = {
      {"abc", "abc"},
      {true, "true"},
      {false, "false"},
      {nullptr, "<nil>"},
      {int64_t{42}, "42"},
      {int64_t{-7}, "-7"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {3.0, "3"},
      {2.5, "2.5"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {1.5e7, "1.5e+07"},
      {1234567.0, "1.234567e+06"},
      {1e100, "1e+100"},
      {-0.0, "-0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {bj::array{1, "a", nullptr}, "[1,\"a\",null]"},
      {bj::object{{"b", 1}, {"a", "<x>"}}, "{\"a\":\"\\u003cx\\u003e\",\"b\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextForm(c.in), c.want) << bj::serialize(c.in);
}

// The escape only doubles single quotes; the enclosing quotes are left to the caller.
// ToStringSlice accepts a lone string as a list of one and turns list elements into text, so 2
// becomes "2".
TEST(Naming, EscapeStringLiteralAndStringSlice) {
  EXPECT_EQ(EscapeStringLiteral("it's"), "it''s");
  EXPECT_EQ(EscapeStringLiteral("''"), "''''");
  EXPECT_EQ(EscapeStringLiteral("plain"), "plain");

  EXPECT_EQ(ToStringSlice(bj::value("one")), std::vector<std::string>{"one"});
  EXPECT_EQ(ToStringSlice(bj::value(bj::array{"a", 2, true})),
            (std::vector<std::string>{"a", "2", "true"}));
  // A lone number is not treated like a lone string: it gives an empty list, as null does, and not
  // {"5"}.
  EXPECT_TRUE(ToStringSlice(bj::value(5)).empty());
  EXPECT_TRUE(ToStringSlice(bj::value(nullptr)).empty());
  EXPECT_TRUE(IsMap(bj::value(bj::object{})));
  EXPECT_FALSE(IsMap(bj::value(bj::array{})));
}

TEST(Builder, LookupsAndEnumResolution) {
  const schema::Schema s = BlogSchema();
  const Builder b("postgresql", s);
  // Compares addresses, so the lookup must return a pointer into the caller's schema and not into
  // a copy. That schema therefore has to outlive the builder and the pointers taken from it.
  EXPECT_EQ(b.getModel("Post"), &s.models[1]);
  EXPECT_EQ(b.getModel("post"), nullptr);  // exact, case-sensitive
  EXPECT_EQ(b.getEnum("Role"), &s.enums[0]);
  EXPECT_EQ(b.getEnum("Missing"), nullptr);

  // A mapped member gives its label, an unmapped one its name, and an unknown value passes through
  // unchanged. With an unknown enum the value is simply put into text form, 1.5 becoming "1.5".
  EXPECT_EQ(b.resolveEnumValueDBName("Role", bj::value("ADMIN")), "admin");
  EXPECT_EQ(b.resolveEnumValueDBName("Role", bj::value("USER")), "USER");
  EXPECT_EQ(b.resolveEnumValueDBName("Role", bj::value("OTHER")), "OTHER");
  EXPECT_EQ(b.resolveEnumValueDBName("Nope", bj::value(1.5)), "1.5");
}

// A selection that leaves no column falls back to all of them, so the SELECT list is never empty
// in these cases.
TEST(Builder, SelectColumns) {
  const schema::Schema s = BlogSchema();
  const Builder b("postgresql", s);
  const schema::Model& user = s.models[0];
  // `role` is read through a CASE because ADMIN is stored as admin; a value without a label passes
  // through ELSE.
  const std::string all =
      "\"id\", \"email\", \"name\", CASE \"role\" WHEN 'admin' THEN 'ADMIN' ELSE \"role\" END AS "
      "\"role\", \"created_at\"";
  struct Case { const char* args; std::string want; };
  const Case cases[] = {
      {R"({})", all},
      {R"({"select": {"email": true, "id": true}})", "\"email\", \"id\""},  // key order
      {R"({"select": {"email": true, "name": false}})", "\"email\""},
      {R"({"select": {"email": false}})", all},
      {R"({"select": {"posts": true}})", all},        // relation fields are never columns
      {R"({"select": {"nope": true}})", all},
      {R"({"select": {"email": "true", "id": 1}})", all},  // only the boolean true counts
      {R"({"select": true})", all},
      {R"({"select": ["email"]})", all},
  };
  for (const auto& c : cases) EXPECT_EQ(b.buildSelectColumns(user, Obj(c.args)), c.want) << c.args;
}

// Checks both the accepted forms and the refusals. Directions and nulls are read without regard to
// case, but an unknown field, key or word is an error and is not skipped.
TEST(Builder, OrderBy) {
  const schema::Schema s = BlogSchema();
  const Builder b("postgresql", s);
  const schema::Model& user = s.models[0];
  // `want` the terms, or with `path` the exact refusal.
  struct Case { const char* orderBy; const char* want; const char* path = nullptr; };
  // The path carries an index only when `orderBy` is a list, as in ["orderBy",1,"nope"]. It ends
  // at "sort" when the bad direction was given there, and at the field when given directly. A null
  // for the whole `orderBy` orders nothing, whereas a null direction for a field is refused.
  // Ordering by _count yields just the alias "__kestrum_o1" as its term.
  const Case cases[] = {
      {R"({"id": "desc"})", "\"id\" DESC"},
      {R"({"id": "DESC"})", "\"id\" DESC"},
      {R"({"id": "Asc"})", "\"id\" ASC"},
      {R"({"id": {"sort": "desc"}})", "\"id\" DESC"},
      {R"({"name": {"sort": "asc", "nulls": "last"}})", "\"name\" ASC NULLS LAST"},
      {R"({"name": {"nulls": "FIRST", "sort": "Desc"}})", "\"name\" DESC NULLS FIRST"},
      {R"({"createdAt": "desc", "email": "asc"})", "\"created_at\" DESC, \"email\" ASC"},
      {R"([{"email": "asc"}, {"id": "desc"}])", "\"email\" ASC, \"id\" DESC"},
      // Elements that are not objects, and values that are not a group,
      // order nothing.
      {R"([{"email": "asc"}, "id", 3])", "\"email\" ASC"},
      {R"("id")", ""},
      {R"(null)", ""},
      {R"({})", ""},
      {R"({"nope": "desc"})", "orderBy: field 'nope' not found in model 'User'", R"(["orderBy","nope"])"},
      {R"([{"email": "asc"}, {"nope": "desc"}])", "orderBy: field 'nope' not found in model 'User'",
       R"(["orderBy",1,"nope"])"},
      {R"({"posts": "desc"})",
       R"(orderBy: relation 'posts' of model 'User' is a list of records; order by its _count ({"_count": "asc" | "desc"}), got "desc")",
       R"(["orderBy","posts"])"},
      {R"({"posts": {"_count": "desc"}})",
       R"("__kestrum_o1" DESC)"},
      {R"({"id": "descending"})",
       R"(orderBy: invalid direction for field 'id' of model 'User': expected "asc" or "desc", got "descending")",
       R"(["orderBy","id"])"},
      {R"({"id": null})",
       R"(orderBy: invalid direction for field 'id' of model 'User': expected "asc" or "desc", got null)",
       R"(["orderBy","id"])"},
      {R"({"id": 1})",
       R"(orderBy: invalid direction for field 'id' of model 'User': expected "asc" or "desc", got 1)",
       R"(["orderBy","id"])"},
      {R"({"id": ["desc"]})",
       R"(orderBy: invalid direction for field 'id' of model 'User': expected "asc" or "desc", got a list)",
       R"(["orderBy","id"])"},
      {R"([{"id": {"sort": "up"}}])",
       R"(orderBy: invalid direction for field 'id' of model 'User': expected "asc" or "desc", got "up")",
       R"(["orderBy",0,"id","sort"])"},
      {R"({"id": {"sort": "asc", "nulls": "middle"}})",
       R"(orderBy: invalid nulls for field 'id' of model 'User': expected "first" or "last", got "middle")",
       R"(["orderBy","id","nulls"])"},
      {R"({"id": {"sort": "asc", "limit": 1}})",
       "orderBy: unknown key 'limit' for field 'id' of model 'User': expected sort, nulls",
       R"(["orderBy","id","limit"])"},
      {R"({"id": {"nulls": "last"}})", R"(orderBy: field 'id' of model 'User' needs a "sort" direction)",
       R"(["orderBy","id"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orderBy);
    // Parsed as a general JSON value because several cases have a list, a string or null at the
    // top level, not an object.
    auto v = kestrum::json::Parse(c.orderBy);
    ASSERT_TRUE(v.has_value());
    auto r = b.buildOrderBy(user, *v);
    // A case without a path expects success, even where the expected text is empty.
    if (c.path == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidArgument);
      // Compared as text, so the paths in the table are written without spaces, unlike those that
      // are parsed before comparing.
      EXPECT_EQ(PathText(r.error()), c.path);
    }
  }
}

// The whole ordering is reduced to one direction, with ASC as the answer whenever none can be
// read. For an object, a "desc" on its second key is enough to give DESC, while a list is judged
// by its first element alone.
TEST(Builder, CursorDirection) {
  struct Case { const char* args; std::string_view want; };
  const Case cases[] = {
      {R"({})", "ASC"},
      {R"({"orderBy": {"id": "asc"}})", "ASC"},
      {R"({"orderBy": {"id": "dEsC"}})", "DESC"},
      {R"({"orderBy": {"id": "asc", "email": "desc"}})", "DESC"},
      {R"({"orderBy": [{"id": "desc"}]})", "DESC"},
      {R"({"orderBy": {"id": {"sort": "DESC", "nulls": "last"}}})", "DESC"},
      {R"({"orderBy": {"id": {"nulls": "last"}}})", "ASC"},
      {R"({"orderBy": [{"id": "asc"}, {"email": "desc"}]})", "ASC"},  // first element only
      {R"({"orderBy": []})", "ASC"},
      {R"({"orderBy": ["desc"]})", "ASC"},
      {R"({"orderBy": "desc"})", "ASC"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractCursorDirection(Obj(c.args)), c.want) << c.args;
}

// Both spellings of the PostgreSQL dialect number their placeholders; mysql uses a bare ? for
// each.
TEST(Builder, PlaceholderStyleFollowsDialect) {
  const schema::Schema s = BlogSchema();
  // Used only by the mysql query on User; the loop below passes its own arguments for Post.
  const char* args = R"({"where": {"id": 1, "email": "a"}, "take": 5})";
  for (const char* dialect : {"postgres", "postgresql"}) {
    // The builder is a temporary that is gone after this statement, so the result has to own its
    // SQL and arguments for the checks below.
    auto r = Builder(dialect, s).BuildFindMany("Post", Obj(R"({"where": {"id": 1, "title": "a"}, "take": 5})"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->sql, "SELECT \"id\", \"title\", \"published\", \"author_id\" FROM \"post\" WHERE \"id\" = $1 AND \"title\" = $2 LIMIT $3");
  }
  auto r = Builder("mysql", s).BuildFindMany("User", Obj(args));
  ASSERT_TRUE(r.has_value());
  // Only the placeholders change with the dialect here: identifiers keep their double quotes. With
  // ? the position alone ties an argument to its place, so the order of the arguments matters.
  EXPECT_EQ(r->sql,
            "SELECT \"id\", \"email\", \"name\", CASE \"role\" WHEN 'admin' THEN 'ADMIN' ELSE "
            "\"role\" END AS \"role\", \"created_at\" FROM \"user\" WHERE \"id\" = ? AND \"email\" = ? LIMIT ?");
  // The limit is bound too, which makes three: the id, the email and the 5 of `take`.
  EXPECT_EQ(r->args.size(), 3u);
}

}  // namespace
}  // namespace kestrum::builder
