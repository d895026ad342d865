// The typed data of error answers, produced for real against PostgreSQL:
// each constraint violation names the schema's model and fields (through
// @map and compound keys), conflicts of transactions are retryable, and
// nothing is written by a request that failed.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "e2e/query_fixture.h"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

// The tables behind the expected answers. handle is stored as user_handle and accountId as
// account_id, so an error naming the column has to be turned back into the schema's name. The
// unique email gives a violation of one field, @@unique([org, handle]) one of two, where only
// handle is mapped. The relation from Note makes account_id a foreign key, which can fail from
// both sides: a note with no account, or an account deleted while a note points at it.
const std::string kAccountsSchema = std::string(kPostgresDatasource) + R"(
model Account {
  id     Int    @id @default(autoincrement())
  email  String @unique
  handle String @map("user_handle")
  org    String
  notes  Note[]
  @@unique([org, handle])
}

model Note {
  id        Int     @id @default(autoincrement())
  body      String
  accountId Int
  account   Account @relation(fields: [accountId], references: [id])
}
)";

// Each test calls SeedAccounts first, and the ids and rows its steps expect rest on that data. Two
// tests end by reading both tables back and comparing them with the seeded rows.
class TypedErrorsE2E : public QueryE2E {
 protected:
  // The counts in the message follow the schema above, two models and no enums, so adding a model
  // or an enum there means changing this text too.
  TypedErrorsE2E() : QueryE2E(kAccountsSchema, "Successfully pushed 2 models and 0 enums") {}

  // Autoincrement gives ann id 1 and bob id 2, and the one note belongs to account 1. Tests rely
  // on this: deleting account 1 is refused because of the note, and giving bob the handle ann
  // collides because both are in org acme.
  void SeedAccounts() {
    Push();
    // A step is a method, its params and the expected result. Steps that must fail give an empty
    // result and the expected error as a fourth value.
    Run({
        {"mutation", R"({"model":"Account","action":"createMany","args":{"data":[{"email":"ann@x.io","handle":"ann","org":"acme"},{"email":"bob@x.io","handle":"bob","org":"acme"}]}})",
         R"({"data":{"count":2}})"},
        {"mutation", R"({"model":"Note","action":"create","args":{"data":{"body":"hi","accountId":1}}})",
         R"({"data":{"account_id":1,"body":"hi","id":1}})"},
    });
  }
  // The table's rows, for checking that a failed request wrote nothing.
  static constexpr std::string_view kAccounts =
      R"({"query":"SELECT id, email, user_handle, org FROM account ORDER BY id"})";
  // The keys are the database's column names in alphabetical order, not in the order of the
  // SELECT: id, email, user_handle, org is asked for, and email, id, org, user_handle comes back.
  static constexpr std::string_view kAccountRows =
      R"([{"email":"ann@x.io","id":1,"org":"acme","user_handle":"ann"},{"email":"bob@x.io","id":2,"org":"acme","user_handle":"bob"}])";
  // Notes are read back too, since some failing requests would add a note or link one to another
  // account.
  static constexpr std::string_view kNotes = R"({"query":"SELECT id, body, account_id FROM note ORDER BY id"})";
  static constexpr std::string_view kNoteRows = R"([{"account_id":1,"body":"hi","id":1}])";
};

