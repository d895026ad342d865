// Each action of the dispatch table over the pool: result shapes, error
// chains, and that failed actions leave the database unchanged.
#include "engine_fixture.h"

namespace kestrum::engine::testing {
namespace {

// SetUp loads the schema but seeds no rows, so a test that needs data calls SeedBlog itself and
// one that doesn't starts from empty tables. Ok gives the answer text and Err the error message;
// both are compared whole, so a change in key order, spacing or wording fails a test.
class ActionsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, and control
    // comes back here. Without this check Load would run on a fixture that was never fully set up.
    if (IsSkipped() || HasFatalFailure()) return;
    Load();
  }
};

// A fragment, not a whole object: callers splice it after a comma in their argument text and add
// the closing brace themselves.
constexpr std::string_view kPostCols = R"("select":{"id":true,"title":true})";

TEST_F(ActionsTest, CreateReturnsTheNewRowAsStored) {
  // The input names the field createdAt and the answer the column created_at, with the keys in
  // alphabetical order. The id and role were not given, so their values show that the answer holds
  // what the database filled in.
  std::string created =
      Ok("User", "create", R"({"data":{"email":"a@x.io","name":"A","createdAt":"2024-05-01T00:00:00Z"}})");
  EXPECT_EQ(created,
            R"({"created_at":"2024-05-01T00:00:00Z","email":"a@x.io","id":1,"name":"A","role":"USER"})");
  // Reading the row back must give the same text byte for byte, which ties the answer of create to
  // that of a later read.
  EXPECT_EQ(Ok("User", "findUnique", R"({"where":{"email":"a@x.io"}})"), created);
}

TEST_F(ActionsTest, CreateWithIncludeAddsTheRelationKeys) {
  // A new user has no related rows, yet both relation keys must appear: the list relation as an
  // empty array and the single one as null.
  EXPECT_EQ(Ok("User", "create",
               R"({"data":{"email":"a@x.io"},"select":{"id":true,"posts":true,"profile":true}})"),
            R"({"id":1,"posts":[],"profile":null})");
}

TEST_F(ActionsTest, FindManyReturnsRowsInStatementOrder) {
  SeedBlog();
  // The seeded views are 10, 20, 30 and 40 for posts 1 to 4, so descending order turns the ids
  // round. No match is an empty array, not null or an error.
  EXPECT_EQ(Ok("Post", "findMany", R"({"select":{"title":true},"orderBy":{"views":"desc"}})"),
            R"([{"title":"orphan"},{"title":"b1"},{"title":"a2"},{"title":"a1"}])");
  EXPECT_EQ(Ok("Post", "findMany", R"({"where":{"title":"none"}})"), "[]");
}

TEST_F(ActionsTest, FindUniqueAndFindFirstAgree) {
  SeedBlog();
  // The first arguments match two posts through authorId, which is not unique, and the second
  // match none. The two actions are thus compared both on a row and on null.
  for (std::string_view args : {R"({"where":{"authorId":1},"orderBy":{"id":"asc"}})",
                                R"({"where":{"title":"nothing"}})"}) {
    EXPECT_EQ(Ok("Post", "findUnique", args), Ok("Post", "findFirst", args)) << args;
  }
  // Author 1 has posts 1 and 2; descending id puts 2 first, which shows that the ordering is
  // applied before one row is taken.
  EXPECT_EQ(Ok("Post", "findFirst", R"({"where":{"authorId":1},"orderBy":{"id":"desc"},)" +
                                        std::string(kPostCols) + "}"),
            R"({"id":2,"title":"a2"})");
  EXPECT_EQ(Ok("Post", "findUnique", R"({"where":{"id":99}})"), "null");
}

TEST_F(ActionsTest, OrThrowActionsNameTheModel) {
  SeedBlog();
  // The same filter answers null without OrThrow. Here it becomes an error with no action prefix,
  // and the message is the same for both actions.
  EXPECT_EQ(Err("Post", "findUniqueOrThrow", R"({"where":{"id":99}})"),
            "record not found in model 'Post'");
  EXPECT_EQ(Err("Post", "findFirstOrThrow", R"({"where":{"id":99}})"),
            "record not found in model 'Post'");
  // When a row is found, the throwing form answers it just as findFirst would.
  EXPECT_EQ(Ok("Post", "findFirstOrThrow", R"({"where":{"id":3},)" + std::string(kPostCols) + "}"),
            R"({"id":3,"title":"b1"})");
}

