// The typed data of error answers: one table of errors as the layers below
// make them, and the data object each answers with, mapped through a
// schema whose names differ from the database's (@map, snake case).
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "protocol/error_data.h"
#include "schema/parser.h"
#include "schema/validator.h"
#include "support/schema_text.h"
#include "support/temp_dir.h"

namespace kestrum::protocol {
namespace {

// Feeds hand-made Error values to ErrorData and compares the entire JSON string it returns, so the
// order of members and the absence of one count as much as their values. dbError and withDetails
// fill in the error details, and parsed() supplies the schema that turns table, column and
// constraint names into model and field names. One test walks a table of cases with that schema,
// and the next passes none. The last two hold kErrorKinds against what ErrorKindName yields and
// against the text of docs/errors.md.
const char* const kSchema = R"(
model User {
  id        Int     @id @default(autoincrement())
  email     String  @unique
  firstName String? @map("given_name")
  posts     Post[]
  @@unique([firstName, email])
}

model Post {
  id       Int    @id @default(autoincrement())
  title    String
  authorId Int
  author   User   @relation(fields: [authorId], references: [id])
}
)";

// The datasource block and kSchema are joined and parsed as one text. Field types are resolved on
// the result before it is handed out, so callers get a schema that is ready for lookups.
schema::Schema parsed() {
  auto s = schema::Parse(std::string(testing::kPostgresDatasource) + kSchema);
  EXPECT_TRUE(s.has_value());
  schema::ResolveFieldTypes(*s);
  return std::move(*s);
}

// A server error as the connector makes it.
Error dbError(std::string sqlstate, std::string table = {}, std::string column = {},
              std::string constraint = {}, std::string requestModel = {}) {
  // The SQLSTATE goes in twice, inside the message and as the error's own code. Arguments left at
  // their empty default stand for details the error does not carry.
  Error e("ERROR: x (SQLSTATE " + sqlstate + ")", ErrorKind::kDatabase, sqlstate);
  ErrorDetails& d = e.mutableDetails();
  d.table = std::move(table);
  d.column = std::move(column);
  d.constraint = std::move(constraint);
  d.requestModel = std::move(requestModel);
  return e;
}

// Takes a plain function pointer, so the lambdas passed in must capture nothing. The error is
// taken by value and the changed copy returned, which lets a case build it in one expression.
Error withDetails(Error e, void (*set)(ErrorDetails&)) {
  set(e.mutableDetails());
  return e;
}

// A constraint name leads to fields: user_given_name_email_key on table user becomes firstName,
// email, in the order of @@unique. If the schema lacks the constraint, fields is left out; if it
// lacks the table, model goes too. For a foreign key requestModel picks the side: the same
// post_author_id_fkey answers User and id when the request was on User, but Post and authorId when
// it was on Post or when no model is given.
TEST(ErrorData, EveryErrorAnswersItsKindAndMembers) {
  const schema::Schema s = parsed();
  struct Case {
    std::string name;
    // wrap must keep the code and details, as the wrapped cases expect full data. A path grows at
    // the front: it starts as gt, then atPath adds views and then where, giving where, views, gt.
    Error error;
    // A member without a value is left out, not written as null or false. So retryable appears
    // only when true: by itself for 40001, 40P01 and an exhausted pool, but for a lost connection
    // only when the details say so.
    std::string data;
  };
  // Different causes can share a kind: 57014, a pool wait timeout and a cancelled call all answer
  // Timeout, while a scan error and an error with no kind both answer Internal. An explicit
  // kConnectionLost stands even when a SQLSTATE such as 57P01 comes with it.
  const std::vector<Case> cases = {
      {"unique by column", dbError("23505", "user", "", "user_email_key", "User").wrap("create error"),
       R"({"kind":"UniqueViolation","model":"User","fields":["email"],"constraint":"user_email_key","sqlstate":"23505"})"},
      {"unique compound over a mapped column", dbError("23505", "user", "", "user_given_name_email_key"),
       R"({"kind":"UniqueViolation","model":"User","fields":["firstName","email"],"constraint":"user_given_name_email_key","sqlstate":"23505"})"},
      {"primary key", dbError("23505", "post", "", "post_pkey"),
       R"({"kind":"UniqueViolation","model":"Post","fields":["id"],"constraint":"post_pkey","sqlstate":"23505"})"},
      {"unique of a constraint the schema lacks", dbError("23505", "user", "", "user_other_key"),
       R"({"kind":"UniqueViolation","model":"User","constraint":"user_other_key","sqlstate":"23505"})"},
      {"unique on a table the schema lacks", dbError("23505", "elsewhere", "", "elsewhere_pkey"),
       R"({"kind":"UniqueViolation","constraint":"elsewhere_pkey","sqlstate":"23505"})"},
      {"foreign key: the referencing row written",
       dbError("23503", "post", "", "post_author_id_fkey", "Post"),
       R"({"kind":"ForeignKeyViolation","model":"Post","fields":["authorId"],"constraint":"post_author_id_fkey","sqlstate":"23503"})"},
      {"foreign key: the referenced row deleted",
       dbError("23503", "post", "", "post_author_id_fkey", "User"),
       R"({"kind":"ForeignKeyViolation","model":"User","fields":["id"],"constraint":"post_author_id_fkey","sqlstate":"23503"})"},
      {"foreign key from raw SQL: the referencing side",
       dbError("23503", "post", "", "post_author_id_fkey"),
       R"({"kind":"ForeignKeyViolation","model":"Post","fields":["authorId"],"constraint":"post_author_id_fkey","sqlstate":"23503"})"},
      {"not null of a mapped column", dbError("23502", "user", "given_name"),
       R"({"kind":"NotNullViolation","model":"User","field":"firstName","sqlstate":"23502"})"},
      {"check", dbError("23514", "post", "", "post_title_check"),
       R"({"kind":"CheckViolation","model":"Post","constraint":"post_title_check","sqlstate":"23514"})"},
      {"serialization failure", dbError("40001").wrap("update error"),
       R"({"kind":"SerializationFailure","sqlstate":"40001","retryable":true})"},
      {"deadlock", dbError("40P01"), R"({"kind":"Deadlock","sqlstate":"40P01","retryable":true})"},
      {"statement timeout", dbError("57014"), R"({"kind":"Timeout","sqlstate":"57014"})"},
      {"any other SQLSTATE", dbError("42P01"), R"({"kind":"Database","sqlstate":"42P01"})"},
      {"in failed transaction", Error("the transaction was rolled back", ErrorKind::kDatabase, "25P02"),
       R"({"kind":"Database","sqlstate":"25P02"})"},
      {"connection lost with SQLSTATE", Error("FATAL: terminating", ErrorKind::kConnectionLost, "57P01"),
       R"({"kind":"ConnectionLost","sqlstate":"57P01"})"},
      {"connection lost on a read",
       withDetails(Error("server closed the connection", ErrorKind::kConnectionLost),
                   [](ErrorDetails& d) { d.retryable = true; }),
       R"({"kind":"ConnectionLost","retryable":true})"},
      {"connection lost on a write", Error("server closed the connection", ErrorKind::kConnectionLost),
       R"({"kind":"ConnectionLost"})"},
      {"record not found",
       withDetails(Error("record not found for update in model 'User'", ErrorKind::kRecordNotFound),
                   [](ErrorDetails& d) {
                     d.model = "User";
                     // Both members are set, yet the answer holds a single model; requestModel has
                     // no member of its own in the data.
                     d.requestModel = "User";
                   }),
       R"({"kind":"RecordNotFound","model":"User"})"},
      {"invalid argument with a path",
       InvalidArgument("unknown operator 'contain'", {std::string("where"), std::string("tags"), int64_t{2}}),
       R"({"kind":"InvalidArgument","path":["where","tags",2]})"},
      {"invalid argument without a path", Error("invalid where clause format", ErrorKind::kInvalidArgument),
       R"({"kind":"InvalidArgument"})"},
      {"a path grown while unwinding",
       InvalidArgument("bad", {std::string("gt")}).atPath(std::string("views")).atPath(std::string("where")),
       R"({"kind":"InvalidArgument","path":["where","views","gt"]})"},
      {"transaction not found", Error("transaction 'x' not found", ErrorKind::kTransactionNotFound),
       R"({"kind":"TransactionNotFound"})"},
      {"transaction expired", Error("transaction 'x' not found", ErrorKind::kTransactionExpired),
       R"({"kind":"TransactionExpired"})"},
      {"pool wait timeout", Error("no database connection free", ErrorKind::kTimeout), R"({"kind":"Timeout"})"},
      {"cancelled", Error("context canceled", ErrorKind::kCancelled), R"({"kind":"Timeout"})"},
      {"pool exhausted", Error("no database connection free", ErrorKind::kPoolExhausted),
       R"({"kind":"PoolExhausted","retryable":true})"},
      {"marshal", Error("marshal error: NaN", ErrorKind::kMarshal), R"({"kind":"Marshal"})"},
      {"internal", Error("create returned no data", ErrorKind::kInternal), R"({"kind":"Internal"})"},
      {"no kind of its own", Error("something"), R"({"kind":"Internal"})"},
      {"a conversion fault", Error("scan error: x", ErrorKind::kScan), R"({"kind":"Internal"})"},
      {"index and attempts",
       withDetails(Error("x", ErrorKind::kInvalidArgument),
                   [](ErrorDetails& d) {
                     // The index 3 and the attempts 2 come out as set, after the kind.
                     d.index = 3;
                     d.attempts = 2;
                   }),
       R"({"kind":"InvalidArgument","index":3,"attempts":2})"},
  };
  for (const Case& c : cases) {
    // The case name in the message is what tells a failing row apart, since the loop carries on
    // after a mismatch.
    EXPECT_EQ(ErrorData(c.error, &s), c.data) << c.name;
  }
}

TEST(ErrorData, WithoutSchemaNamesOnlyWhatTheDatabaseSaid) {
  // With no schema the table name user is not passed off as a model. The constraint and SQLSTATE
  // need no mapping and stay.
  EXPECT_EQ(ErrorData(dbError("23505", "user", "", "user_email_key"), nullptr),
            R"({"kind":"UniqueViolation","constraint":"user_email_key","sqlstate":"23505"})");
  // The column is dropped in the same way, although it is spelled like the field it belongs to.
  EXPECT_EQ(ErrorData(dbError("23502", "user", "email"), nullptr),
            R"({"kind":"NotNullViolation","sqlstate":"23502"})");
}

TEST(ErrorData, EveryKindNameIsInTheList) {
  // A kind added to kErrorKinds needs a sample here that yields it, or the size check at the end
  // fails.
  const std::vector<Error> samples = {
      Error("a"), Error("a", ErrorKind::kDatabase, "23505"), Error("a", ErrorKind::kDatabase, "23503"),
      Error("a", ErrorKind::kDatabase, "23502"), Error("a", ErrorKind::kDatabase, "23514"),
      Error("a", ErrorKind::kDatabase, "40001"), Error("a", ErrorKind::kDatabase, "40P01"),
      Error("a", ErrorKind::kDatabase, "57014"), Error("a", ErrorKind::kDatabase, "08006"),
      Error("a", ErrorKind::kDatabase, "XX000"), Error("a", ErrorKind::kCancelled),
      Error("a", ErrorKind::kNoRows), Error("a", ErrorKind::kScan), Error("a", ErrorKind::kMarshal),
      Error("a", ErrorKind::kInvalidArgument), Error("a", ErrorKind::kRecordNotFound),
      Error("a", ErrorKind::kTransactionNotFound), Error("a", ErrorKind::kTransactionExpired),
      Error("a", ErrorKind::kTimeout), Error("a", ErrorKind::kPoolExhausted),
      Error("a", ErrorKind::kConnectionLost), Error("a", ErrorKind::kCommitOutcomeUnknown),
      Error("a", ErrorKind::kInternal)};
  std::vector<std::string_view> seen;
  for (const Error& e : samples) {
    const std::string_view k = ErrorKindName(e);
    EXPECT_NE(std::find(kErrorKinds.begin(), kErrorKinds.end(), k), kErrorKinds.end()) << k;
    // Samples may share a name, so only distinct ones are kept; without this the final count would
    // be too high.
    if (std::find(seen.begin(), seen.end(), k) == seen.end()) seen.push_back(k);
  }
  // Every listed kind is reachable.
  EXPECT_EQ(seen.size(), kErrorKinds.size());
}

// docs/errors.md gives every kind a section of its own ("### `Kind`") and
// an answer line ("<-- ...") carrying it; the page names no kind that the
// engine does not have.
TEST(ErrorData, EveryKindIsDocumentedWithAnAnswer) {
  // The page is read from the source tree at run time, so the test needs the path in
  // KESTRUM_SOURCE_DIR to exist on the machine that runs it.
  const std::string page = testing::ReadFile(std::string(KESTRUM_SOURCE_DIR) + "/docs/errors.md");
  // Stops here on an empty page, which would otherwise fail once for each kind with a misleading
  // message.
  ASSERT_FALSE(page.empty());
  for (std::string_view kind : kErrorKinds) {
    const std::string k(kind);
    // The newlines at both ends make the heading match a whole line, so extra words after the kind
    // count as a missing section.
    EXPECT_NE(page.find("\n### `" + k + "`\n"), std::string::npos) << k << " has no section";
    // The class [^\n]* keeps the match on one line, so an arrow cannot pair with data further
    // down. kind has to be the first member of data. The kind is pasted into the pattern
    // unescaped, which works as long as it has no regex special characters.
    const std::regex answer("\n<-- [^\n]*\"data\":\\{\"kind\":\"" + k + "\"");
    EXPECT_TRUE(std::regex_search(page, answer)) << k << " has no answer line";
  }
  // The re delimiter is required: the pattern itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string early.
  static const std::regex kKind(R"re("kind":"([A-Za-z]+)")re");
  // A set, so a kind that the page repeats is reported once.
  std::set<std::string> named;
  // The default-constructed end marks the end of the matches. The iterator refers to page and
  // kKind, so both must outlive the loop.
  for (std::sregex_iterator it(page.begin(), page.end(), kKind), end; it != end; ++it) {
    // Group 1 is the bare kind name, without the key and quotes around it.
    named.insert((*it)[1].str());
  }
  for (const std::string& k : named) {
    // The reverse of the loop above: a kind misspelled or dropped from the list but still on the
    // page fails here.
    EXPECT_NE(std::find(kErrorKinds.begin(), kErrorKinds.end(), k), kErrorKinds.end())
        << "docs/errors.md names the kind " << k;
  }
}

}  // namespace
}  // namespace kestrum::protocol