// The same kind of data has different parts by violation: unique and foreign key errors list
// fields, a not-null error has a single field, and a check error names only the model and the
// constraint. For the compound key, account_org_user_handle_key comes back as org and handle, in
// the order of the @@unique.
TEST_F(TypedErrorsE2E, ConstraintViolationsNameTheSchemasModelAndFields) {
  SeedAccounts();
  // The steps share one database, so order matters: the check constraint must exist before
  // updateMany sets org to an empty string, which without a where would change both accounts.
  // Failed inserts still use up sequence values in PostgreSQL, so a successful create added after
  // them would not get id 3. Raw strings whose SQL has a closing parenthesis right before a quote
  // need the R"j( form, or the literal would end there.
  Run({
      {"mutation", R"({"model":"Account","action":"create","args":{"data":{"email":"ann@x.io","handle":"new","org":"x"}}})", "",
       errorMessage(R"(create error: ERROR: duplicate key value violates unique constraint "account_email_key" (SQLSTATE 23505))",
                    R"({"kind":"UniqueViolation","model":"Account","fields":["email"],"constraint":"account_email_key","sqlstate":"23505"})")},
      {"mutation", R"({"model":"Account","action":"update","args":{"where":{"id":2},"data":{"handle":"ann"}}})", "",
       errorMessage(R"(update error: ERROR: duplicate key value violates unique constraint "account_org_user_handle_key" (SQLSTATE 23505))",
                    R"({"kind":"UniqueViolation","model":"Account","fields":["org","handle"],"constraint":"account_org_user_handle_key","sqlstate":"23505"})")},
      {"mutation", R"({"model":"Account","action":"create","args":{"data":{"id":1,"email":"c@x.io","handle":"c","org":"x"}}})", "",
       errorMessage(R"(create error: ERROR: duplicate key value violates unique constraint "account_pkey" (SQLSTATE 23505))",
                    R"({"kind":"UniqueViolation","model":"Account","fields":["id"],"constraint":"account_pkey","sqlstate":"23505"})")},
      {"mutation", R"({"model":"Note","action":"create","args":{"data":{"body":"orphan","accountId":99}}})", "",
       errorMessage(R"(create error: ERROR: insert or update on table "note" violates foreign key constraint "note_account_id_fkey" (SQLSTATE 23503))",
                    R"({"kind":"ForeignKeyViolation","model":"Note","fields":["accountId"],"constraint":"note_account_id_fkey","sqlstate":"23503"})")},
      // Deleting a row still referenced names the deleted row's model.
      {"mutation", R"({"model":"Account","action":"delete","args":{"where":{"id":1}}})", "",
       errorMessage(R"(delete error: ERROR: update or delete on table "account" violates foreign key constraint "note_account_id_fkey" on table "note" (SQLSTATE 23503))",
                    R"({"kind":"ForeignKeyViolation","model":"Account","fields":["id"],"constraint":"note_account_id_fkey","sqlstate":"23503"})")},
      {"mutation", R"({"model":"Account","action":"update","args":{"where":{"id":1},"data":{"handle":null}}})", "",
       errorMessage(R"(update error: ERROR: null value in column "user_handle" of relation "account" violates not-null constraint (SQLSTATE 23502))",
                    R"({"kind":"NotNullViolation","model":"Account","field":"handle","sqlstate":"23502"})")},
      {"db.executeRaw", R"j({"query":"ALTER TABLE account ADD CONSTRAINT account_org_check CHECK (org <> '')"})j", R"({"count":0})"},
      {"mutation", R"({"model":"Account","action":"updateMany","args":{"data":{"org":""}}})", "",
       errorMessage(R"(updateMany error: ERROR: new row for relation "account" violates check constraint "account_org_check" (SQLSTATE 23514))",
                    R"({"kind":"CheckViolation","model":"Account","constraint":"account_org_check","sqlstate":"23514"})")},
      // Raw SQL is mapped through the schema as well.
      {"db.executeRaw", R"j({"query":"INSERT INTO account (email, user_handle, org) VALUES ('ann@x.io', 'z', 'z')"})j", "",
       errorMessage(R"(ERROR: duplicate key value violates unique constraint "account_email_key" (SQLSTATE 23505))",
                    R"({"kind":"UniqueViolation","model":"Account","fields":["email"],"constraint":"account_email_key","sqlstate":"23505"})")},
      // A table the schema does not know: the database's names only.
      {"db.executeRaw", R"j({"query":"CREATE TABLE side (k int PRIMARY KEY)"})j", R"({"count":0})"},
      {"db.executeRaw", R"j({"query":"INSERT INTO side VALUES (1), (1)"})j", "",
       errorMessage(R"(ERROR: duplicate key value violates unique constraint "side_pkey" (SQLSTATE 23505))",
                    R"({"kind":"UniqueViolation","constraint":"side_pkey","sqlstate":"23505"})")},
      {"db.queryRaw", kAccounts, kAccountRows},
      {"db.queryRaw", kNotes, kNoteRows},
  });
}