TEST_F(ActionsTest, CountingActionsAnswerCountObjects) {
  EXPECT_EQ(Ok("Post", "createMany",
               R"({"data":[{"title":"x","views":1},{"title":"y","views":2},{"title":"z","views":3}]})"),
            R"({"count":3})");
  // Of the views 1, 2 and 3 just created, two are greater than 1, so y and z are renamed and x
  // keeps its title. The calls below rely on that state.
  EXPECT_EQ(Ok("Post", "updateMany", R"({"where":{"views":{"gt":1}},"data":{"title":"big"}})"),
            R"({"count":2})");
  // Matching no row is a success with count 0, unlike update and delete, which fail when their row
  // is missing.
  EXPECT_EQ(Ok("Post", "updateMany", R"({"where":{"views":{"gt":100}},"data":{"title":"none"}})"),
            R"({"count":0})");
  EXPECT_EQ(Ok("Post", "deleteMany", R"({"where":{"title":"big"}})"), R"({"count":2})");
  // The second identical delete finds nothing left. Row x is the one that remains, hence the count
  // of 1 below.
  EXPECT_EQ(Ok("Post", "deleteMany", R"({"where":{"title":"big"}})"), R"({"count":0})");
  EXPECT_EQ(Ok("Post", "count"), "1");
}

// A createMany row that leaves a field out gets the field's default, as a
// create would; a NULL given stays NULL, and a required field refuses it.
TEST_F(ActionsTest, CreateManyRowsLeavingAFieldOutGetItsDefault) {
  Load(std::string(kHeader) + R"(
model Thing {
  id    Int      @id
  label String   @default("none")
  token String   @default(uuid())
  at    DateTime @default(now())
  note  String?  @default("n")
}
)");
  // The three rows give different sets of keys: all five, the id alone, and id with note. One call
  // must therefore settle defaults row by row and not from the keys of the first row.
  EXPECT_EQ(Ok("Thing", "createMany",
               R"({"data":[{"id":1,"label":"a","token":"t1","at":"2024-01-01T00:00:00Z","note":null},)"
               R"({"id":2},{"id":3,"note":"given"}]})"),
            R"({"count":3})");
  // Generated tokens and times differ on each run, so the query turns them into booleans: a token
  // is either t1 or 36 characters of hex digits and dashes, and a time counts as now if it is less
  // than a day old. Row 1 with its 2024 date gives fixed true and now false.
  EXPECT_EQ(Rows(R"(SELECT id, label, token = 't1' OR token ~ '^[0-9a-f-]{36}$' AS token, )"
                 R"(at = '2024-01-01' AS fixed, at > now() - interval '1 day' AS now, note FROM "thing" ORDER BY id)"),
            R"([{"fixed":true,"id":1,"label":"a","note":null,"now":false,"token":true},)"
            R"({"fixed":false,"id":2,"label":"none","note":"n","now":true,"token":true},)"
            R"({"fixed":false,"id":3,"label":"none","note":"given","now":true,"token":true}])");
  // Row 4 breaks the constraint, while row 5 would be valid by itself. The count stays 3
  // afterwards, so one bad row keeps the whole call from storing anything.
  EXPECT_EQ(Err("Thing", "createMany", R"({"data":[{"id":4,"label":null},{"id":5}]})"),
            R"(createMany error: ERROR: null value in column "label" of relation "thing" violates )"
            R"(not-null constraint (SQLSTATE 23502))");
  EXPECT_EQ(Ok("Thing", "count"), "3");
}

TEST_F(ActionsTest, CreateManyWithNoRowsRunsNothing) {
  // An empty list is a valid request with a known answer, so it is given without asking the
  // database.
  EXPECT_EQ(Ok("Post", "createMany", R"({"data":[]})"), R"({"count":0})");
  EXPECT_EQ(StatementCount(), 0u);
}

TEST_F(ActionsTest, CreateManyIgnoresInclude) {
  // Loading posts would take a further read. One statement shows that the include is passed over,
  // and the answer stays a plain count.
  EXPECT_EQ(Ok("User", "createMany", R"({"data":[{"email":"a@x.io"}],"include":{"posts":true}})"),
            R"({"count":1})");
  EXPECT_EQ(StatementCount(), 1u);
}

