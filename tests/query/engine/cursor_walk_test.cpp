// Walking every cursor page of generated data: whatever the order (few
// distinct values, both directions, mixed directions, NULLs), the pages
// hold every row exactly once, in the order a plain ORDER BY over the same
// total order gives.
#include <algorithm>
#include <random>

#include "engine_fixture.h"

namespace kestrum::engine::testing {
namespace {

const std::string kEntrySchema = std::string(kHeader) + R"(
model Entry {
  id     Int      @id
  bucket Int
  label  String
  score  Int?
  at     DateTime
  big    BigInt
}
)";

constexpr int kRows = 1000;

class CursorWalkTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Load(kEntrySchema);
    // bucket: 10 values; label: 4; score: 10 values and about one NULL in
    // five; at: 10 instants with milliseconds; big: 10 values beyond 2^53.
    // Rows go in shuffled, so the table's own order is not the key's.
    std::mt19937 rng(20240101);
    std::vector<int> ids(kRows);
    for (int i = 0; i < kRows; ++i) ids[static_cast<std::size_t>(i)] = i + 1;
    std::shuffle(ids.begin(), ids.end(), rng);
    std::string sql = R"(INSERT INTO "entry" (id, bucket, label, score, at, big) VALUES )";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const unsigned bucket = rng() % 10, label = rng() % 4, score = rng() % 10, at = rng() % 10,
                     big = rng() % 10;
      const bool nullScore = rng() % 5 == 0;
      sql += (i == 0 ? "(" : ", (") + std::to_string(ids[i]) + ", " + std::to_string(bucket) + ", '" +
             std::string(1, static_cast<char>('a' + label)) + "', " +
             (nullScore ? std::string("NULL") : std::to_string(score)) +
             ", TIMESTAMP '2024-01-01 00:00:00.125' + " + std::to_string(at) + " * INTERVAL '1 hour', " +
             std::to_string(9007199254740993LL + static_cast<long long>(big)) + ")";
    }
    Sql(sql);
    conn_->clear();
  }

  // The ids of `sql` in the order it gives them.
  std::vector<int64_t> Ids(std::string_view sql) {
    std::vector<int64_t> out;
    auto r = real_->Query(ctx_, sql, {});
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    if (!r) return out;
    for (const bj::value& row : r->rows) out.push_back(row.as_object().at("id").to_number<int64_t>());
    return out;
  }

  // Walks the pages of `args` (an object without "cursor"), `take` rows
  // each, giving each nextCursor back unchanged; checks each page's shape
  // and that the cursor is an object naming `cursorKeys`, or the value
  // alone when `cursorKeys` is empty. The ids seen, in page order.
  std::vector<int64_t> Walk(const std::string& args, int take, const std::vector<std::string>& cursorKeys) {
    std::vector<int64_t> seen;
    bj::object request = Obj(args);
    request["take"] = take;
    request["select"] = Val(R"({"id": true})");
    for (int page = 0; page <= kRows + 1; ++page) {
      auto r = Exec("Entry", "findManyCursorPaginated", Text(request));
      if (!r) {
        ADD_FAILURE() << "page " << page << ": " << r.error().message();
        return seen;
      }
      const bj::object& o = r->as_object();
      const bj::array& data = o.at("data").as_array();
      for (const bj::value& row : data) {
        EXPECT_EQ(row.as_object().size(), 1u) << "order fields read for the cursor stay out of the rows";
        seen.push_back(row.as_object().at("id").to_number<int64_t>());
      }
      const bj::value& next = o.at("nextCursor");
      if (!o.at("hasNextPage").as_bool()) {
        EXPECT_TRUE(next.is_null());
        return seen;
      }
      EXPECT_EQ(static_cast<int>(data.size()), take) << "page " << page;
      if (cursorKeys.empty()) {
        EXPECT_TRUE(next.is_number()) << Text(next);
      } else {
        std::vector<std::string> keys;
        if (next.is_object()) {
          for (const auto& kv : next.as_object()) keys.emplace_back(kv.key());
        }
        std::vector<std::string> want = cursorKeys;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(keys, want) << Text(next);
        if (keys != want) return seen;
      }
      request["cursor"] = cursorKeys.empty() ? bj::value{{"id", next}} : next;
    }
    ADD_FAILURE() << "the walk did not end";
    return seen;
  }
};

