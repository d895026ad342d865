// Number updates computed by the server: increment, decrement, multiply,
// divide and set, in update, updateMany, upsert and within a transaction.
#include <thread>

#include "engine_fixture.h"

namespace kestrum::engine::testing {
namespace {

// There is one column for each number type and one String. Every column but the id has a default,
// so the upsert below can create a row from an id and views alone.
constexpr std::string_view kCounterModel = R"(
model Counter {
  id    Int     @id
  views Int     @default(0)
  big   BigInt  @default(0)
  score Float   @default(0)
  price Decimal @default(0)
  label String  @default("")
}
)";

// The base fixture brings up the engine. This one loads the Counter model and two known rows, so
// each test starts from the same numbers.
class UpdateOperatorsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check the lines below would go on to use an engine that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    Load(std::string(kHeader) + std::string(kCounterModel));
    // Row 1 holds the values most tests change; its big value does not fit in 32 bits. Row 2 shows
    // whether an update aimed at row 1 leaves other rows alone.
    Sql(R"(INSERT INTO "counter" (id, views, big, score, price, label) VALUES
             (1, 10, 9000000000, 1.5, 2.5, 'a'), (2, 20, 0, 0, 0, 'b'))");
  }
  // The price is cast to text so that the comparison covers its exact digits, trailing zeros
  // included. The expected strings list the keys alphabetically, not in the order of the SELECT.
  std::string Row(int id) {
    return Rows(R"(SELECT views, big, score, price::text AS price, label FROM "counter" WHERE id = )" +
                std::to_string(id));
  }
};

TEST_F(UpdateOperatorsTest, EachOperatorOnEachNumberType) {
  // One call uses a different operator on each column: 10 + 5 = 15, 9000000000 - 1 = 8999999999,
  // 1.5 * 2 = 3 and 2.5 / 4 = 0.625.
  Ok("Counter", "update",
     R"({"where": {"id": 1}, "data": {"views": {"increment": 5}, "big": {"decrement": 1},
         "score": {"multiply": 2}, "price": {"divide": 4}, "label": {"set": "x"}}})");
  EXPECT_EQ(Row(1),
            R"([{"big":8999999999,"label":"x","price":"0.625000000000000000000000000000","score":3,"views":15}])");
  // Integer division truncates as the column type does.
  Ok("Counter", "update", R"({"where": {"id": 1}, "data": {"views": {"divide": 2}, "score": {"set": 0.25}}})");
  // 15 / 2 gives 7, and set replaces the earlier score of 3. The columns not named in this update
  // keep their values.
  EXPECT_EQ(Row(1),
            R"([{"big":8999999999,"label":"x","price":"0.625000000000000000000000000000","score":0.25,"views":7}])");
  EXPECT_EQ(Row(2), R"([{"big":0,"label":"b","price":"0.000000000000000000000000000000","score":0,"views":20}])");
}

TEST_F(UpdateOperatorsTest, UpdateManyAndUpsert) {
  // With no where clause the update reaches both rows, hence a count of 2.
  EXPECT_EQ(Ok("Counter", "updateMany", R"({"data": {"views": {"increment": 1}}})"), R"({"count":2})");
  EXPECT_EQ(Rows(R"(SELECT id, views FROM "counter" ORDER BY id)"),
            R"([{"id":1,"views":11},{"id":2,"views":21}])");
  // The same arguments run twice. The first call finds no row 3 and inserts 100 without applying
  // the multiply; the second finds the row and stores 100 * 3 = 300.
  const char* upsert =
      R"({"where": {"id": 3}, "create": {"id": 3, "views": 100},
          "update": {"views": {"multiply": 3}}, "select": {"id": true, "views": true}})";
  EXPECT_EQ(Ok("Counter", "upsert", upsert), R"({"id":3,"views":100})");
  EXPECT_EQ(Ok("Counter", "upsert", upsert), R"({"id":3,"views":300})");
}

TEST_F(UpdateOperatorsTest, InsideTransaction) {
  auto tx = eng_->BeginTransaction(ctx_, "", 0);
  ASSERT_TRUE(tx.has_value()) << tx.error().message();
  std::string out;
  Status st = eng_->ExecuteInTransactionJson(ctx_, *tx, "Counter", "updateMany",
                                             Obj(R"({"where": {"id": 2}, "data": {"views": {"decrement": 25}}})"),
                                             out);
  ASSERT_TRUE(st) << st.error().message();
  // The row is read only after the commit, so the check covers what was stored: 20 - 25 = -5.
  ASSERT_TRUE(eng_->CommitTransaction(*tx));
  EXPECT_EQ(Rows(R"(SELECT views FROM "counter" WHERE id = 2)"), R"([{"views":-5}])");
}

TEST_F(UpdateOperatorsTest, ErrorsWriteNothing) {
  const std::string before = Row(1);
  struct Bad {
    const char* data;
    const char* error;
  };
  // The second case pairs a valid label change with a bad views object, so a partial write would
  // show up in the label.
  const Bad cases[] = {
      {R"({"views": {}})",
       "field 'views' of model 'Counter': an update object takes exactly one of set, increment, decrement, "
       "multiply, divide"},
      {R"({"label": "z", "views": {"increment": 1, "set": 2}})",
       "field 'views' of model 'Counter': an update object takes exactly one of set, increment, decrement, "
       "multiply, divide"},
      {R"({"views": {"plus": 1}})", "field 'views' of model 'Counter': unknown update operator 'plus'"},
      {R"({"views": {"increment": "1"}})", "field 'views' of model 'Counter': 'increment' needs a whole number"},
      {R"({"score": {"increment": true}})", "field 'score' of model 'Counter': 'increment' needs a number"},
      {R"({"label": {"increment": 1}})",
       "field 'label' of model 'Counter': 'increment' applies only to Int, BigInt, Float and Decimal fields"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.data);
    const std::string args = std::string(R"({"where": {"id": 1}, "data": )") + c.data + "}";
    // Both operations must reject the same data with the same words.
    EXPECT_EQ(Err("Counter", "update", args), c.error);
    EXPECT_EQ(Err("Counter", "updateMany", args), c.error);
  }
  // A division by zero fails in the database, as one statement.
  EXPECT_EQ(Err("Counter", "update", R"({"where": {"id": 1}, "data": {"label": "z", "views": {"divide": 0}}})"),
            "update error: ERROR: division by zero (SQLSTATE 22012)");
  // One comparison at the end covers every case above, including the label sent along with the
  // division by zero.
  EXPECT_EQ(Row(1), before);
}

// Increments from many requests at once all count: the new value is
// computed by the server under the row lock, not read and written back.
TEST_F(UpdateOperatorsTest, ConcurrentIncrementsAreExact) {
  constexpr int kThreads = 32;
  // Each thread writes only its own element, and the vector never grows while they run, so no lock
  // is needed.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes t while threads start. The rest is
    // captured by reference, which holds because the threads are joined before the function
    // returns.
    threads.emplace_back([&, t] {
      auto r = ExecJson("Counter", "update",
                        R"({"where": {"id": 1}, "data": {"views": {"increment": 1}, "big": {"decrement": 2}}})");
      if (!r) failures[t] = r.error().message();
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  // 32 increments take views from 10 to 42, and 32 decrements of 2 take big from 9000000000 to
  // 8999999936. A lost update would leave either number short.
  EXPECT_EQ(Rows(R"(SELECT views, big FROM "counter" WHERE id = 1)"), R"([{"big":8999999936,"views":42}])");
}

}  // namespace
}  // namespace kestrum::engine::testing
