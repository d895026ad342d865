// Offset and cursor pagination over the pool.
#include "engine_fixture.h"

namespace kestrum::engine::testing {
namespace {

// Schema for two ways of paging through a list: numbered pages with a total, and pages that
// continue from a cursor. The tests send a request and compare the rows together with the paging
// keys, and the cursor tests also compare the SQL last recorded by the connection. The rank field
// runs against the id, so an order by rank cannot be mistaken for an order by id. The createdAt
// field is stored as created_at, which shows where a field name and where a column name is used.
// Tag is there for requests that include a relation.
const std::string kItemSchema = std::string(kHeader) + R"(
model Item {
  id        Int      @id
  group     String
  rank      Int
  createdAt DateTime
  tags      Tag[]
}

model Tag {
  id     Int    @id
  itemId Int
  item   Item   @relation(fields: [itemId], references: [id])
}
)";

class PaginationTest : public EngineTest {
 protected:
  // Item i gets rank 100 - i and a time i hours after the start of 2024-01-01. Item 7 thus has
  // rank 93 and 07:00, and item 30 has rank 70 and 06:00 on the next day; the expected cursors
  // below follow from this.
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only, so it must be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Load(kItemSchema);
    // 25 items in group a (ids 1..25), 5 in group b (ids 26..30).
    Sql(R"(INSERT INTO "item" SELECT i, CASE WHEN i <= 25 THEN 'a' ELSE 'b' END, 100 - i,
             TIMESTAMP '2024-01-01' + i * INTERVAL '1 hour' FROM generate_series(1, 30) i)");
    // Item 1 has two tags, item 11 has one and the others none, so an include can be checked for
    // both a filled and an empty list.
    Sql(R"(INSERT INTO "tag" VALUES (1, 1), (2, 1), (3, 11))");
    conn_->clear();
  }

  // The page's ids and the other keys of an offset page.
  std::string Page(std::string_view args) {
    auto r = Exec("Item", "findManyPaginated", args);
    // An error becomes part of the returned text, so a failing case shows its message in the
    // comparison.
    if (!r) return "error: " + r.error().message();
    bj::object& o = r->as_object();
    std::string ids;
    for (const bj::value& row : o["data"].as_array()) {
      ids += (ids.empty() ? "" : ",") + Text(row.as_object().at("id"));
    }
    // The reference o points into *r, so erasing the rows here leaves only the paging keys for the
    // Text call below.
    o.erase("data");
    return "[" + ids + "] " + Text(*r);
  }
};