TEST_F(TypedErrorsE2E, RefusalsAndMissingRecordsWriteNothing) {
  SeedAccounts();
  // Ids 42 and 9 are free, since the seed makes only accounts 1 and 2 and note 1. The connect step
  // is the one that could leave half a write: account 2 exists and its org is to become y, but
  // note 9 is missing, so the whole update must fail and bob must still be in acme at the end. In
  // the second cursor step org is valid, and the path still points at id alone.
  Run({
      {"mutation", R"({"model":"Account","action":"update","args":{"where":{"id":42},"data":{"org":"x"}}})", "",
       errorMessage("record not found for update in model 'Account'", R"({"kind":"RecordNotFound","model":"Account"})")},
      {"mutation", R"({"model":"Account","action":"delete","args":{"where":{"id":42}}})", "",
       errorMessage("record not found for delete in model 'Account'", R"({"kind":"RecordNotFound","model":"Account"})")},
      {"query", R"({"model":"Account","action":"findUniqueOrThrow","args":{"where":{"id":42}}})", "",
       errorMessage("record not found in model 'Account'", R"({"kind":"RecordNotFound","model":"Account"})")},
      {"mutation", R"({"model":"Account","action":"update","args":{"where":{"id":2},"data":{"org":"y","notes":{"connect":{"id":9}}}}})", "",
       errorMessage("connect: no record of model 'Note' matches the where of relation 'notes'",
                    R"({"kind":"RecordNotFound","model":"Note"})")},
      {"mutation", R"({"model":"Account","action":"update","args":{"where":{"id":1},"data":{"nope":1}}})", "",
       errorMessage("'update' data has no scalar field of model 'Account'")},
      {"query", R"({"model":"Account","action":"findMany","args":{"where":{"email":{"like":"a"}}}})", "",
       errorMessage("unknown operator 'like'",
                     R"({"kind":"InvalidArgument","path":["where","email","like"]})")},
      // A cursor value its column cannot take, in a written cursor and in
      // one that names the order, never reaches the database.
      {"query", R"({"model":"Account","action":"findManyCursorPaginated","args":{"cursor":{"id":"two"}}})", "",
       errorMessage("cursor pagination build error: invalid value for field 'id' of model 'Account': expected a "
                    "whole number from -2147483648 to 2147483647 (or its digits as a string), got \"two\"",
                    R"({"kind":"InvalidArgument","path":["cursor","id"]})")},
      {"query", R"({"model":"Account","action":"findManyCursorPaginated","args":{"orderBy":{"org":"desc"},"cursor":{"org":"acme","id":1.5}}})", "",
       errorMessage("cursor pagination build error: invalid value for field 'id' of model 'Account': expected a "
                    "whole number from -2147483648 to 2147483647 (or its digits as a string), got 1.5",
                    R"({"kind":"InvalidArgument","path":["cursor","id"]})")},
      {"query", R"({"model":"Acount","action":"findMany"})", "", errorMessage("model 'Acount' not found")},
      {"query", R"({"model":"Account","action":"findAll"})", "", errorMessage("unknown action 'findAll'")},
      {"query", R"({"model":"Account","action":"findMany","args":[]})", "",
       errorMessage(R"(invalid query params: field "args": expected an object, got array)")},
      {"db.queryRaw", kAccounts, kAccountRows},
      {"db.queryRaw", kNotes, kNoteRows},
  });
}

