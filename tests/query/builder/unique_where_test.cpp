// Single-record writes: update, delete and upsert take a where that names
// one record by a key; updateMany and deleteMany take any where.
#include "fixture.h"

namespace kestrum::builder {
namespace {

using namespace testing;

// model Article { id Int @id; slug String @unique; authorId Int; title
//   String; version Int; body String?; @@unique([authorId, title]) }
// model Log { line String }  (no key at all)
schema::Schema KeyedSchema() {
  // Article carries the three kinds of key these tests need: a primary key, a single unique field
  // and a compound key. version and body belong to no key, while authorId and title make one only
  // together, so a where holding just one of these must be refused.
  schema::Schema s;
  schema::Model a = M("Article", {
                                     F("id", "Int").Id(),
                                     F("slug", "String").Unique(),
                                     F("authorId", "Int"),
                                     F("title", "String"),
                                     F("version", "Int"),
                                     F("body", "String").Optional(),
                                 });
  // The key's fields stand in the order authorId, title. That order comes back in the name
  // authorId_title, in the refusal text and in the conflict target of the upsert, so changing it
  // here changes all of those expectations.
  a.attributes.push_back(schema::ModelAttribute{"unique", schema::Args{{"_0", bj::array{"authorId", "title"}}}});
  s.models.push_back(std::move(a));
  // With no key to suggest, a refusal for Log has to use other words than one for Article, which
  // lists the choices.
  s.models.push_back(M("Log", {F("line", "String")}));
  return s;
}

// The choices come in the order id, slug, compound key, with the fields of the compound key in
// parentheses to show that they are needed together.
constexpr const char* kNeedsKey =
    "update on model 'Article' needs a unique where: give id, or slug, or (authorId, title)";
// Columns are the snake_case form of the field names, so authorId appears as author_id. The order
// is that of KeyedSchema; an update or delete without a select returns this whole list.
constexpr const char* kCols = R"("id", "slug", "author_id", "title", "version", "body")";

// The one assignment takes $1, so the text passed as where has to number its parameters from $2.
// The bound values follow the same order: "b" first, then those of the filter.
std::string Update(std::string_view where) {
  std::string s = R"(UPDATE "article" SET "body" = $1 WHERE )";
  s.append(where).append(" RETURNING ").append(kCols);
  return s;
}

TEST(UniqueWhere, UpdateNeedsAKey) {
  const schema::Schema s = KeyedSchema();
  const Builder b("postgresql", s);
  const std::string byId = Update(R"("id" = $2)");
  // The version check does not help to find the record but stays in the WHERE, which gives
  // optimistic locking: if the stored version is no longer 3, the statement matches no row.
  const std::string narrowed = Update(R"("id" = $2 AND "version" = $3)");
  const std::string equalsForm = Update(R"("slug" = $2)");
  // Both spellings of the compound key, its plain fields and the object under authorId_title, must
  // lead to this same text and the same arguments.
  const std::string compound = Update(R"("author_id" = $2 AND "title" = $3)");
  // A list under AND puts parentheses around each member and around the whole, unlike conditions
  // written side by side in one object. The key is still found one level down, since all members
  // of an AND must hold.
  const std::string inAnd = Update(R"((("id" = $2) AND ("version" = $3)))");
  const std::string withOther = Update(R"("id" = $2 AND "id" > $3)");
  // An accepted case gives the SQL and the arguments; a refused one gives null for both, then the
  // message and, where listed, the path of the argument at fault. A key counts when equality is
  // sure to hold for it. A member of OR need not hold, even when it is the sole one, and NOT turns
  // the equality round. A unique column may store many nulls, and a case-insensitive match could
  // find both "s" and "S", so neither names one record.
  RunCases(b, &Builder::BuildUpdate, "update",
           {
               {"primary key", "Article", R"({"where": {"id": 1}, "data": {"body": "b"}})", byId.c_str(),
                R"(["b", 1])"},
               {"a key and a version check", "Article",
                R"({"where": {"id": 1, "version": 3}, "data": {"body": "b"}})", narrowed.c_str(),
                R"(["b", 1, 3])"},
               {"equals form of a unique field", "Article",
                R"({"where": {"slug": {"equals": "s"}}, "data": {"body": "b"}})", equalsForm.c_str(),
                R"(["b", "s"])"},
               {"every field of a compound key", "Article",
                R"({"where": {"authorId": 1, "title": "t"}, "data": {"body": "b"}})", compound.c_str(),
                R"(["b", 1, "t"])"},
               {"a compound key by name", "Article",
                R"({"where": {"authorId_title": {"authorId": 1, "title": "t"}}, "data": {"body": "b"}})",
                compound.c_str(), R"(["b", 1, "t"])"},
               {"a compound key with a field it lacks", "Article",
                R"({"where": {"authorId_title": {"authorId": 1, "slug": "s"}}, "data": {"body": "b"}})", nullptr,
                nullptr, "field 'slug' not found in compound key 'authorId_title' of model 'Article'"},
               {"a key within AND", "Article",
                R"({"where": {"AND": [{"id": 1}, {"version": 3}]}, "data": {"body": "b"}})", inAnd.c_str(),
                R"(["b", 1, 3])"},
               {"equals beside other operators", "Article",
                R"({"where": {"id": {"equals": 1, "gt": 0}}, "data": {"body": "b"}})", withOther.c_str(),
                R"(["b", 1, 0])"},
               // Refused: no key field held by equality.
               {"a non-unique field", "Article", R"({"where": {"authorId": 1}, "data": {"body": "b"}})",
                nullptr, nullptr, kNeedsKey, R"(["where"])"},
               {"part of a compound key", "Article", R"({"where": {"title": "t"}, "data": {"body": "b"}})",
                nullptr, nullptr, kNeedsKey, R"(["where"])"},
               {"a key by another operator", "Article", R"({"where": {"id": {"in": [1]}}, "data": {"body": "b"}})",
                nullptr, nullptr, kNeedsKey, R"(["where"])"},
               {"a key under OR", "Article", R"({"where": {"OR": [{"id": 1}]}, "data": {"body": "b"}})", nullptr,
                nullptr, kNeedsKey, R"(["where"])"},
               {"a key under NOT", "Article", R"({"where": {"NOT": {"id": 1}}, "data": {"body": "b"}})", nullptr,
                nullptr, kNeedsKey, R"(["where"])"},
               {"a key given null", "Article", R"({"where": {"slug": null}, "data": {"body": "b"}})", nullptr,
                nullptr, kNeedsKey, R"(["where"])"},
               {"a case-insensitive equals", "Article",
                R"({"where": {"slug": {"equals": "s", "mode": "insensitive"}}, "data": {"body": "b"}})", nullptr,
                nullptr, kNeedsKey, R"(["where"])"},
               {"no where", "Article", R"({"data": {"body": "b"}})", nullptr, nullptr, kNeedsKey, R"(["where"])"},
               // The filter's own errors come first.
               {"unknown field", "Article", R"({"where": {"nope": 1}, "data": {"body": "b"}})", nullptr, nullptr,
                "field 'nope' not found in model 'Article'"},
               {"a model without any key", "Log", R"({"where": {"line": "x"}, "data": {"line": "y"}})", nullptr,
                nullptr,
                "update on model 'Log' needs a unique where, but the model has no primary key or unique "
                "constraint",
                R"(["where"])"},
           });
  // The many-record forms take any where.
  RunCases(b, &Builder::BuildUpdateMany, "updateMany",
           {
               {"any where", "Article", R"({"where": {"authorId": 1}, "data": {"body": "b"}})",
                R"(UPDATE "article" SET "body" = $1 WHERE "author_id" = $2)", R"(["b", 1])"},
           });
  // With no assignment before it, the filter starts at $1 here, while in updateMany above it
  // starts at $2. Neither form has a RETURNING clause.
  RunCases(b, &Builder::BuildDeleteMany, "deleteMany",
           {
               {"any where", "Article", R"({"where": {"authorId": 1}})",
                R"(DELETE FROM "article" WHERE "author_id" = $1)", "[1]"},
           });
}

TEST(UniqueWhere, DeleteAndUpsertNeedAKey) {
  const schema::Schema s = KeyedSchema();
  const Builder b("postgresql", s);
  // No SET comes first, so the key takes $1 and the version check $2. The deleted row is returned
  // with all its columns because the case gives no select.
  const std::string del = std::string(R"(DELETE FROM "article" WHERE "slug" = $1 AND "version" = $2 RETURNING )") + kCols;
  RunCases(b, &Builder::BuildDelete, "delete",
           {
               {"a key and a version check", "Article", R"({"where": {"slug": "s", "version": 2}})", del.c_str(),
                R"(["s", 2])"},
               {"a non-unique field", "Article", R"({"where": {"version": 2}})", nullptr, nullptr,
                "delete on model 'Article' needs a unique where: give id, or slug, or (authorId, title)",
                R"(["where"])"},
           });
  // The equality on the key is expressed by the conflict target alone, so no WHERE follows and the
  // values in where are not bound again: the arguments are the two created values, then "b". The
  // target keeps the key's declared order even when the where names title first.
  const std::string compound =
      R"(INSERT INTO "article" ("author_id", "title") VALUES ($1, $2) ON CONFLICT ("author_id", "title") DO UPDATE SET "body" = $3 RETURNING "id")";
  // A condition beyond the key becomes an EXISTS over the same table under an alias, tied by ctid
  // to the very row in conflict. Inside the subquery a bare "version" means the alias's column;
  // straight after DO UPDATE it would be ambiguous between the table and excluded. If the check
  // fails, the row stays as it is and RETURNING yields nothing.
  const std::string narrowed =
      R"(INSERT INTO "article" ("slug") VALUES ($1) ON CONFLICT ("slug") DO UPDATE SET "body" = $2 WHERE EXISTS (SELECT 1 FROM "article" AS "__kestrum_w" WHERE "__kestrum_w".ctid = "article".ctid AND "version" = $3) RETURNING "id")";
  // Parameters run through create, update and then the narrowing conditions. When the key field
  // has another operator beside equals, both conditions go into the EXISTS, so 1 is bound twice:
  // [1, "b", 1, 2] is the created id, the new body, the equality and the "not". A compound key
  // given by name but lacking title gets the general refusal, whereas a field foreign to the key
  // gets a message of its own.
  RunCases(b, &Builder::BuildUpsert, "upsert",
           {
               {"a compound key by name", "Article",
                R"({"where": {"authorId_title": {"authorId": 1, "title": "t"}}, "create": {"authorId": 1, "title": "t"}, "update": {"body": "b"}, "select": {"id": true}})",
                compound.c_str(), R"([1, "t", "b"])"},
               {"a compound key by its fields", "Article",
                R"({"where": {"title": "t", "authorId": 1}, "create": {"authorId": 1, "title": "t"}, "update": {"body": "b"}, "select": {"id": true}})",
                compound.c_str(), R"([1, "t", "b"])"},
               {"a version check narrows the update", "Article",
                R"({"where": {"slug": "s", "version": 2}, "create": {"slug": "s"}, "update": {"body": "b"}, "select": {"id": true}})",
                narrowed.c_str(), R"(["s", "b", 2])"},
               {"a key with another operator narrows with both", "Article",
                R"({"where": {"id": {"equals": 1, "not": 2}}, "create": {"id": 1}, "update": {"body": "b"}, "select": {"id": true}})",
                R"(INSERT INTO "article" ("id") VALUES ($1) ON CONFLICT ("id") DO UPDATE SET "body" = $2 WHERE EXISTS (SELECT 1 FROM "article" AS "__kestrum_w" WHERE "__kestrum_w".ctid = "article".ctid AND "id" = $3 AND "id" != $4) RETURNING "id")",
                R"([1, "b", 1, 2])"},
               {"part of a compound key", "Article",
                R"({"where": {"authorId_title": {"authorId": 1}}, "create": {"authorId": 1}, "update": {"body": "b"}})",
                nullptr, nullptr,
                "upsert on model 'Article' needs a unique where: give id, or slug, or (authorId, title)",
                R"(["where"])"},
           });
}

}  // namespace
}  // namespace kestrum::builder