TEST_F(PaginationTest, OffsetPages) {
  struct Case {
    std::string_view args, want;
  };
  // The offset is (page - 1) * limit: page 3 with limit 10 skips 20 rows and returns 21 to 25.
  // Fractions are cut, so 2.7 means page 2, while zero, negative numbers and strings fall back to
  // page 1 and limit 10. A page past the end is empty but still reports the total. Numbers too
  // large for 64 signed bits are held at 9223372036854775807.
  const Case cases[] = {
      {R"({"where":{"group":"a"},"orderBy":{"id":"asc"}})",
       R"([1,2,3,4,5,6,7,8,9,10] {"has_next":true,"limit":10,"page":1,"total":25})"},
      {R"({"where":{"group":"a"},"orderBy":{"id":"asc"},"page":3})",
       R"([21,22,23,24,25] {"has_next":false,"limit":10,"page":3,"total":25})"},
      {R"({"where":{"group":"a"},"orderBy":{"id":"asc"},"page":2.7,"limit":12})",
       R"([13,14,15,16,17,18,19,20,21,22,23,24] {"has_next":true,"limit":12,"page":2,"total":25})"},
      {R"({"where":{"group":"a"},"orderBy":{"id":"asc"},"page":0,"limit":0})",
       R"([1,2,3,4,5,6,7,8,9,10] {"has_next":true,"limit":10,"page":1,"total":25})"},
      {R"({"where":{"group":"a"},"orderBy":{"id":"asc"},"page":-4,"limit":-1})",
       R"([1,2,3,4,5,6,7,8,9,10] {"has_next":true,"limit":10,"page":1,"total":25})"},
      {R"({"where":{"group":"a"},"orderBy":{"id":"asc"},"page":"2","limit":"5"})",
       R"([1,2,3,4,5,6,7,8,9,10] {"has_next":true,"limit":10,"page":1,"total":25})"},
      {R"({"where":{"group":"a"},"orderBy":{"id":"asc"},"page":9})",
       R"([] {"has_next":false,"limit":10,"page":9,"total":25})"},
      {R"({"where":{"group":"z"}})", R"([] {"has_next":false,"limit":10,"page":1,"total":0})"},
      // The client's take and skip are replaced.
      {R"({"where":{"group":"b"},"orderBy":{"id":"asc"},"take":1,"skip":3,"limit":2,"page":2})",
       R"([28,29] {"has_next":true,"limit":2,"page":2,"total":5})"},
      // Huge values do not overflow: the offset saturates.
      {R"({"where":{"group":"b"},"page":1e300,"limit":9223372036854775807})",
       R"([] {"has_next":false,"limit":9223372036854775807,"page":9223372036854775807,"total":5})"},
      {R"({"where":{"group":"b"},"page":18446744073709551615,"limit":3})",
       R"([] {"has_next":false,"limit":3,"page":9223372036854775807,"total":5})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Page(c.args), c.want) << c.args;
}

TEST_F(PaginationTest, OffsetPageLoadsRelations) {
  // The total counts the items matched by the where, not the tags loaded with them. Item 2 has no
  // tags and gets an empty list.
  EXPECT_EQ(Ok("Item", "findManyPaginated",
               R"({"where":{"id":{"in":[1,2]}},"orderBy":{"id":"asc"},"select":{"id":true},"include":{"tags":{"select":{"id":true}}}})"),
            R"({"data":[{"id":1,"tags":[{"id":1,"item_id":1},{"id":2,"item_id":1}]},{"id":2,"tags":[]}],)"
            R"("has_next":false,"limit":10,"page":1,"total":2})");
}

TEST_F(PaginationTest, OffsetErrors) {
  // The prefix tells which of the two steps refused the request. The where is used by both and is
  // reported by the count, so the count comes first; a fault in an include appears only in the
  // query for the rows.
  EXPECT_EQ(Err("Item", "findManyPaginated", R"({"where":{"nope":1}})"),
            "pagination count error: field 'nope' not found in model 'Item'");
  EXPECT_EQ(Err("Item", "findManyPaginated", R"({"orderBy":{"id":"asc"},"select":{"id":true},"include":{"tags":{"where":{"x":1}}}})"),
            "pagination query error: relation resolve error: error loading relation 'tags': field 'x' not "
            "found in model 'Tag'");
  EXPECT_EQ(Err("Nope", "findManyPaginated"), "pagination count error: model 'Nope' not found");
}

TEST_F(PaginationTest, CursorPagesFollowEachOther) {
  auto first = Exec("Item", "findManyCursorPaginated",
                    R"({"where":{"group":"b"},"take":2,"orderBy":{"id":"asc"}})");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Ordered by the key alone, the cursor is the bare id of the last row on the page, here 27 after
  // rows 26 and 27.
  EXPECT_EQ(Text(first->as_object()["nextCursor"]), "27");
  EXPECT_EQ(Text(first->as_object()["hasNextPage"]), "true");
  EXPECT_EQ(first->as_object()["data"].as_array().size(), 2u);
  EXPECT_EQ(conn_->statements().back(),
            R"(SELECT "id", "group", "rank", "created_at" FROM "item" WHERE "group" = $1 ORDER BY "id" ASC LIMIT $2)");

  EXPECT_EQ(Ok("Item", "findManyCursorPaginated",
               R"({"where":{"group":"b"},"take":2,"orderBy":{"id":"asc"},"cursor":{"id":27},"select":{"id":true}})"),
            R"({"data":[{"id":28},{"id":29}],"hasNextPage":true,"nextCursor":29})");
  // The cursor is joined to the client's where with AND and compares with a strict ">", so row 27,
  // already delivered, does not come again.
  EXPECT_EQ(conn_->statements().back(),
            R"(SELECT "id" FROM "item" WHERE "group" = $1 AND "id" > $2 ORDER BY "id" ASC LIMIT $3)");
  // The last page: no next cursor, even though the page is not empty.
  EXPECT_EQ(Ok("Item", "findManyCursorPaginated",
               R"({"where":{"group":"b"},"take":2,"orderBy":{"id":"asc"},"cursor":{"id":29},"select":{"id":true}})"),
            R"({"data":[{"id":30}],"hasNextPage":false,"nextCursor":null})");
}

TEST_F(PaginationTest, CursorDirectionDefaultsAndFields) {
  // Descending in any letter case compares with "<".
  EXPECT_EQ(Ok("Item", "findManyCursorPaginated",
               R"({"take":2,"orderBy":{"id":"DeSc"},"cursor":{"id":5},"select":{"id":true}})"),
            R"({"data":[{"id":4},{"id":3}],"hasNextPage":true,"nextCursor":3})");
  // Without orderBy: ordered by the key, ">"; the cursor is the key's value.
  EXPECT_EQ(Ok("Item", "findManyCursorPaginated", R"({"take":1,"cursor":{},"where":{"id":{"gt":6}}})"),
            R"({"data":[{"created_at":"2024-01-01T07:00:00Z","group":"a","id":7,"rank":93}],"hasNextPage":true,"nextCursor":7})");
  // The single condition on id comes from the where; the empty cursor adds none.
  EXPECT_EQ(conn_->statements().back(),
            R"(SELECT "id", "group", "rank", "created_at" FROM "item" WHERE "id" > $1 ORDER BY "id" ASC LIMIT $2)");
  // A field stored under another column name: the cursor holds it under
  // the field's name, with the key as tie-break.
  EXPECT_EQ(Ok("Item", "findManyCursorPaginated",
               R"({"take":1,"orderBy":{"createdAt":"asc"},"select":{"id":true,"createdAt":true}})"),
            R"({"data":[{"created_at":"2024-01-01T01:00:00Z","id":1}],"hasNextPage":true,)"
            R"("nextCursor":{"createdAt":"2024-01-01T01:00:00Z","id":1}})");
  // The cursor of the answer above is passed back unchanged. The select names only id, yet the
  // next cursor still holds createdAt.
  EXPECT_EQ(Ok("Item", "findManyCursorPaginated",
               R"({"take":1,"orderBy":{"createdAt":"asc"},"select":{"id":true},"cursor":{"createdAt":"2024-01-01T01:00:00Z","id":1}})"),
            R"({"data":[{"id":2}],"hasNextPage":true,"nextCursor":{"createdAt":"2024-01-01T02:00:00Z","id":2}})");
  // The two columns are compared as a pair: a later created_at passes, and an equal one passes
  // only with a greater id. Rows that share a time are therefore neither skipped nor repeated at a
  // page border. Both columns must sort in the same direction for this to hold.
  EXPECT_EQ(conn_->statements().back(),
            R"(SELECT "id", "created_at" FROM "item" WHERE ("created_at", "id") > ($1, $2) ORDER BY "created_at" ASC, "id" ASC LIMIT $3)");
  // take absent, zero or negative: pages of 10; include is not loaded.
  for (std::string_view take : {"", R"("take":0,)", R"("take":-3,)", R"("take":"5",)"}) {
    auto r = Exec("Item", "findManyCursorPaginated",
                  "{" + std::string(take) + R"("orderBy":{"id":"asc"},"include":{"tags":true}})");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->as_object()["data"].as_array().size(), 10u) << take;
    // Ten rows from id 1 end at id 10, so the cursor also confirms the default page size.
    EXPECT_EQ(Text(r->as_object()["nextCursor"]), "10") << take;
    EXPECT_FALSE(r->as_object()["data"].as_array()[0].as_object().contains("tags"));
  }
}

// A select that leaves the cursor fields out still gets the next cursor:
// the fields are read and left out of the rows. A cursor the client
// writes without the key compares its own keys, as always.
TEST_F(PaginationTest, CursorFieldLeftOutOfSelectStillGivesTheNextCursor) {
  // Ranks above 75 start with 76 for item 24 and 77 for item 23, so the page ends at item 23.
  EXPECT_EQ(Ok("Item", "findManyCursorPaginated",
               R"({"take":2,"orderBy":{"rank":"asc"},"cursor":{"rank":75},"select":{"group":true}})"),
            R"({"data":[{"group":"a"},{"group":"a"}],"hasNextPage":true,"nextCursor":{"id":23,"rank":77}})");
  // The columns rank and id are read in addition to the selected group, to build the next cursor.
  // The where compares rank alone because the client's cursor has no id.
  EXPECT_EQ(conn_->statements().back(),
            R"(SELECT "group", "rank", "id" FROM "item" WHERE "rank" > $1 ORDER BY "rank" ASC, "id" ASC LIMIT $2)");
  // Setting a field to false leaves it out of the row just as not naming it does. Descending by
  // time, item 30 comes first.
  EXPECT_EQ(Ok("Item", "findManyCursorPaginated",
               R"({"take":1,"orderBy":{"createdAt":"desc"},"select":{"id":true,"createdAt":false}})"),
            R"({"data":[{"id":30}],"hasNextPage":true,"nextCursor":{"createdAt":"2024-01-02T06:00:00Z","id":30}})");
  // Only the key left out: the same cursor, one column added.
  EXPECT_EQ(Ok("Item", "findManyCursorPaginated",
               R"({"take":1,"orderBy":{"rank":"desc"},"select":{"rank":true},"cursor":{"rank":90,"id":10}})"),
            R"({"data":[{"rank":89}],"hasNextPage":true,"nextCursor":{"id":11,"rank":89}})");
  // Descending order turns the comparison to "<" and sorts the id downwards too. After rank 90 of
  // item 10 comes rank 89 of item 11.
  EXPECT_EQ(conn_->statements().back(),
            R"(SELECT "rank", "id" FROM "item" WHERE ("rank", "id") < ($1, $2) ORDER BY "rank" DESC, "id" DESC LIMIT $3)");
}

TEST_F(PaginationTest, CursorErrors) {
  // The cursor's keys are checked against the model even when the request has no orderBy.
  EXPECT_EQ(Err("Item", "findManyCursorPaginated", R"({"cursor":{"nope":1}})"),
            "cursor pagination build error: cursor field 'nope' not found in model 'Item'");
  EXPECT_EQ(Err("Nope", "findManyCursorPaginated"), "cursor pagination build error: model 'Nope' not found");
  EXPECT_EQ(Err("Item", "findManyCursorPaginated", R"({"where":{"rank":{"bad":1}}})"),
            "cursor pagination build error: unknown operator 'bad'");
  // A value its column cannot take is refused before the database sees it.
  EXPECT_EQ(Err("Item", "findManyCursorPaginated", R"({"cursor":{"id":"x"}})"),
            "cursor pagination build error: invalid value for field 'id' of model 'Item': expected a whole number "
            R"(from -2147483648 to 2147483647 (or its digits as a string), got "x")");
  // A take far beyond the integer range is accepted and not refused. One row matches, so there is
  // no next page and the cursor is null.
  EXPECT_EQ(Ok("Item", "findManyCursorPaginated", R"({"take":1e300,"where":{"id":1},"select":{"id":true}})"),
            R"({"data":[{"id":1}],"hasNextPage":false,"nextCursor":null})");
}

}  // namespace
}  // namespace kestrum::engine::testing