TEST_F(TypedErrorsE2E, ConflictsOfTransactionsAreRetryable) {
  SeedAccounts();
  // Starts a transaction and returns its txId. It talks to the process directly because the id is
  // new each time and later steps have to be built from it. With no answer it records a failure
  // and returns an empty string; a fatal assertion cannot be used here, as gtest allows those only
  // in functions returning void.
  const auto begin = [this](std::string_view level) {
    auto got = proc_->Call(R"({"jsonrpc":"2.0","id":500,"method":"transaction.begin","params":{"isolationLevel":")" +
                           std::string(level) + R"("}})");
    const std::string head = R"({"jsonrpc":"2.0","id":500,"result":{"txId":")";
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    // The txId is then the 36 characters after it.
    EXPECT_TRUE(got && got->rfind(head, 0) == 0) << (got ? *got : "no answer");
    return got ? got->substr(head.size(), 36) : std::string();
  };
  // Builds the params of a step inside a transaction, with the model fixed to Account. The args
  // are pasted in as they are, so they must already be valid JSON.
  const auto tx = [](const std::string& id, std::string_view action, std::string_view args) {
    return R"({"txId":")" + id + R"(","model":"Account","action":")" + std::string(action) +
           R"(","args":)" + std::string(args) + "}";
  };

  // Serializable: read, someone else changes the row, write.
  const std::string s = begin("Serializable");
  // The first read matters: PostgreSQL takes a serializable transaction's snapshot at its first
  // query, not at its start. Without it the transaction would see the outside change and its
  // update would succeed. The outside mutation commits on its own, so account 1 keeps org outside
  // to the end of the test. The commit then reports the rollback as a plain Database error with no
  // retryable flag, unlike the conflict itself.
  Run({
      {"transaction.query", tx(s, "findUnique", R"({"where":{"id":1},"select":{"org":true}})"),
       R"({"data":{"org":"acme"}})"},
      {"mutation", R"({"model":"Account","action":"update","args":{"where":{"id":1},"data":{"org":"outside"},"select":{"org":true}}})",
       R"({"data":{"org":"outside"}})"},
      {"transaction.mutation", tx(s, "update", R"({"where":{"id":1},"data":{"org":"inside"}})"), "",
       errorMessage("update error: ERROR: could not serialize access due to concurrent update (SQLSTATE 40001)",
                    R"({"kind":"SerializationFailure","sqlstate":"40001","retryable":true})")},
      {"transaction.commit", R"({"txId":")" + s + R"("})", "",
       errorMessage("the transaction was rolled back because a statement in it failed",
                    R"({"kind":"Database","sqlstate":"25P02"})")},
  });

  // A deadlock: each transaction holds the row the other wants.
  const std::string a = begin("ReadCommitted");
  const std::string b = begin("ReadCommitted");
  // Both updates are answered before the crossing starts, so a surely holds the lock on row 1 and
  // b the one on row 2. PostgreSQL keeps row locks until the transaction ends.
  Run({
      {"transaction.mutation", tx(a, "update", R"({"where":{"id":1},"data":{"org":"a"},"select":{"id":true}})"),
       R"({"data":{"id":1}})"},
      {"transaction.mutation", tx(b, "update", R"({"where":{"id":2},"data":{"org":"b"},"select":{"id":true}})"),
       R"({"data":{"id":2}})"},
  });
  // Builds a whole request with an id of its own, since two requests will be pending at once.
  const auto line = [](int id, std::string_view method, const std::string& params) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
           R"(","params":)" + params + "}";
  };
  // Sent without waiting for the answer: a now waits for row 2, which b holds, and nothing could
  // answer until b moves.
  ASSERT_TRUE(proc_->Send(line(601, "transaction.mutation",
                               tx(a, "update", R"({"where":{"id":2},"data":{"org":"a"},"select":{"id":true}})"))));
  // Lets request 601 enter its lock wait first, so its deadlock check also comes due first. The
  // success expected below returns id 1, the row that request 602 asks for.
  std::this_thread::sleep_for(100ms);
  // b asks for row 1, which a holds, and this closes the circle.
  ASSERT_TRUE(proc_->Send(line(602, "transaction.mutation",
                               tx(b, "update", R"({"where":{"id":1},"data":{"org":"b"},"select":{"id":true}})"))));
  // A set ignores the order of arrival, and two equal answers would shrink to one entry and fail
  // the comparison.
  std::set<std::string> answers;
  for (int i = 0; i < 2; ++i) {
    // PostgreSQL looks for a deadlock only after a lock wait has lasted deadlock_timeout, one
    // second by default, so the limit leaves room for that. The other request can finish only once
    // the failed transaction has released its row.
    auto got = proc_->ReadLine(10s);
    ASSERT_TRUE(got.has_value()) << proc_->Stderr();
    // Which of the two the database fails depends on whose deadlock check
    // runs first; the other goes on.
    std::string text = *got;
    for (const char* id : {"601", "602"}) {
      const std::string key = std::string(R"("id":)") + id;
      // Only the request's own id is replaced. The row's "id":1 stays, because the key includes
      // the full number, such as "id":601.
      if (const auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), R"("id":N)");
    }
    answers.insert(text);
  }
  EXPECT_EQ(answers, (std::set<std::string>{
                         R"({"jsonrpc":"2.0","id":N,"result":{"data":{"id":1}}})",
                         R"({"jsonrpc":"2.0","id":N,"error":)" +
                             errorMessage("update error: ERROR: deadlock detected (SQLSTATE 40P01)",
                                          R"({"kind":"Deadlock","sqlstate":"40P01","retryable":true})") +
                             "}"}))
      << "one answer of each";
  // Rolling back succeeds for both, including the transaction the deadlock already failed. Row 1
  // then shows outside, committed earlier, and row 2 is acme again, so neither a nor b is left in
  // the table.
  Run({
      {"transaction.rollback", R"({"txId":")" + a + R"("})", R"({"success":true})"},
      {"transaction.rollback", R"({"txId":")" + b + R"("})", R"({"success":true})"},
      {"db.queryRaw", R"({"query":"SELECT id, org FROM account ORDER BY id"})",
       R"([{"id":1,"org":"outside"},{"id":2,"org":"acme"}])"},
  });
}