TEST_F(ActionsTest, UpdateAndDeleteReturnTheRowOrNameTheModel) {
  SeedBlog();
  EXPECT_EQ(Ok("Post", "update", R"({"where":{"id":1},"data":{"views":11},)" +
                                     std::string(R"("select":{"id":true,"views":true}})")),
            R"({"id":1,"views":11})");
  EXPECT_EQ(Err("Post", "update", R"({"where":{"id":99},"data":{"views":1}})"),
            "record not found for update in model 'Post'");
  // Delete answers the row as it was before its removal, in all its columns as no select is given.
  // The same call then fails, because the row is gone.
  EXPECT_EQ(Ok("Comment", "delete", R"({"where":{"id":3}})"), R"({"body":"c3","id":3,"post_id":3})");
  EXPECT_EQ(Err("Comment", "delete", R"({"where":{"id":3}})"),
            "record not found for delete in model 'Comment'");
}

TEST_F(ActionsTest, UpsertCreatesThenUpdates) {
  // Both calls use the same arguments: the first finds no such email and takes the create branch,
  // the second finds the row and takes the update branch. The final count of 1 shows that the
  // second call inserted nothing.
  std::string args =
      R"({"where":{"email":"u@x.io"},"create":{"email":"u@x.io","name":"first"},)"
      R"("update":{"name":"second"},"select":{"email":true,"name":true}})";
  EXPECT_EQ(Ok("User", "upsert", args), R"({"email":"u@x.io","name":"first"})");
  EXPECT_EQ(Ok("User", "upsert", args), R"({"email":"u@x.io","name":"second"})");
  EXPECT_EQ(Ok("User", "count"), "1");
}

TEST_F(ActionsTest, CountIsABareNumber) {
  // The answer is the number itself, not an object with a count key as the createMany, updateMany
  // and deleteMany answers are.
  EXPECT_EQ(Ok("Post", "count"), "0");
  SeedBlog();
  EXPECT_EQ(Ok("Post", "count", R"({"where":{"authorId":1}})"), "2");
}

TEST_F(ActionsTest, AggregateIsOneObjectGroupByAList) {
  SeedBlog();
  // The sum is 10 + 20 + 30 + 40 = 100. The count key is _count__all here, while groupBy below
  // names it _count.
  EXPECT_EQ(Ok("Post", "aggregate", R"({"_count":true,"_sum":{"views":true},"_max":{"views":true}})"),
            R"({"_count__all":4,"_max_views":40,"_sum_views":100})");
  // The filter drops the post without an author, which SQL would otherwise put in a NULL group of
  // its own. Two posts remain for author 1 and one for author 2.
  EXPECT_EQ(Ok("Post", "groupBy",
               R"({"by":["authorId"],"_count":true,"where":{"authorId":{"not":null}},"orderBy":{"authorId":"asc"}})"),
            R"([{"_count":2,"author_id":1},{"_count":1,"author_id":2}])");
  EXPECT_EQ(Ok("Post", "groupBy", R"({"by":["authorId"],"where":{"views":{"gt":1000}}})"), "[]");
}

TEST_F(ActionsTest, ActionNamesAreExact) {
  // Names are matched by case and in full, and an unknown one is quoted back as given. The name
  // that contains SQL is echoed as text, and the statement count of 0 shows that it went no
  // further.
  EXPECT_EQ(Err("User", "FindMany"), "unknown action 'FindMany'");
  EXPECT_EQ(Err("User", ""), "unknown action ''");
  EXPECT_EQ(Err("User", "findMany; DROP TABLE \"user\""), "unknown action 'findMany; DROP TABLE \"user\"'");
  EXPECT_EQ(StatementCount(), 0u);
}

