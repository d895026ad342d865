// The kinds and details that the engine's errors leave with: what was
// refused before SQL ran, which record was missing, which transaction is
// gone, and whether a failed request may simply be sent again.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tx_fixture.h"

namespace kestrum::engine::testing {
namespace {

using namespace std::chrono_literals;

// The connector of a test whose connection dies under every statement.
class LosingConnector : public RecordingConnector {
 public:
  using RecordingConnector::RecordingConnector;
  // None of the four overrides calls record() or the inner connector, so statements() stays empty
  // here. BeginTx is not overridden: a transaction begun through this class is the real
  // connector's, and its statements would not fail this way.
  Result<connector::ExecResult> Execute(const Context&, std::string_view,
                                        const connector::Args&) override {
    return lost();
  }
  Result<connector::QueryResult> Query(const Context&, std::string_view,
                                       const connector::Args&) override {
    return lost();
  }
  Status QueryText(const Context&, std::string_view, const connector::Args&,
                   const connector::RowTextSpec&, connector::RowPieces&) override {
    return lost();
  }
  Result<connector::QueryResult> QueryRow(const Context&, std::string_view,
                                          const connector::Args&) override {
    return lost();
  }

 private:
  // Sets a message and a kind only. The retryable flag that the test reads is not decided here, so
  // it has to come from the engine.
  static Error lost() {
    return Error("server closed the connection unexpectedly", ErrorKind::kConnectionLost);
  }
};

// SetUp leaves an empty schema without an engine, so each test calls Load() first, and SeedBlog()
// too when it needs rows.
class ErrorKindsTest : public EngineTest {
 protected:
  // The error of an action that must fail.
  Error Failure(std::string_view model, std::string_view action, std::string_view args = "{}") {
    auto r = ExecJson(model, action, args);
    // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function returning void.
    // On an unexpected success the default Error goes back, and the caller's own checks then fail
    // as well.
    EXPECT_FALSE(r.has_value()) << model << "." << action << " " << args;
    return r ? Error() : r.error();
  }
  static std::string Model(const Error& e) { return e.details() ? e.details()->model : "<none>"; }
  // The model the request was addressed to, which can differ from the model of the missing record:
  // connecting an absent post through a User update concerns both.
  static std::string RequestModel(const Error& e) {
    return e.details() ? e.details()->requestModel : "<none>";
  }
};

TEST_F(ErrorKindsTest, RefusalsBeforeAnySqlAreInvalidArguments) {
  Load();
  const struct {
    const char* model;
    const char* action;
    const char* args;
    const char* message;
  } cases[] = {
      {"Nope", "findMany", "{}", "model 'Nope' not found"},
      {"User", "FindMany", "{}", "unknown action 'FindMany'"},
      {"User", "findMany", R"({"where":{"nope":1}})", "field 'nope' not found in model 'User'"},
      {"User", "findMany", R"({"where":{"email":{"like":"a"}}})", "unknown operator 'like'"},
      {"User", "create", "{}", "'create' requires a 'data' argument"},
      {"User", "create", R"({"data":{"email":"a@x.io","posts":{"nope":{}}}})",
       "relation 'posts' of model 'User' does not take 'nope' in create data"},
  };
  // No rows are seeded, since each request has to fail on its own text and the schema alone.
  for (const auto& c : cases) {
    Error e = Failure(c.model, c.action, c.args);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.kind(), ErrorKind::kInvalidArgument) << c.message;
    EXPECT_EQ(RequestModel(e), c.model) << c.message;
  }
  // Load() clears the record after pushing the schema, so this zero covers all the cases above. It
  // counts statements only: the wrapper forwards BeginTx without recording it.
  EXPECT_EQ(StatementCount(), 0u);
}

TEST_F(ErrorKindsTest, MissingRecordsNameTheirModel) {
  Load();
  SeedBlog();
  // The seed numbers its rows from 1 and has three users and four posts, so id 42 matches nothing.
  // In the last case user 1 does exist, and the missing record is the post to connect, hence
  // "Post" for a request on User.
  const struct {
    const char* model;
    const char* action;
    const char* args;
    const char* message;
    const char* missing;
  } cases[] = {
      {"Post", "update", R"({"where":{"id":42},"data":{"title":"x"}})",
       "record not found for update in model 'Post'", "Post"},
      {"Post", "delete", R"({"where":{"id":42}})", "record not found for delete in model 'Post'", "Post"},
      {"User", "findUniqueOrThrow", R"({"where":{"id":42}})", "record not found in model 'User'", "User"},
      {"User", "update", R"({"where":{"id":1},"data":{"posts":{"connect":{"id":42}}}})",
       "connect: no record of model 'Post' matches the where of relation 'posts'", "Post"},
  };
  for (const auto& c : cases) {
    Error e = Failure(c.model, c.action, c.args);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.kind(), ErrorKind::kRecordNotFound) << c.message;
    EXPECT_EQ(Model(e), c.missing) << c.message;
  }
}

