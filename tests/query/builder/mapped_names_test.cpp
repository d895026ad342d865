// Names the schema gives the database: a table named by @@map in every
// statement and in the names derived from it, and enum members stored as
// their labels, bound as labels and answered by their names. A schema
// without labels keeps its statements as they were.
#include <gtest/gtest.h>

#include "query/builder/fixture.h"
#include "schema/parser.h"
#include "schema/validator.h"

namespace kestrum::builder {
namespace {

using testing::Case;
using testing::Obj;
using testing::RunCases;

// Turns schema text into the resolved schema the fixture keeps. Text that does not parse fails the
// running test with the parser's message and yields an empty schema, so the error result is never
// dereferenced as a value.
schema::Schema parsed(std::string_view text) {
  auto s = schema::Parse(text);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  if (!s) return {};
  schema::ResolveFieldTypes(*s);
  // The explicit move is needed because *s is not a local variable by name; without it the whole
  // schema would be copied.
  return std::move(*s);
}

// Status mixes two labelled members with GONE, which has none and is stored under its own name.
// The label li've carries a quote: it must be doubled where it is written into SQL text and left
// alone where it is bound. Plain has no labels at all, so its column must appear bare beside the
// converted ones.
const char* const kSchema = R"(
enum Status {
  DRAFT @map("z_draft")
  LIVE  @map("li've")
  GONE
}
enum Plain {
  A
  B
}
model Member {
  id    Int    @id @default(autoincrement())
  email String @unique
  notes Note[]
  @@map("people")
}
model Note {
  id       Int      @id @default(autoincrement())
  status   Status   @default(LIVE)
  tags     Status[] @default([DRAFT, GONE])
  plain    Plain    @default(A)
  authorId Int
  author   Member   @relation(fields: [authorId], references: [id])
  @@index([status])
  @@map("memos")
}
)";

// The answer of the status column, and of the tags list.
constexpr const char* kStatus =
    R"(CASE "status" WHEN 'z_draft' THEN 'DRAFT' WHEN 'li''ve' THEN 'LIVE' ELSE "status" END AS "status")";
// Each element is converted in turn, and the ordinality column keeps the list in its stored order.
// The NULL test comes first because ARRAY(...) over a NULL list would give an empty array instead
// of NULL.
constexpr const char* kTags =
    R"(CASE WHEN "tags" IS NULL THEN NULL ELSE ARRAY(SELECT CASE "__kestrum_e" WHEN 'z_draft' THEN 'DRAFT' WHEN 'li''ve' THEN 'LIVE' ELSE "__kestrum_e" END FROM unnest("tags") WITH ORDINALITY AS "__kestrum_u"("__kestrum_e", "__kestrum_n") ORDER BY "__kestrum_n") END AS "tags")";

// The columns answered when nothing is selected, in schema order. The relation field `author` has
// no column and is left out; `authorId` appears under its snake-case name.
std::string cols() {
  return std::string(R"("id", )") + kStatus + ", " + kTags + R"(, "plain", "author_id")";
}

class MappedNames : public ::testing::Test {
 protected:
  schema::Schema s_ = parsed(kSchema);
  Builder b_{"postgresql", s_};
};

// Checks that labels go in as parameters while names come out through CASE, and that the table
// name is "memos" throughout.
TEST_F(MappedNames, Reads) {
  const std::string all = "SELECT " + cols() + R"( FROM "memos")";
  // ORDER BY names "memos"."status" in full because PostgreSQL resolves a bare "status" there to
  // the output column, which is the CASE, and would sort by member names. "plain" has no such
  // alias and stays bare. In the `in` list, "nope" and 3 match no member and are bound unchanged.
  const std::string filtered =
      "SELECT " + std::string(kStatus) +
      R"( FROM "memos" WHERE "status" = $1 AND (("status" = ANY($2))) AND "tags" @> $3::TEXT[] AND "plain" = $4 ORDER BY "memos"."status" DESC, "plain" ASC)";
  const std::string related =
      R"(SELECT "author_id", )" + std::string(kStatus) +
      R"( FROM "memos" WHERE "author_id" = ANY($1) ORDER BY "memos"."status" ASC)";
  RunCases(b_, &Builder::BuildFindMany, "findMany",
           {
               {"every column", "Note", "{}", all.c_str(), "[]"},
               {"filters bind labels, the order sorts labels", "Note",
                R"({"select": {"status": true}, "where": {"status": "LIVE", "AND": [{"status": {"in": ["DRAFT", "nope", 3]}}], "tags": {"hasEvery": ["GONE", "LIVE"]}, "plain": "A"}, "orderBy": [{"status": "desc"}, {"plain": "asc"}]})",
                filtered.c_str(), R"(["li've", ["z_draft", "nope", 3], ["GONE", "li've"], "A"])"},
           });
  // Only `status` is selected, yet "author_id" is added in front, so every row carries the key it
  // was looked up by. The list of keys is one array parameter, hence [[1]].
  auto r = b_.BuildRelationQuery("Note", {"authorId"}, testing::Arr("[1]"),
                                 Obj(R"({"select": {"status": true}, "orderBy": {"status": "asc"}})"));
  testing::ExpectBuilt(r, related.c_str(), "[[1]]", nullptr, "relationQuery");
  // A relation filter names the mapped table, aliased.
  RunCases(b_, &Builder::BuildCount, "count",
           {{"relation filter", "Member", R"({"where": {"notes": {"some": {"status": "DRAFT"}}}})",
             R"(SELECT COUNT(*) as count FROM "people" WHERE EXISTS (SELECT 1 FROM "memos" AS "r1" WHERE "r1"."author_id" = "people"."id" AND "status" = $1))",
             R"(["z_draft"])"}});
}

TEST_F(MappedNames, WritesAndAggregates) {
  // `plain` is not in the data, so it is left out of the INSERT and the column default applies.
  // RETURNING uses the same conversions as a read.
  const std::string created = R"(INSERT INTO "memos" ("status", "tags", "author_id") VALUES ($1, $2, $3) RETURNING )" + cols();
  RunCases(b_, &Builder::BuildCreate, "create",
           {{"labels written", "Note", R"({"data": {"status": "DRAFT", "tags": ["LIVE", "GONE"], "authorId": 1}})",
             created.c_str(), R"(["z_draft", ["li've", "GONE"], 1])"}});
  RunCases(b_, &Builder::BuildCreateMany, "createMany",
           {{"labels in the column arrays", "Note", R"({"data": [{"status": "LIVE", "authorId": 1}, {"status": "GONE", "authorId": 2}]})",
             R"(INSERT INTO "memos" ("status", "author_id") SELECT * FROM unnest($1::TEXT[], $2::INTEGER[]))",
             R"([["li've", "GONE"], [1, 2]])"}});
  // The pushed value is wrapped into a one-element array for array_cat and translated inside it.
  // SET is numbered before WHERE, so the filter's GONE comes last.
  RunCases(b_, &Builder::BuildUpdateMany, "updateMany",
           {{"set and push", "Note", R"({"where": {"status": "GONE"}, "data": {"status": {"set": "DRAFT"}, "tags": {"push": "LIVE"}}})",
             R"(UPDATE "memos" SET "status" = $1, "tags" = array_cat("tags", $2::TEXT[]) WHERE "status" = $3)",
             R"(["z_draft", ["li've"], "GONE"])"}});
  // The CASE goes around MIN, so the smallest stored label is found first and only then turned
  // into its name. `plain` needs no conversion and keeps a bare MAX.
  RunCases(b_, &Builder::BuildAggregate, "aggregate",
           {{"extremes answer names", "Note", R"({"_min": {"status": true}, "_max": {"plain": true}})",
             R"(SELECT CASE MIN("status") WHEN 'z_draft' THEN 'DRAFT' WHEN 'li''ve' THEN 'LIVE' ELSE MIN("status") END as "_min_status", MAX("plain") as "_max_plain" FROM "memos")",
             "[]"}});
}

TEST_F(MappedNames, TableDdlDefaultsAndDerivedNames) {
  // models[1] is Note, the second model in the text. Its defaults are written as labels, since
  // DEFAULT stores them without passing through the builder, and in the list each element is
  // quoted inside the array literal.
  EXPECT_EQ(b_.BuildCreateTable(s_.models[1]),
            "CREATE TABLE IF NOT EXISTS \"memos\" (\n"
            "  \"id\" SERIAL PRIMARY KEY,\n"
            "  \"status\" TEXT NOT NULL DEFAULT 'li''ve',\n"
            "  \"tags\" TEXT[] NOT NULL DEFAULT '{\"z_draft\",\"GONE\"}',\n"
            "  \"plain\" TEXT NOT NULL DEFAULT 'A',\n"
            "  \"author_id\" INTEGER NOT NULL,\n"
            "  FOREIGN KEY (\"author_id\") REFERENCES \"people\" (\"id\")\n"
            ")");
  std::vector<std::string> names;
  // Member comes first, then Note, and the expected list below depends on that order. The names
  // start from the mapped tables, as in people_pkey.
  for (const auto* m : {&s_.models[0], &s_.models[1]}) {
    for (const auto& c : b_.TableConstraints(*m)) names.push_back(c.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"people_pkey", "people_email_key", "memos_pkey",
                                             "memos_author_id_fkey", "memos_status_idx"}));
  // Labels keep the order in which the members are declared, and GONE stands for itself. Catching
  // duplicate_object lets the statement run again when the type already exists.
  EXPECT_EQ(b_.BuildCreateEnum(s_.enums[0]),
            "DO $$ BEGIN\n  CREATE TYPE \"status\" AS ENUM ('z_draft', 'li''ve', 'GONE');\nEXCEPTION\n  "
            "WHEN duplicate_object THEN null;\nEND $$");
}

}  // namespace
}  // namespace kestrum::builder