// Builder errors reach the caller without a prefix, and nothing runs.
TEST_F(ActionsTest, BuilderErrorsPassUnchanged) {
  struct Case {
    std::string_view model, action, args, error;
  };
  // Model names are case-sensitive, so the table name user is not a model. A data argument of the
  // wrong JSON type, such as an array for create or an object for createMany, gets the same
  // message as a missing one.
  const Case cases[] = {
      {"Nope", "findMany", "{}", "model 'Nope' not found"},
      {"user", "count", "{}", "model 'user' not found"},
      {"User", "findMany", R"({"where":{"nope":1}})", "field 'nope' not found in model 'User'"},
      {"User", "findMany", R"({"where":{"email":{"like":"%"}}})", "unknown operator 'like'"},
      {"User", "findMany", R"({"where":[1]})", "invalid where clause format"},
      {"User", "create", R"({"data":[]})", "'create' requires a 'data' argument"},
      {"User", "update", R"({"where":{"id":1}})", "'update' requires a 'data' argument"},
      {"User", "createMany", R"({"data":{"email":"x"}})", "'createMany' requires a 'data' array argument"},
      {"User", "groupBy", "{}", "'groupBy' requires a 'by' argument"},
      {"User", "upsert", R"({"create":{},"update":{}})", "'upsert' requires a 'where' argument"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Err(c.model, c.action, c.args), c.error) << c.action << " " << c.args;
  }
  EXPECT_EQ(StatementCount(), 0u);
}

// Statement failures carry the action's prefix and the database's message.
TEST_F(ActionsTest, StatementErrorsCarryTheActionPrefix) {
  SeedBlog();
  // The message names the constraint but not the value, so one text serves each duplicate email
  // below, whichever address caused it.
  const std::string dup =
      R"(ERROR: duplicate key value violates unique constraint "user_email_key" (SQLSTATE 23505))";
  // A time the column refuses by itself (there is no year 0).
  const std::string noYear = R"(ERROR: date/time field value out of range: "0000-01-01" (SQLSTATE 22008))";
  const std::string yearZero = R"({"where":{"createdAt":{"gt":"0000-01-01"}}})";
  EXPECT_EQ(Err("User", "create", R"({"data":{"email":"ann@x.io"}})"), "create error: " + dup);
  EXPECT_EQ(Err("User", "createMany", R"({"data":[{"email":"ann@x.io"}]})"),
            "createMany error: " + dup);
  EXPECT_EQ(Err("User", "update", R"({"where":{"id":2},"data":{"email":"ann@x.io"}})"),
            "update error: " + dup);
  // Without a where this touches all three users and gives them one address, so the unique
  // constraint fails on the second.
  EXPECT_EQ(Err("User", "updateMany", R"({"data":{"email":"same@x.io"}})"),
            "updateMany error: " + dup);
  // The email in where exists, so the update branch runs, and it is the update that collides with
  // user 1.
  EXPECT_EQ(Err("User", "upsert",
                R"({"where":{"email":"bob@x.io"},"create":{"email":"bob@x.io"},"update":{"email":"ann@x.io"}})"),
            "upsert error: " + dup);
  EXPECT_EQ(Err("Post", "delete", R"({"where":{"id":1}})"),
            R"(delete error: ERROR: update or delete on table "post" violates foreign key constraint "comment_post_id_fkey" on table "comment" (SQLSTATE 23503))");
  EXPECT_EQ(Err("Post", "deleteMany"),
            R"(deleteMany error: ERROR: update or delete on table "post" violates foreign key constraint "comment_post_id_fkey" on table "comment" (SQLSTATE 23503))");
  // The five row reads share the prefix "query error", whereas count, aggregate and groupBy below
  // use their own names.
  for (std::string_view a : {"findMany", "findUnique", "findFirst", "findUniqueOrThrow", "findFirstOrThrow"}) {
    EXPECT_EQ(Err("User", a, yearZero), "query error: " + noYear) << a;
  }
  EXPECT_EQ(Err("User", "count", yearZero), "count error: " + noYear);
  EXPECT_EQ(Err("User", "aggregate", yearZero), "aggregate error: " + noYear);
  EXPECT_EQ(Err("User", "groupBy", R"({"by":["email"],"where":{"createdAt":{"gt":"0000-01-01"}}})"),
            "groupBy error: " + noYear);
  // Nothing changed.
  EXPECT_EQ(Ok("User", "count"), "3");
  // Joining the emails in id order checks each user's address in one comparison, including those
  // that the failed update, updateMany and upsert tried to change.
  EXPECT_EQ(Rows(R"(SELECT string_agg(email, ',' ORDER BY id) AS e FROM "user")"),
            R"([{"e":"ann@x.io,bob@x.io,cat@x.io"}])");
}