TEST_F(ErrorKindsTest, DatabaseErrorsKeepTheirNamesAndTheRequestsModel) {
  Load();
  SeedBlog();
  // SeedBlog() already holds this address and email is @unique, so PostgreSQL itself refuses the
  // insert with 23505, its code for a unique violation.
  Error e = Failure("User", "create", R"({"data":{"email":"ann@x.io"}})");
  EXPECT_EQ(e.kind(), ErrorKind::kDatabase);
  EXPECT_EQ(e.sqlstate(), "23505");
  ASSERT_NE(e.details(), nullptr);
  EXPECT_EQ(e.details()->table, "user");
  EXPECT_EQ(e.details()->constraint, "user_email_key");
  EXPECT_EQ(e.details()->requestModel, "User");
  EXPECT_EQ(e.details()->model, "") << "the protocol maps the table to the model";
}

TEST_F(ErrorKindsTest, ALostConnectionMayBeRetriedForReadsOnly) {
  Load();
  LosingConnector losing(*real_);
  // Load() has to come first: it fills schema_ and pushes the tables over the working connector,
  // which this one could not do. The engine is declared after the connector it uses, so it is
  // destroyed before it.
  auto eng = NewQueryEngine(losing, *schema_);
  // After a lost connection the client can't tell whether a write took effect, so sending it again
  // might apply it twice. Repeating a read changes nothing.
  const struct {
    const char* action;
    const char* args;
    bool retryable;
  } cases[] = {
      {"findMany", "{}", true},
      {"findUnique", R"({"where":{"id":1}})", true},
      {"count", "{}", true},
      {"aggregate", R"({"_count":true})", true},
      {"create", R"({"data":{"email":"a@x.io"}})", false},
      {"updateMany", R"({"data":{"name":"x"}})", false},
      {"deleteMany", "{}", false},
  };
  for (const auto& c : cases) {
    std::string out;
    Status st = eng->ExecuteJson(ctx_, "User", c.action, Obj(c.args), out);
    ASSERT_FALSE(st) << c.action;
    EXPECT_EQ(st.error().kind(), ErrorKind::kConnectionLost) << c.action;
    ASSERT_NE(st.error().details(), nullptr) << c.action;
    EXPECT_EQ(st.error().details()->retryable, c.retryable) << c.action;
  }
}

TEST_F(ErrorKindsTest, EndedAndExpiredTransactionsAreToldApart) {
  Load();
  auto never = eng_->CommitTransaction("never-begun");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().kind(), ErrorKind::kTransactionNotFound);

  auto done = eng_->BeginTransaction(ctx_, "", 0);
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(eng_->CommitTransaction(*done));
  // The commit has ended the transaction, so its id now gets the same kind as one that was never
  // begun.
  auto again = eng_->RollbackTransaction(*done);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "transaction '" + *done + "' not found");
  EXPECT_EQ(again.error().kind(), ErrorKind::kTransactionNotFound);

  // The limit of 50 has run out by the end of the 300 ms sleep, with no statement running in
  // between.
  auto expiring = eng_->BeginTransaction(ctx_, "", 50);
  ASSERT_TRUE(expiring.has_value());
  std::this_thread::sleep_for(300ms);
  std::string out;
  Status used = eng_->ExecuteInTransactionJson(ctx_, *expiring, "User", "count", {}, out);
  ASSERT_FALSE(used);
  // The text is the same as for an ended transaction; only the kind tells the two apart.
  EXPECT_EQ(used.error().message(), "transaction '" + *expiring + "' not found");
  EXPECT_EQ(used.error().kind(), ErrorKind::kTransactionExpired);
  // The failed use above does not make the engine forget the expiry: a later commit still reports
  // it, not kTransactionNotFound.
  auto ended = eng_->CommitTransaction(*expiring);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), ErrorKind::kTransactionExpired);
}

// A statement that the expiry cuts short keeps its message and tells why.
TEST_F(TxTest, AStatementCutShortByTheExpiryIsTransactionExpired) {
  // There is no sleep here: the limit of 200 has to pass while the findMany below is still
  // running.
  std::string id = Begin("", 200);
  std::string out;
  Status st = eng_->ExecuteInTransactionJson(ctx_, id, "Stuck", "findMany", {}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "query error: context canceled");
  EXPECT_EQ(st.error().kind(), ErrorKind::kTransactionExpired);
}

}  // namespace
}  // namespace kestrum::engine::testing