TEST_F(CursorWalkTest, EveryRowOnceInTheTotalOrder) {
  struct Case {
    const char* orderBy;  // the "orderBy" of the request, or "" for none
    const char* sqlOrder;  // the same total order in SQL
    std::vector<std::string> cursorKeys;
    int take;
    const char* where = nullptr;  // a "where" of the request, and its SQL
    const char* sqlWhere = nullptr;
  };
  const Case cases[] = {
      {R"({"bucket": "asc"})", "bucket ASC, id ASC", {"bucket", "id"}, 37},
      {R"({"bucket": "desc"})", "bucket DESC, id DESC", {"bucket", "id"}, 37},
      {R"([{"bucket": "asc"}, {"label": "desc"}])", "bucket ASC, label DESC, id DESC", {"bucket", "label", "id"}, 23},
      {R"([{"bucket": "desc"}, {"label": "asc"}])", "bucket DESC, label ASC, id ASC", {"bucket", "label", "id"}, 23},
      {R"({"score": "asc"})", "score ASC NULLS LAST, id ASC", {"score", "id"}, 41},
      {R"({"score": "desc"})", "score DESC NULLS FIRST, id DESC", {"score", "id"}, 41},
      {R"([{"score": "asc"}, {"bucket": "desc"}])", "score ASC, bucket DESC, id DESC", {"score", "bucket", "id"}, 19},
      {R"([{"label": "desc"}, {"score": "asc"}])", "label DESC, score ASC, id ASC", {"label", "score", "id"}, 19},
      {R"([{"bucket": "asc"}, {"id": "desc"}])", "bucket ASC, id DESC", {"bucket", "id"}, 50},
      {R"({"at": "desc"})", "at DESC, id DESC", {"at", "id"}, 64},
      {R"([{"big": "asc"}, {"at": "desc"}])", "big ASC, at DESC, id DESC", {"big", "at", "id"}, 64},
      {R"({"id": "desc"})", "id DESC", {}, 99},
      {"", "id ASC", {}, 99},
      {R"({"bucket": "asc"})", "bucket ASC, id ASC", {"bucket", "id"}, 1, R"({"label": "a", "bucket": {"lt": 3}})",
       "label = 'a' AND bucket < 3"},
      {R"([{"score": "desc"}, {"label": "asc"}])", "score DESC, label ASC, id ASC", {"score", "label", "id"}, 13,
       R"({"OR": [{"score": null}, {"score": {"gt": 6}}]})", "score IS NULL OR score > 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.orderBy) + (c.where != nullptr ? c.where : ""));
    std::string args = "{";
    if (*c.orderBy != '\0') args += std::string(R"("orderBy": )") + c.orderBy;
    if (c.where != nullptr) args += std::string(*c.orderBy != '\0' ? ", " : "") + R"("where": )" + c.where;
    args += "}";
    const std::vector<int64_t> want = Ids(std::string("SELECT id FROM entry") +
                                          (c.sqlWhere != nullptr ? std::string(" WHERE ") + c.sqlWhere : "") +
                                          " ORDER BY " + c.sqlOrder);
    if (c.where == nullptr) {
      ASSERT_EQ(want.size(), static_cast<std::size_t>(kRows));
    }
    ASSERT_FALSE(want.empty());
    const std::vector<int64_t> seen = Walk(args, c.take, c.cursorKeys);
    EXPECT_EQ(seen.size(), want.size());
    EXPECT_TRUE(seen == want) << "the pages differ from the plain ORDER BY";
    std::vector<int64_t> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) << "a row was read twice";
  }
}

// The seek is by the cursor's values: the next page follows the place the
// deleted row held, with or without a NULL among them.
TEST_F(CursorWalkTest, ACursorWhoseRowWasDeletedStillGivesTheNextPage) {
  for (const char* orderBy : {R"({"bucket": "asc"})", R"([{"score": "desc"}, {"label": "asc"}])"}) {
    SCOPED_TRACE(orderBy);
    const std::string sqlOrder = std::string(orderBy).find("score") != std::string::npos
                                     ? "score DESC, label ASC, id ASC"
                                     : "bucket ASC, id ASC";
    auto first = Exec("Entry", "findManyCursorPaginated",
                      std::string(R"({"take": 5, "select": {"id": true}, "orderBy": )") + orderBy + "}");
    ASSERT_TRUE(first.has_value()) << first.error().message();
    const bj::value cursor = first->as_object().at("nextCursor");
    ASSERT_TRUE(cursor.is_object()) << Text(cursor);
    const int64_t gone = cursor.as_object().at("id").to_number<int64_t>();
    const std::vector<int64_t> before = Ids("SELECT id FROM entry ORDER BY " + sqlOrder);
    const auto at = std::find(before.begin(), before.end(), gone);
    ASSERT_EQ(at - before.begin(), 4);
    Sql("DELETE FROM entry WHERE id = " + std::to_string(gone));

    auto next = Exec("Entry", "findManyCursorPaginated",
                     std::string(R"({"take": 5, "select": {"id": true}, "orderBy": )") + orderBy +
                         R"(, "cursor": )" + Text(cursor) + "}");
    ASSERT_TRUE(next.has_value()) << next.error().message();
    std::vector<int64_t> ids;
    for (const bj::value& row : next->as_object().at("data").as_array()) {
      ids.push_back(row.as_object().at("id").to_number<int64_t>());
    }
    EXPECT_EQ(ids, std::vector<int64_t>(at + 1, at + 6));
  }
}

}  // namespace
}  // namespace kestrum::engine::testing