TEST_F(ActionsTest, HugeTakeAndSkipAreHarmless) {
  SeedBlog();
  // Both take values are beyond a signed 64-bit integer (the second is 2^64 - 1) and act as no
  // limit, so all three comments come back. The skip is the largest such integer and passes over
  // all of them.
  EXPECT_EQ(Ok("Comment", "findMany", R"({"take":1e300,"select":{"id":true}})"),
            R"([{"id":1},{"id":2},{"id":3}])");
  EXPECT_EQ(Ok("Comment", "findMany", R"({"take":18446744073709551615})"), Ok("Comment", "findMany"));
  EXPECT_EQ(Ok("Comment", "findMany", R"({"skip":9223372036854775807})"), "[]");
  // Negative ones are refused before the database sees them.
  conn_->clear();
  EXPECT_EQ(Err("Comment", "findMany", R"({"take":-1})"), "'take' must not be negative, got -1");
  EXPECT_EQ(Err("Comment", "findMany", R"({"skip":-5})"), "'skip' must not be negative, got -5");
  // The value is -5 spelled with an exponent; the message shows the number, not the spelling.
  EXPECT_EQ(Err("Comment", "findFirst", R"({"skip":-0.5e1})"), "'skip' must not be negative, got -5");
  EXPECT_EQ(StatementCount(), 0u);
  // A fraction is truncated: -0.5 is no skip.
  EXPECT_EQ(Ok("Comment", "findMany", R"({"skip":-0.5,"take":1,"select":{"id":true}})"), R"([{"id":1}])");
}

// Values written to look like SQL are data: they are stored and matched
// literally and change nothing else.
TEST_F(ActionsTest, ValuesThatLookLikeSqlAreData) {
  SeedBlog();
  // The backslashes are JSON escapes kept by the raw string, so the stored value has plain double
  // quotes. The answer escapes them again, which is why the same characters show up in the
  // expected text.
  const std::string evil = R"(x'); DROP TABLE \"user\"; --)";
  EXPECT_EQ(Ok("User", "create",
               R"({"data":{"email":")" + evil + R"("},"select":{"email":true}})"),
            R"({"email":"x'); DROP TABLE \"user\"; --"})");
  // As a LIKE wildcard the percent sign would match each user; taken literally it matches none.
  EXPECT_EQ(Ok("User", "findMany", R"({"where":{"email":{"contains":"%"}},"select":{"id":true}})"), "[]");
  EXPECT_EQ(Ok("User", "count", R"({"where":{"name":"' OR '1'='1"}})"), "0");
  // The first list entry is one odd string that equals no email, so the second alone matches. The
  // count of 4 below is the three seeded users and the one created here.
  EXPECT_EQ(Ok("User", "count", R"({"where":{"email":{"in":["ann@x.io' OR 1=1 --","bob@x.io"]}}})"),
            "1");
  EXPECT_EQ(Ok("User", "count"), "4");
}

TEST_F(ActionsTest, WrongTypesAreRefusedBeforeTheDatabase) {
  SeedBlog();
  // Drops the seeding statements from the record, so that the count of 0 below speaks for the two
  // refused calls.
  conn_->clear();
  EXPECT_EQ(Err("Post", "create", R"({"data":{"title":"t","views":"many"}})"),
            R"(invalid value for field 'views' of model 'Post': expected a whole number from -2147483648 to 2147483647 (or its digits as a string), got "many")");
  // 2147483648 is one above the largest 32-bit integer. Filters are checked against the field's
  // range just as written data is.
  EXPECT_EQ(Err("Post", "findMany", R"({"where":{"views":{"gt":2147483648}}})"),
            "invalid value for field 'views' of model 'Post': expected a whole number from -2147483648 to "
            "2147483647 (or its digits as a string), got 2147483648");
  EXPECT_EQ(StatementCount(), 0u);
  // Unlike the two errors above, this one names the parameter and carries the action prefix: the
  // object is refused when it is to be sent as a statement parameter. The count of 4 shows that no
  // post was added.
  EXPECT_EQ(Err("Post", "create", R"({"data":{"title":{"nested":1}}})"),
            "create error: argument $1: a JSON object cannot be sent as a statement parameter");
  EXPECT_EQ(Ok("Post", "count"), "4");
}

}  // namespace
}  // namespace kestrum::engine::testing