TEST_F(TypedErrorsE2E, TimeoutsLostConnectionsAndOtherDatabaseErrors) {
  SeedAccounts();
  // The timeout is set in the same string as the sleep, so both run on one connection, and 50 ms
  // ends a sleep of two seconds. PostgreSQL runs such a string as one transaction, so the failure
  // also undoes the SET. The count after the killed connection shows that later requests still
  // work. Infinity is a valid value for the database and fails only when the row is turned into
  // JSON, so that error has no sqlstate, and neither has the unknown transaction.
  Run({
      {"db.queryRaw", R"({"query":"SET statement_timeout = 50; SELECT pg_sleep(2)::text"})", "",
       errorMessage("ERROR: canceling statement due to statement timeout (SQLSTATE 57014)",
                    R"({"kind":"Timeout","sqlstate":"57014"})")},
      {"db.queryRaw", R"j({"query":"SELECT pg_terminate_backend(pg_backend_pid())"})j", "",
       errorMessage("FATAL: terminating connection due to administrator command (SQLSTATE 57P01)",
                    R"({"kind":"ConnectionLost","sqlstate":"57P01"})")},
      // The pool goes on with a connection of its own.
      {"query", R"({"model":"Account","action":"count"})", R"({"data":2})"},
      {"db.queryRaw", R"({"query":"SELECT 1/0 AS x"})", "",
       errorMessage("ERROR: division by zero (SQLSTATE 22012)", R"({"kind":"Database","sqlstate":"22012"})")},
      {"db.queryRaw", R"({"query":"SELECT 'Infinity'::float8 AS v"})", "",
       errorMessage("marshal error: column \"v\": Infinity cannot be written as JSON", R"({"kind":"Marshal"})")},
      {"transaction.rollback", R"({"txId":"gone"})", "",
       errorMessage("transaction 'gone' not found", R"({"kind":"TransactionNotFound"})")},
  });
}

}  // namespace
}  // namespace kestrum::e2e
