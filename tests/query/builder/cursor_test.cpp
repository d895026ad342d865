// The keyset-pagination statement.
#include "fixture.h"

namespace kestrum::builder {
namespace {

using namespace testing;

// BlogSchema and model Ticket { tenant Int; number Int; code String?
// @unique; @@id([tenant, number]) }: a compound key, and a unique field
// that may hold many NULLs.
schema::Schema CursorSchema() {
  // BlogSchema stays the base, so that a single Builder can serve the Post, User and Ticket cases
  // side by side.
  schema::Schema s = BlogSchema();
  // None of the three fields identifies a row alone: tenant and number are not unique by
  // themselves, and code may be NULL. An order on Ticket is therefore total just when it holds
  // both tenant and number.
  schema::Model ticket = M("Ticket", {
                                         F("tenant", "Int"),
                                         F("number", "Int"),
                                         F("code", "String").Optional().Unique(),
                                     });
  // The field list is a JSON array under "_0", in declaration order. That order matters: missing
  // key fields are appended to an orderBy as tenant, then number.
  ticket.attributes.push_back(schema::ModelAttribute{"id", schema::Args{{"_0", Arr(R"(["tenant", "number"])")}}});
  s.models.push_back(std::move(ticket));
  return s;
}

// Cursors that the client writes, compared key by key as always, and a
// cursor of the one field of an order that is total already.
TEST(CursorPaginated, Statements) {
  const schema::Schema s = BlogSchema();
  const Builder b("postgresql", s);
  constexpr const char* kPost = R"(SELECT "id", "title", "published", "author_id" FROM "post")";
  // The cases below hold raw c_str() pointers, so every expected text is a named string that stays
  // alive and unchanged until RunCases has returned.
  auto q = [&](const char* tail) { return std::string(kPost) + tail; };
  const std::string asc = q(R"( WHERE "id" > $1 ORDER BY "id" ASC LIMIT $2)");
  // The comparison turns together with the direction: after id 9 in descending order come the
  // smaller ids, so the seek is "<" where the ascending one is ">".
  const std::string desc = q(R"( WHERE "id" < $1 ORDER BY "id" DESC LIMIT $2)");
  // Placeholders are numbered in the order of binding, not in the order of the JSON. The case
  // writes take first, yet the filter gets $1 and $2, the cursor $3 and $4, and the limit $5.
  const std::string whereFirst = q(R"( WHERE "published" = $1 AND "author_id" = $2 AND "id" > $3 AND "title" > $4 ORDER BY "id" ASC LIMIT $5)");
  // A cursor without keys leaves no WHERE clause behind, so the limit moves up to $1.
  const std::string emptyCursor = q(R"( ORDER BY "id" ASC LIMIT $1)");
  const std::string notObject = q(R"( ORDER BY "id" ASC)");
  // The key is compared and ordered by although the select leaves it out; a column need not be
  // returned to be used in WHERE or ORDER BY.
  const std::string selected = R"(SELECT "title" FROM "post" WHERE "id" > $1 ORDER BY "id" ASC)";
  const std::string emptyWhere = q(R"( WHERE "id" > $1 ORDER BY "id" ASC)");
  // The id is appended to the order but not to the comparison, as the cursor gives no value for
  // it. Past title "m", every row titled "m" is left out, whatever its id; the id just settles
  // ties among the rows that remain.
  const std::string withoutKey = q(R"( WHERE "title" > $1 ORDER BY "title" ASC, "id" ASC LIMIT $2)");
  // The published key is no part of the order, so the cursor is not turned into a seek: each key
  // keeps a comparison of its own, joined by AND in the order the cursor writes them. All three
  // take "<" from the descending title.
  const std::string extraKey = q(R"( WHERE "title" < $1 AND "id" < $2 AND "published" < $3 ORDER BY "title" DESC, "id" DESC)");
  // A row holds a label, the model, the arguments, the SQL and the bound values. The last rows
  // expect a message instead and pass nullptr for both SQL and values. With a bad field in where
  // as well as in cursor, the one in where is reported.
  RunCases(b, &Builder::BuildFindManyCursorPaginated, "findManyCursorPaginated",
           {
               {"ascending", "Post", R"({"cursor": {"id": 2}, "orderBy": {"id": "asc"}, "take": 3})", asc.c_str(),
                "[2, 3]"},
               {"descending in any case", "Post", R"({"cursor": {"id": 9}, "orderBy": [{"id": "DeSc"}], "take": 3})",
                desc.c_str(), "[9, 3]"},
               {"no orderBy: ordered by the key", "Post", R"({"cursor": {"id": 2}, "take": 3})", asc.c_str(),
                "[2, 3]"},
               {"where first, then cursor keys, then take", "Post",
                R"({"take": 11, "cursor": {"id": 5, "title": "m"}, "where": {"published": true, "authorId": 1}})",
                whereFirst.c_str(), R"([true, 1, 5, "m", 11])"},
               {"empty cursor", "Post", R"({"cursor": {}, "orderBy": {"id": "asc"}, "take": 3})", emptyCursor.c_str(),
                "[3]"},
               {"cursor not an object; skip and include ignored", "Post",
                R"({"cursor": 5, "skip": 3, "include": {"author": true}})", notObject.c_str(), "[]"},
               {"select honoured", "Post", R"({"cursor": {"id": 1}, "select": {"title": true}})", selected.c_str(),
                "[1]"},
               {"empty where", "Post", R"({"where": {}, "cursor": {"id": 1}})", emptyWhere.c_str(), "[1]"},
               // A cursor without the key fields keeps its meaning; the order is still total.
               {"cursor without the key", "Post", R"({"cursor": {"title": "m"}, "orderBy": {"title": "asc"}, "take": 3})",
                withoutKey.c_str(), R"(["m", 3])"},
               {"cursor with a key beyond the order", "Post",
                R"({"cursor": {"title": "m", "id": 5, "published": true}, "orderBy": {"title": "desc"}})",
                extraKey.c_str(), R"(["m", 5, true])"},
               {"unknown cursor field", "Post", R"({"cursor": {"nope": 1}})", nullptr, nullptr,
                "cursor field 'nope' not found in model 'Post'"},
               {"unknown cursor field beside an order field", "Post",
                R"({"cursor": {"title": "m", "nope": 1}, "orderBy": {"title": "asc"}})", nullptr, nullptr,
                "cursor field 'nope' not found in model 'Post'"},
               {"filter error first", "Post", R"({"where": {"x": 1}, "cursor": {"nope": 1}})", nullptr, nullptr,
                "field 'x' not found in model 'Post'"},
               {"unknown model", "Nope", "{}", nullptr, nullptr, "model 'Nope' not found"},
           });
}

// The order is made total with the key, and a cursor of every order field
// seeks past its values in that order.
TEST(CursorPaginated, TotalOrderAndSeek) {
  const schema::Schema s = CursorSchema();
  const Builder b("postgresql", s);
  constexpr const char* kPost = R"(SELECT "id", "title", "published", "author_id" FROM "post")";
  // The CASE gives the stored 'admin' back under its schema name ADMIN, and the alias keeps the
  // column name. It is part of each User statement here, as none of those cases has a select.
  constexpr const char* kUser = R"(SELECT "id", "email", "name", CASE "role" WHEN 'admin' THEN 'ADMIN' ELSE "role" END AS "role", "created_at" FROM "user")";
  constexpr const char* kTicket = R"(SELECT "tenant", "number", "code" FROM "ticket")";
  auto post = [&](const char* tail) { return std::string(kPost) + tail; };
  auto user = [&](const char* tail) { return std::string(kUser) + tail; };
  auto ticket = [&](const char* tail) { return std::string(kTicket) + tail; };
  // Without a cursor there is nothing to seek past, but the id is appended all the same. The first
  // page must have the order in which the later pages seek, or rows with equal titles could be
  // repeated or missed.
  const std::string firstPage = post(R"( ORDER BY "title" ASC, "id" ASC LIMIT $1)");
  // Both columns are required and run in one direction, so a single row comparison is enough. Past
  // ("m", 5) it admits title "m" with id 6 and any greater title with any id.
  const std::string ascRow = post(R"( WHERE ("title", "id") > ($1, $2) ORDER BY "title" ASC, "id" ASC LIMIT $3)");
  // The appended id takes the direction of title; this keeps one direction for the whole row and
  // allows the short form with "<". The values are bound in the order of the ORDER BY, so a cursor
  // that writes id first still binds ["m", 5].
  const std::string descRow = post(R"( WHERE ("title", "id") < ($1, $2) ORDER BY "title" DESC, "id" DESC)");
  // A row comparison has one direction for all its columns, so mixed directions are written out:
  // one OR branch for each term, equal on the terms before it and strictly past on its own. Values
  // are bound again in each branch, so three terms need 1 + 2 + 3 = 6 placeholders.
  const std::string mixed = post(
      R"( WHERE ("published" > $1 OR ("published" = $2 AND "title" < $3) OR ("published" = $4 AND "title" = $5 AND "id" < $6)))"
      R"( ORDER BY "published" ASC, "title" DESC, "id" DESC)");
  // The id follows the last written term, title, and not the first: it sorts ascending and is
  // compared with ">" although published descends.
  const std::string mixedOther = post(
      R"( WHERE ("published" < $1 OR ("published" = $2 AND "title" > $3) OR ("published" = $4 AND "title" = $5 AND "id" > $6)))"
      R"( ORDER BY "published" DESC, "title" ASC, "id" ASC)");
  const std::string keyInOrder = post(R"( WHERE ("title" > $1 OR ("title" = $2 AND "id" < $3)) ORDER BY "title" ASC, "id" DESC)");
  // The filter keeps parentheses of its own. AND binds tighter than OR, so without them the seek
  // would restrict just the published branch and every post of the author would come back on each
  // page.
  const std::string withWhere = post(
      R"( WHERE (("author_id" = $1) OR ("published" = $2)) AND ("title", "id") > ($3, $4) ORDER BY "title" ASC, "id" ASC LIMIT $5)");
  // The second title term could not change anything, since rows that reach it have equal titles.
  const std::string twice = post(R"( ORDER BY "title" ASC, "id" ASC)");
  // No id is appended, because email is required and unique. With one term the seek shrinks to a
  // plain comparison without parentheses.
  const std::string uniqueOrder = user(R"( WHERE "email" < $1 ORDER BY "email" DESC)");
  // Both terms ascend, yet the row comparison is not used: name may be NULL, and comparing with
  // NULL yields neither true nor false, which would drop those rows. The nullable term adds IS
  // NULL to its own branch instead.
  const std::string uniqueFirst = user(
      R"( WHERE ("email" > $1 OR ("email" = $2 AND ("name" > $3 OR "name" IS NULL))) ORDER BY "email" ASC, "name" ASC)");
  const std::string instant = user(R"( WHERE ("created_at", "id") > ($1, $2) ORDER BY "created_at" ASC, "id" ASC)");
  const std::string compound = ticket(R"( WHERE ("tenant", "number") > ($1, $2) ORDER BY "tenant" ASC, "number" ASC)");
  // The order starts with number, and the missing key field tenant is appended with the same
  // direction. The values follow that order, so tenant 1 and number 2 are bound as [2, 1].
  const std::string compoundDesc = ticket(R"( WHERE ("number", "tenant") < ($1, $2) ORDER BY "number" DESC, "tenant" DESC)");
  // Many tickets can share a NULL code, so the whole compound key is appended. The first branch
  // also admits NULL codes, which sort last when ascending.
  const std::string nullableUnique = ticket(
      R"( WHERE (("code" > $1 OR "code" IS NULL) OR ("code" = $2 AND "tenant" > $3) OR ("code" = $4 AND "tenant" = $5 AND "number" > $6)))"
      R"( ORDER BY "code" ASC, "tenant" ASC, "number" ASC)");
  RunCases(b, &Builder::BuildFindManyCursorPaginated, "findManyCursorPaginated",
           {
               {"first page of a non-unique order", "Post", R"({"orderBy": {"title": "asc"}, "take": 3})",
                firstPage.c_str(), "[3]"},
               {"ascending: a row comparison", "Post",
                R"({"cursor": {"title": "m", "id": 5}, "orderBy": {"title": "asc"}, "take": 3})", ascRow.c_str(),
                R"(["m", 5, 3])"},
               {"descending: the key sorts descending too", "Post",
                R"({"cursor": {"id": 5, "title": "m"}, "orderBy": {"title": "desc"}})", descRow.c_str(),
                R"(["m", 5])"},
               {"mixed: the expanded form, the key in the last direction", "Post",
                R"({"cursor": {"published": true, "title": "m", "id": 5}, "orderBy": [{"published": "asc"}, {"title": "desc"}]})",
                mixed.c_str(), R"([true, true, "m", true, "m", 5])"},
               {"mixed the other way", "Post",
                R"({"cursor": {"published": false, "title": "m", "id": 5}, "orderBy": [{"published": "desc"}, {"title": "asc"}]})",
                mixedOther.c_str(), R"([false, false, "m", false, "m", 5])"},
               {"key already in the order: nothing appended", "Post",
                R"({"cursor": {"title": "m", "id": 5}, "orderBy": [{"title": "asc"}, {"id": "desc"}]})",
                keyInOrder.c_str(), R"(["m", "m", 5])"},
               {"where first, then the seek", "Post",
                R"({"where": {"OR": [{"authorId": 1}, {"published": true}]}, "cursor": {"title": "m", "id": 5}, "orderBy": {"title": "asc"}, "take": 2})",
                withWhere.c_str(), R"([1, true, "m", 5, 2])"},
               {"a field named twice keeps its first term", "Post",
                R"({"orderBy": [{"title": "asc"}, {"title": "desc"}]})", twice.c_str(), "[]"},
               {"a required unique field is total alone", "User",
                R"({"cursor": {"email": "x"}, "orderBy": {"email": "desc"}})", uniqueOrder.c_str(), R"(["x"])"},
               {"an order holding a unique field is total", "User",
                R"({"cursor": {"email": "x", "name": "n"}, "orderBy": [{"email": "asc"}, {"name": "asc"}]})",
                uniqueFirst.c_str(), R"(["x", "x", "n"])"},
               {"a DateTime value is bound as a UTC instant", "User",
                R"({"cursor": {"createdAt": "2024-01-01T10:00:00+02:00", "id": 1}, "orderBy": {"createdAt": "asc"}})",
                instant.c_str(), R"(["2024-01-01T08:00:00Z", 1])"},
               {"compound key, no orderBy", "Ticket", R"({"cursor": {"tenant": 1, "number": 2}})", compound.c_str(),
                "[1, 2]"},
               {"compound key, one field ordered", "Ticket",
                R"({"cursor": {"tenant": 1, "number": 2}, "orderBy": {"number": "desc"}})", compoundDesc.c_str(),
                "[2, 1]"},
               {"a nullable unique field is not total", "Ticket",
                R"({"cursor": {"code": "c", "tenant": 1, "number": 2}, "orderBy": {"code": "asc"}})",
                nullableUnique.c_str(), R"(["c", "c", 1, "c", 1, 2])"},
           });
}

// NULLs of a nullable order field sort last ascending and first
// descending; a NULL in the cursor is compared with IS [NOT] NULL, never
// bound.
TEST(CursorPaginated, NullsInTheOrder) {
  const schema::Schema s = BlogSchema();
  const Builder b("postgresql", s);
  // Selecting the id alone keeps the CASE on role out of the expected texts; the seek still uses
  // name and role.
  constexpr const char* kUser = R"(SELECT "id" FROM "user")";
  auto user = [&](const char* tail) { return std::string(kUser) + tail; };
  // No NULLS clause is written, as PostgreSQL by default sorts NULLs last ascending and first
  // descending. Past ("n", 3) come the greater names, the rows without a name, and the rows named
  // "n" with an id above 3.
  const std::string ascValue = user(
      R"( WHERE (("name" > $1 OR "name" IS NULL) OR ("name" = $2 AND "id" > $3)) ORDER BY "name" ASC, "id" ASC)");
  // Nothing sorts after NULL in ascending order, so the branch that would move past the name is
  // dropped and the tie on NULL remains. The NULL takes no placeholder, which makes the id $1.
  const std::string ascNull = user(R"( WHERE ("name" IS NULL AND "id" > $1) ORDER BY "name" ASC, "id" ASC)");
  // The NULLs came before "n" and have been passed. A "<" is not true for NULL, so they stay out
  // without a further condition.
  const std::string descValue = user(
      R"( WHERE ("name" < $1 OR ("name" = $2 AND "id" < $3)) ORDER BY "name" DESC, "id" DESC)");
  // Every row with a name comes after the NULLs, so the first branch is IS NOT NULL; the second
  // continues among the NULLs with smaller ids.
  const std::string descNull = user(
      R"( WHERE ("name" IS NOT NULL OR ("name" IS NULL AND "id" < $1)) ORDER BY "name" DESC, "id" DESC)");
  // A required field holds no NULL, so no branch is left. The condition becomes FALSE instead of
  // being omitted, since a statement without it would start again at the first row.
  const std::string lastPlace = user(R"( WHERE (FALSE) ORDER BY "id" ASC)");
  // The role is qualified with its table, so it means the stored column and cannot be taken for
  // the select alias of that name. Of the six values of a three-term seek the two for name are not
  // bound, leaving the role three times and the id.
  const std::string mixedNull = user(
      R"( WHERE ("user"."role" > $1 OR ("user"."role" = $2 AND "name" IS NOT NULL) OR ("user"."role" = $3 AND "name" IS NULL AND "id" < $4)))"
      R"( ORDER BY "user"."role" ASC, "name" DESC, "id" DESC)");
  RunCases(b, &Builder::BuildFindManyCursorPaginated, "findManyCursorPaginated",
           {
               {"ascending past a value: the NULLs follow", "User",
                R"({"select": {"id": true}, "cursor": {"name": "n", "id": 3}, "orderBy": {"name": "asc"}})",
                ascValue.c_str(), R"(["n", "n", 3])"},
               {"ascending past a NULL: only NULLs follow", "User",
                R"({"select": {"id": true}, "cursor": {"name": null, "id": 3}, "orderBy": {"name": "asc"}})",
                ascNull.c_str(), "[3]"},
               {"descending past a value: no NULL follows", "User",
                R"({"select": {"id": true}, "cursor": {"name": "n", "id": 3}, "orderBy": {"name": "desc"}})",
                descValue.c_str(), R"(["n", "n", 3])"},
               {"descending past a NULL: every value follows", "User",
                R"({"select": {"id": true}, "cursor": {"name": null, "id": 3}, "orderBy": {"name": "desc"}})",
                descNull.c_str(), "[3]"},
               {"NULL in a required field: nothing after it", "User",
                R"({"select": {"id": true}, "cursor": {"id": null}})", lastPlace.c_str(), "[]"},
               {"mixed with a NULL in the middle", "User",
                R"({"select": {"id": true}, "cursor": {"role": "USER", "name": null, "id": 3}, "orderBy": [{"role": "asc"}, {"name": "desc"}]})",
                mixedNull.c_str(), R"(["USER", "USER", "USER", 3])"},
           });
}

// These checks read the completed order straight from CursorOrderKeys, without building SQL. A
// cursor that holds just these fields is the one that gets the seek form.
TEST(CursorPaginated, OrderFields) {
  const schema::Schema s = CursorSchema();
  const Builder b("postgresql", s);
  // The model name must exist in the schema, because the result of getModel is dereferenced at
  // once.
  auto names = [&](const char* model, const char* args) {
    std::string out;
    for (const CursorKey& k : b.CursorOrderKeys(*b.getModel(model), Obj(args))) {
      out.append(out.empty() ? "" : ",").append(k.key);
    }
    return out;
  };
  EXPECT_EQ(names("Post", "{}"), "id");
  EXPECT_EQ(names("Post", R"({"orderBy": {"id": "desc"}})"), "id");
  // Title is not unique, so the key field is added after it.
  EXPECT_EQ(names("Post", R"({"orderBy": {"title": "desc"}})"), "title,id");
  // The build refuses an orderBy naming no field; it orders nothing here.
  EXPECT_EQ(names("Post", R"({"orderBy": {"nope": "asc", "title": "desc"}})"), "");
  // The id alone makes the order total, but the title written after it is kept.
  EXPECT_EQ(names("Post", R"({"orderBy": [{"id": "asc"}, {"title": "asc"}]})"), "id,title");
  EXPECT_EQ(names("User", R"({"orderBy": {"email": "asc"}})"), "email");
  // The nullable code does not end the order, so both key fields follow in their declared order.
  EXPECT_EQ(names("Ticket", R"({"orderBy": {"code": "asc"}})"), "code,tenant,number");
  // Just the missing part of the key is appended; number keeps its place and is not repeated.
  EXPECT_EQ(names("Ticket", R"({"orderBy": {"number": "asc"}})"), "number,tenant");
}

}  // namespace
}  // namespace kestrum::builder
