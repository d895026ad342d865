// Values over the real binary and a real database: what cannot be written
// as JSON answers its own request, and values come back as they went in.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "e2e/query_fixture.h"

namespace kestrum::e2e {
namespace {

// Drives the engine with JSON-RPC lines against PostgreSQL and compares the answers as exact text,
// so key order and number format count as well as values. Four of the tests call Push() to create
// the tables of this schema and then give Run lists of requests with the result or error wanted.
// Where the request id or overlapping requests matter, a test talks to the process itself through
// Request and CallWithId. The time zone test instead pushes the schema through a second engine on
// a database of its own. Steps build on rows written by earlier ones, so their order within a test
// matters.
const std::string kValuesSchema = std::string(kPostgresDatasource) + R"(
enum Mood {
  HAPPY
  SAD
}

model Sensor {
  id       Int       @id
  readings Reading[]
}

model Reading {
  id       Int       @id
  score    Float?
  at       DateTime?
  data     Bytes?
  mood     Mood?
  kind     Mood      @default(HAPPY)
  created  DateTime  @default(now())
  sensorId Int?
  sensor   Sensor?   @relation(fields: [sensorId], references: [id])
}

model Post {
  id     Int        @id
  tags   String[]
  scores Int[]
  ratios Float[]
  times  DateTime[]
  moods  Mood[]
  blobs  Bytes[]
}
)";

// The hex form of `bytes`: "\\x" and two lower-case digits a byte.
std::string hexOf(const std::string& bytes) {
  // The loop variable is unsigned so that bytes from 0x80 up give an index of 0 to 15; a signed
  // char would shift to a negative one. Byte 0xff gives 15 and 15, so "ff". Empty input gives just
  // the two characters of the prefix, which is the form of an empty value, not of null.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\\x";
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Adds to the query fixture what these tests need beyond lists of requests: calls under an id the
// test picks, and the full text of the answer expected for that id.
class ValuesE2E : public QueryE2E {
 protected:
  // The second argument is the push message expected for this schema. Its counts must follow the
  // schema above: a fourth model or a second enum changes this text, and also the copy of it in
  // the time zone test, which pushes by itself.
  ValuesE2E() : QueryE2E(kValuesSchema, "Successfully pushed 3 models and 1 enums") {}

  // The answer line of one request sent with id `id`.
  std::string CallWithId(int id, std::string_view method, std::string_view params) {
    // With no answer there is nothing to dereference, so the text returned holds the engine's
    // stderr instead. It can't equal an expected JSON line, so the comparison fails and prints why
    // the engine went quiet.
    auto got = proc_->Call(Request(id, method, params));
    return got ? *got : "<no answer> " + proc_->Stderr();
  }
  // Builds the request by joining text: `params` goes in unquoted and must already be valid JSON,
  // and `method` is not escaped. It is static and needs no process, so it also serves the second
  // engine in the time zone test.
  static std::string Request(int id, std::string_view method, std::string_view params) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
           std::string(method) + R"(","params":)" + std::string(params) + "}";
  }
  // The whole line wanted for a value that can't be written: the id of the request itself, the
  // message, and the kind "Marshal". Since the id is part of the compared text, an error answered
  // under another id fails the test.
  static std::string MarshalAnswer(int id, std::string_view message) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":)" +
           errorMessage(message, R"({"kind":"Marshal"})") + "}";
  }
};

// Each row holds one value without a JSON form; every way of reading it
// answers the request's own id with an error naming the column and the
// value, and the engine goes on serving.
TEST_F(ValuesE2E, UnwritableValuesAnswerTheirOwnRequest) {
  Push();
  // Sensor n owns reading n for 1 to 5, so one number picks the bad row both directly and through
  // the relation. Rows 4 and 5 have ordinary scores, which leaves `at` as their only bad column.
  // Row 6 is fully writable, has no sensor, and serves as the control at the end. The j in some
  // raw string marks is needed where the SQL has a parenthesis right before a quote, which would
  // end a plain raw string.
  Run({{"db.executeRaw",
        R"j({"query":"INSERT INTO sensor (id) VALUES (1), (2), (3), (4), (5)"})j", R"({"count":5})"},
       {"db.executeRaw",
        R"({"query":"INSERT INTO reading (id, score, at, sensor_id) VALUES )"
        R"((1, 'NaN', NULL, 1), (2, 'Infinity', NULL, 2), (3, '-Infinity', NULL, 3), )"
        R"j((4, 1.5, 'infinity', 4), (5, 2.5, '10000-01-01 00:00:00', 5), (6, 0.5, '2024-01-01', NULL)"})j",
        R"({"count":6})"}});
  struct Case {
    // Used both as the reading's id and as the id of the sensor that owns it.
    int row;
    std::string what;  // the value as the error names it
  };
  // The two time rows reach the same error in different ways: one is PostgreSQL's special value
  // infinity, the other a real date whose year, 10000, is the first that four digits can't hold.
  const Case cases[] = {
      {1, R"(column "score": NaN cannot be written as JSON)"},
      {2, R"(column "score": Infinity cannot be written as JSON)"},
      {3, R"(column "score": -Infinity cannot be written as JSON)"},
      {4, R"(column "at": value "infinity" has no RFC 3339 form (year outside 0000-9999))"},
      {5, R"(column "at": value "10000-01-01 00:00:00" has no RFC 3339 form (year outside 0000-9999))"},
  };
  // Raised before each use, so five rows read in four ways take the ids 101 to 120. They stay
  // clear of the fixed ids from 200 on, and an answer belonging to an earlier read can't pass for
  // the current one.
  int id = 100;
  for (const Case& c : cases) {
    const std::string row = std::to_string(c.row);
    const std::string where =
        R"({"where":{"id":)" + row + R"(},"select":{"id":true,"score":true,"at":true}})";
    struct Read {
      std::string method, params, message;
    };
    // The same bad value is reached along four paths, and the message keeps a trace of the path.
    // Model reads add "query error", the included relation adds its own name and a nested
    // "relation query error", and raw SQL adds nothing between "marshal error" and the column.
    const Read reads[] = {
        {"query", R"({"model":"Reading","action":"findMany","args":)" + where + "}",
         "marshal error: query error: " + c.what},
        {"query", R"({"model":"Reading","action":"findUnique","args":)" + where + "}",
         "marshal error: query error: " + c.what},
        {"query",
         R"({"model":"Sensor","action":"findMany","args":{"where":{"id":)" + row +
             R"(},"include":{"readings":{"select":{"id":true,"score":true,"at":true}}}}})",
         "marshal error: relation resolve error: error loading relation 'readings': relation query "
         "error: " +
             c.what},
        {"db.queryRaw",
         R"({"query":"SELECT id, score, at FROM reading WHERE id = $1","args":[)" + row + "]}",
         "marshal error: " + c.what},
    };
    for (const Read& r : reads) {
      ++id;
      EXPECT_EQ(CallWithId(id, r.method, r.params), MarshalAnswer(id, r.message)) << r.params;
    }
  }

  // Inside an interactive transaction: the transaction stays usable.
  auto begun = proc_->Call(Request(200, "transaction.begin", "{}"));
  ASSERT_TRUE(begun.has_value());
  const std::string head = R"({"jsonrpc":"2.0","id":200,"result":{"txId":")";
  // rfind with position 0 looks only at the start of the line, so this is a prefix test. It has to
  // pass before the next line cuts the id out, because that cut counts from the end of the prefix
  // and takes exactly 36 characters.
  ASSERT_EQ(begun->rfind(head, 0), 0u) << *begun;
  const std::string tx = begun->substr(head.size(), 36);
  const std::string txRead = R"({"txId":")" + tx +
                             R"(","model":"Reading","action":"findMany","args":{"where":{"id":1}}})";
  EXPECT_EQ(CallWithId(201, "transaction.query", txRead),
            MarshalAnswer(201, R"(marshal error: query error: column "score": NaN cannot be written as JSON)"));
  // PostgreSQL refuses further statements in a transaction once one of them has failed. Counting 6
  // rows here, and committing after it, shows that the unwritable NaN of the read before did not
  // put the transaction in that state. The count does not have to write any score as JSON, so it
  // can succeed while row 1 is still there.
  EXPECT_EQ(CallWithId(202, "transaction.query",
                       R"({"txId":")" + tx +
                           R"(","model":"Reading","action":"count","args":{}})"),
            R"({"jsonrpc":"2.0","id":202,"result":{"data":6}})");
  EXPECT_EQ(CallWithId(203, "transaction.commit", R"({"txId":")" + tx + R"("})"),
            R"({"jsonrpc":"2.0","id":203,"result":{"success":true}})");

  // A request in flight at the same time gets its normal answer.
  ASSERT_TRUE(proc_->Send(Request(
      300, "db.queryRaw", R"({"query":"SELECT 7 AS n FROM (SELECT pg_sleep(0.2)) s"})")));
  ASSERT_TRUE(proc_->Send(
      Request(301, "query", R"({"model":"Reading","action":"findMany","args":{"where":{"id":2}}})")));
  // The two answers may arrive in either order, so they are collected in a set and matched by
  // content. A line answered twice would collapse into one entry and fail against the two
  // expected.
  std::set<std::string> answers;
  for (int i = 0; i < 2; ++i) {
    auto line = proc_->ReadLine();
    ASSERT_TRUE(line.has_value());
    answers.insert(*line);
  }
  EXPECT_EQ(answers, (std::set<std::string>{
                         R"({"jsonrpc":"2.0","id":300,"result":[{"n":7}]})",
                         MarshalAnswer(301, R"(marshal error: query error: column "score": Infinity cannot be written as JSON)")}));
  // Row 6 shows that the engine still serves ordinary values after the errors. Its date without a
  // time reads back as midnight UTC, and the keys come in alphabetical order although the select
  // names them differently.
  Run({{"query", R"({"model":"Reading","action":"findMany","args":{"where":{"id":6},"select":{"id":true,"at":true,"score":true}}})",
        R"({"data":[{"at":"2024-01-01T00:00:00Z","id":6,"score":0.5}]})"}});
}

// A Bytes value goes out as PostgreSQL's hex text and comes back exactly,
// through every reader, and what is read can be written back.
TEST_F(ValuesE2E, BytesRoundTrip) {
  Push();
  std::string all;
  // The counter is an int because a char could never reach 256 and the loop would not end. The
  // result holds each byte value once, among them zero, the quote and the backslash, which would
  // break if the bytes were handled as plain text.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string big(std::size_t{1} << 20, '\0');
  // Fills 1 MiB with a fixed pattern that changes from byte to byte, so a lost or shifted piece
  // shows up as a difference. The start is 0x00, 0xdd, 0xbb: for i = 1, 7919 >> 3 is 989, whose
  // low byte is 221. The product is taken in std::size_t because it grows past 8 billion, more
  // than a 32-bit int holds.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  struct Case {
    int id;
    std::string hex;  // as JSON text holds it: the backslash escaped
  };
  // One more backslash in front is enough to escape the value for JSON, since the only character
  // that needs it is the leading backslash; the rest is an "x" and hex digits.
  auto json = [](const std::string& hex) { return "\\" + hex; };
  const Case cases[] = {{1, json(hexOf(all))}, {2, json(hexOf(""))}, {3, json(hexOf(big))}};
  // The readings created below carry sensorId 1, so this sensor must exist first or the foreign
  // key refuses them.
  Run({{"db.executeRaw", R"j({"query":"INSERT INTO sensor (id) VALUES (1)"})j", R"({"count":1})"}});
  for (const Case& c : cases) {
    const std::string id = std::to_string(c.id);
    const std::string value = "\"" + c.hex + "\"";
    // The length wanted is worked out from the text: take off the three characters of the escaped
    // prefix and halve the rest. For the 256-byte value that is (515 - 3) / 2 = 256, and for the
    // empty one (3 - 3) / 2 = 0. The closing count must be 1 in each round although earlier rows
    // stay in the table, because the three values differ.
    Run({
        {"mutation",
         R"({"model":"Reading","action":"create","args":{"data":{"id":)" + id + R"(,"sensorId":1,"data":)" +
             value + R"(},"select":{"id":true,"data":true}}})",
         R"({"data":{"data":)" + value + R"(,"id":)" + id + "}}"},
        {"query",
         R"({"model":"Reading","action":"findUnique","args":{"where":{"id":)" + id +
             R"(},"select":{"data":true}}})",
         R"({"data":{"data":)" + value + "}}"},
        {"db.queryRaw", R"({"query":"SELECT data, length(data) AS n FROM reading WHERE id = $1","args":[)" + id + "]}",
         R"([{"data":)" + value + R"(,"n":)" + std::to_string((c.hex.size() - 3) / 2) + "}]"},
        // What was read is written back through raw SQL and an update alike.
        {"db.executeRaw", R"({"query":"UPDATE reading SET data = $1 WHERE id = $2","args":[)" + value + "," + id + "]}",
         R"({"count":1})"},
        {"mutation",
         R"({"model":"Reading","action":"update","args":{"where":{"id":)" + id + R"(},"data":{"data":)" +
             value + R"(},"select":{"id":true}}})",
         R"({"data":{"id":)" + id + "}}"},
        {"db.queryRaw", R"({"query":"SELECT count(*) AS n FROM reading WHERE data = $1","args":[)" + value + "]}",
         R"([{"n":1}])"},
    });
  }
  // The filter on ids below 3 keeps the 1 MiB row out of the included list. The readings come back
  // with sensor_id although only `data` is selected. The refused values are a text without the
  // prefix, a single hex digit where two make a byte, and a list. Both refused creates use id 9,
  // so the final count of 3 shows that neither left a row.
  Run({{"query",
        R"({"model":"Sensor","action":"findMany","args":{"include":{"readings":{"select":{"data":true},"where":{"id":{"lt":3}},"orderBy":{"id":"asc"}}}}})",
        R"({"data":[{"id":1,"readings":[{"data":")" + cases[0].hex + R"(","sensor_id":1},{"data":")" +
            cases[1].hex + R"(","sensor_id":1}]}]})"},
       // Anything but the hex form is refused, and nothing is written.
       {"mutation", R"({"model":"Reading","action":"create","args":{"data":{"id":9,"data":"hello"}}})", "",
        errorMessage(R"(invalid value for field 'data' of model 'Reading': expected bytes in hex form ("\x" and two hex digits a byte), got "hello")",
                     R"({"kind":"InvalidArgument","path":["data","data"]})")},
       {"mutation", R"({"model":"Reading","action":"update","args":{"where":{"id":1},"data":{"data":"\\x0"}}})", "",
        errorMessage(R"(invalid value for field 'data' of model 'Reading': expected bytes in hex form ("\x" and two hex digits a byte), got "\x0")",
                     R"({"kind":"InvalidArgument","path":["data","data"]})")},
       {"mutation", R"({"model":"Reading","action":"create","args":{"data":{"id":9,"data":[1,2]}}})", "",
        errorMessage(R"(invalid value for field 'data' of model 'Reading': expected bytes in hex form ("\x" and two hex digits a byte), got a list)",
                     R"({"kind":"InvalidArgument","path":["data","data"]})")},
       {"query", R"({"model":"Reading","action":"count"})", R"({"data":3})"}});
}

// An enum field takes its enum's members only; filters with anything else
// match nothing.
TEST_F(ValuesE2E, EnumFieldsHoldMembers) {
  Push();
  Run({{"mutation",
        R"({"model":"Reading","action":"createMany","args":{"data":[{"id":1,"mood":"SAD","kind":"HAPPY"},{"id":2,"mood":null,"kind":"SAD"}]}})",
        R"({"data":{"count":2}})"}});
  // Read once before the refused writes and once after them. Equal text both times shows that none
  // of them changed a row or added one.
  const std::string snapshot = R"({"data":[{"id":1,"kind":"HAPPY","mood":"SAD"},{"id":2,"kind":"SAD","mood":null}]})";
  const std::string read =
      R"({"model":"Reading","action":"findMany","args":{"orderBy":{"id":"asc"},"select":{"id":true,"mood":true,"kind":true}}})";
  Run({{"query", read, snapshot}});
  // `mood` is optional, so its message offers null as a choice; `kind` is required and its message
  // does not.
  const std::string moodError =
      "invalid value for field 'mood' of model 'Reading': expected one of HAPPY, SAD or null, got ";
  const std::string kindError = "invalid value for field 'kind' of model 'Reading': expected one of HAPPY, SAD, got ";
  // A null `kind` is the odd one out: it passes the member check and the database's not-null
  // constraint refuses it, hence the different message and kind. In createMany the first row is
  // valid, yet id 3 must be missing from the snapshot, so one bad row stops the whole call. The
  // two upserts cover both branches: id 1 exists and its update part is bad, id 5 does not and its
  // create part is bad. The update of row 2 comes last because it breaks the snapshot.
  Run({
      {"mutation", R"({"model":"Reading","action":"create","args":{"data":{"id":3,"mood":"ANGRY"}}})", "",
       errorMessage(moodError + "\"ANGRY\"", R"({"kind":"InvalidArgument","path":["data","mood"]})")},
      {"mutation", R"({"model":"Reading","action":"create","args":{"data":{"id":3,"mood":"happy"}}})", "",
       errorMessage(moodError + "\"happy\"", R"({"kind":"InvalidArgument","path":["data","mood"]})")},
      {"mutation", R"({"model":"Reading","action":"create","args":{"data":{"id":3,"kind":null}}})", "",
       errorMessage(R"(create error: ERROR: null value in column "kind" of relation "reading" violates not-null constraint (SQLSTATE 23502))",
                    R"({"kind":"NotNullViolation","model":"Reading","field":"kind","sqlstate":"23502"})")},
      {"mutation", R"({"model":"Reading","action":"createMany","args":{"data":[{"id":3,"mood":"SAD"},{"id":4,"mood":1}]}})", "",
       errorMessage(moodError + "a number", R"({"kind":"InvalidArgument","path":["data",1,"mood"]})")},
      {"mutation", R"({"model":"Reading","action":"update","args":{"where":{"id":1},"data":{"kind":"NONE"}}})", "",
       errorMessage(kindError + "\"NONE\"", R"({"kind":"InvalidArgument","path":["data","kind"]})")},
      {"mutation", R"({"model":"Reading","action":"updateMany","args":{"data":{"mood":{"set":"X"}}}})", "",
       errorMessage(moodError + "\"X\"", R"({"kind":"InvalidArgument","path":["data","mood","set"]})")},
      {"mutation", R"({"model":"Reading","action":"upsert","args":{"where":{"id":1},"create":{"id":1},"update":{"mood":true}}})", "",
       errorMessage(moodError + "a boolean", R"({"kind":"InvalidArgument","path":["update","mood"]})")},
      {"mutation", R"({"model":"Reading","action":"upsert","args":{"where":{"id":5},"create":{"id":5,"kind":"ALL"},"update":{}}})", "",
       errorMessage(kindError + "\"ALL\"", R"({"kind":"InvalidArgument","path":["create","kind"]})")},
      {"query", read, snapshot},
      {"query", R"({"model":"Reading","action":"findMany","args":{"where":{"mood":"ANGRY"}}})", R"({"data":[]})"},
      {"query", R"({"model":"Reading","action":"count","args":{"where":{"kind":{"in":["NONE","SAD"]}}}})", R"({"data":1})"},
      {"mutation", R"({"model":"Reading","action":"update","args":{"where":{"id":2},"data":{"mood":"HAPPY","kind":"HAPPY"},"select":{"mood":true,"kind":true}}})",
       R"({"data":{"kind":"HAPPY","mood":"HAPPY"}})"},
  });
}

// The engine's sessions run in UTC on a database whose default zone is
// not, and a time written with an offset is stored as that instant.
TEST_F(ValuesE2E, TimesAreInstantsWhateverTheDatabaseZone) {
  // The process id in the name keeps test processes running at the same time on one server from
  // sharing, and dropping, the same database.
  const std::string db = "kestrum_values_tz_" + std::to_string(::getpid());
  // The zone set on a database applies to sessions opened afterwards, so it has to be in place
  // before the second engine connects. Berlin is one or two hours ahead of UTC, far more than the
  // 60 seconds allowed further down, so a `created` default in local wall time would fail that
  // check.
  Run({{"db.executeRaw", R"({"query":"DROP DATABASE IF EXISTS )" + db + R"j( WITH (FORCE)"})j", ""},
       {"db.executeRaw", R"({"query":"CREATE DATABASE )" + db + R"("})", R"({"count":0})"},
       {"db.executeRaw", R"({"query":"ALTER DATABASE )" + db + R"( SET timezone TO 'Europe/Berlin'"})",
        R"({"count":0})"}});
  {
    // A second engine, bound to the new database while proc_ stays on its own. The inner block
    // ends its life before the database is dropped.
    EngineProcess p(ProcessOptions{.env = {{"DATABASE_URL", WithDatabase(base_, db)},
                                           {"KESTRUM_SCHEMA_PATH", schemaPath_}}});
    // The ready line must be taken off the output first; left there, it would be read as the
    // answer to the first call.
    ASSERT_EQ(p.ReadLine(), kReadyLine) << p.Stderr();
    int id = 0;
    // Numbers the requests by itself and compares the full answer line, passing `want` as the bare
    // result. It captures `id` by reference, so the transaction.begin further down, which is sent
    // without it, raises the same counter and the numbers stay unique.
    auto expect = [&](std::string_view method, const std::string& params, const std::string& want) {
      ++id;
      auto got = p.Call(Request(id, method, params));
      EXPECT_EQ(got.value_or("<no answer>"),
                R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + want + "}")
          << params;
    };
    expect("db.push", R"({"schemaPath":")" + schemaPath_ + R"("})",
           R"({"message":"Successfully pushed 3 models and 1 enums","success":true})");
    expect("db.queryRaw", R"({"query":"SELECT current_setting('TimeZone') AS tz"})", R"([{"tz":"UTC"}])");
    struct Case {
      int id;
      const char* written;
      const char* stored;
    };
    // A positive offset is subtracted and a negative one added: 10:00+02:00 is 08:00Z, and
    // 10:00:00.125-05:30 is 15:30:00.125Z with its fraction kept. Row 4 crosses midnight back into
    // the previous year. Row 5 has no offset and is taken as UTC already.
    const Case cases[] = {
        {1, "2024-01-01T10:00:00Z", "2024-01-01T10:00:00Z"},
        {2, "2024-01-01T10:00:00+02:00", "2024-01-01T08:00:00Z"},
        {3, "2024-01-01T10:00:00.125-05:30", "2024-01-01T15:30:00.125Z"},
        {4, "2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00Z"},
        {5, "2024-01-01T09:00:00.5", "2024-01-01T09:00:00.5Z"},
    };
    for (const Case& c : cases) {
      expect("mutation",
             R"({"model":"Reading","action":"create","args":{"data":{"id":)" + std::to_string(c.id) +
                 R"(,"at":")" + c.written + R"("},"select":{"at":true}}})",
             R"({"data":{"at":")" + std::string(c.stored) + R"("}})");
    }
    // A raw SQL argument with an offset is the same instant too.
    expect("db.executeRaw",
           R"j({"query":"INSERT INTO reading (id, at) VALUES ($1, $2)","args":[6,"2024-01-01T12:00:00+03:00"]})j",
           R"({"count":1})");
    // The order is by instant, not by the hour as written. Row 6 was written as 12:00+03:00, which
    // is 09:00Z, and so comes half a second before row 5 and an hour before row 1.
    expect("query",
           R"({"model":"Reading","action":"findMany","args":{"orderBy":{"at":"asc"},"select":{"id":true,"at":true}}})",
           R"({"data":[{"at":"2023-12-31T23:30:00Z","id":4},{"at":"2024-01-01T08:00:00Z","id":2},)"
           R"({"at":"2024-01-01T09:00:00Z","id":6},{"at":"2024-01-01T09:00:00.5Z","id":5},)"
           R"({"at":"2024-01-01T10:00:00Z","id":1},{"at":"2024-01-01T15:30:00.125Z","id":3}]})");
    // Filters and cursors compare instants: 09:00+01:00 is 08:00Z.
    expect("query",
           R"({"model":"Reading","action":"findMany","args":{"where":{"at":{"gt":"2024-01-01T09:00:00+01:00","lte":"2024-01-01T05:00:00-05:00"}},"orderBy":{"at":"asc"},"select":{"id":true}}})",
           R"({"data":[{"id":6},{"id":5},{"id":1}]})");
    // 11:00+03:00 is 08:00Z and finds row 2, and 10:00Z finds row 1, hence 2.
    expect("query",
           R"({"model":"Reading","action":"count","args":{"where":{"at":{"in":["2024-01-01T11:00:00+03:00","2024-01-01T10:00:00Z"]}}}})",
           R"({"data":2})");
    expect("query",
           R"({"model":"Reading","action":"findUnique","args":{"where":{"id":2},"select":{"id":true}}})",
           R"({"data":{"id":2}})");
    // The cursor 10:00+02:00 is 08:00Z, the instant of row 2, so the page starts after it with
    // rows 6 and 5. Rows 1 and 3 remain, which makes hasNextPage true. The cursor handed back also
    // holds the id of the last row, although the request ordered by `at` alone.
    expect("query",
           R"({"model":"Reading","action":"findManyCursorPaginated","args":{"take":2,"orderBy":{"at":"asc"},"cursor":{"at":"2024-01-01T10:00:00+02:00"},"select":{"id":true}}})",
           R"({"data":{"data":[{"id":6},{"id":5}],"hasNextPage":true,"nextCursor":{"at":"2024-01-01T09:00:00.5Z","id":5}}})");
    // The next cursor's instant, given back, seeks past that row exactly.
    expect("query",
           R"({"model":"Reading","action":"findManyCursorPaginated","args":{"take":2,"orderBy":{"at":"asc"},"cursor":{"at":"2024-01-01T09:00:00.5Z","id":5},"select":{"id":true}}})",
           R"({"data":{"data":[{"id":1},{"id":3}],"hasNextPage":false,"nextCursor":null}})");
    // now() is the current instant in UTC, not the database zone's wall time.
    expect("db.queryRaw",
           R"({"query":"SELECT count(*) AS n FROM reading WHERE abs(extract(epoch FROM created - (now() AT TIME ZONE 'UTC'))) < 60"})",
           R"([{"n":6}])");
    // With timestamptz the server itself turns +02 into an instant, and the answer shows it in
    // UTC, 08:00Z.
    expect("db.queryRaw", R"({"query":"SELECT '2024-01-01 10:00:00+02'::timestamptz AS t"})",
           R"([{"t":"2024-01-01T08:00:00Z"}])");
    // A zone set by raw SQL does not outlive its request.
    expect("db.executeRaw", R"({"query":"SET TimeZone TO 'Asia/Tokyo'"})", R"({"count":0})");
    expect("db.queryRaw", R"({"query":"SELECT current_setting('TimeZone') AS tz"})", R"([{"tz":"UTC"}])");
    // Inside an interactive transaction as well.
    auto begun = p.Call(Request(++id, "transaction.begin", "{}"));
    ASSERT_TRUE(begun.has_value());
    const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"txId":")";
    ASSERT_EQ(begun->rfind(head, 0), 0u) << *begun;
    const std::string tx = begun->substr(head.size(), 36);
    expect("transaction.mutation",
           R"({"txId":")" + tx + R"(","model":"Reading","action":"create","args":{"data":{"id":7,"at":"2024-06-01T02:00:00+02:00"},"select":{"at":true}}})",
           R"({"data":{"at":"2024-06-01T00:00:00Z"}})");
    expect("transaction.commit", R"({"txId":")" + tx + R"("})", R"({"success":true})");
    // Closing its input is what tells the engine to finish, so it must come before Wait. The exit
    // code 0 shows that it ended normally.
    p.CloseStdin();
    EXPECT_EQ(p.Wait(), 0);
  }
  Run({{"db.executeRaw", R"({"query":"DROP DATABASE )" + db + R"j( WITH (FORCE)"})j", R"({"count":0})"}});
}

// Raw SQL: a string that reads as a time with an offset is moved to UTC
// only where the server types its parameter as timestamp (without time
// zone), which would drop the offset; a text, and every other argument,
// goes exactly as it came.
TEST_F(ValuesE2E, RawSqlMovesOnlyTimestampParametersToUtc) {
  Push();
  // Holds its own quotes, so it can be put into an args list as a complete JSON string.
  const std::string x = R"("2024-01-01T10:00:00+02:00")";
  // The same text is sent under different parameter types so that only the type can explain a
  // different result: as timestamp it becomes 08:00Z, while as text, varchar or an untyped
  // parameter it keeps +02:00. In the query with LIKE both happen in one statement: the first
  // argument must match the stored instant and the second must still end in its offset. The
  // integer error quotes the text unchanged as well.
  Run({
      {"db.queryRaw", R"({"query":"SELECT $1::text AS t","args":[)" + x + "]}",
       R"([{"t":"2024-01-01T10:00:00+02:00"}])"},
      {"db.queryRaw",
       R"({"query":"SELECT $1::text AS t, $2::timestamp AS ts, $3::timestamptz AS tz, $4 AS u, $5::varchar AS v","args":[)" +
           x + "," + x + "," + x + "," + x + "," + x + "]}",
       R"([{"t":"2024-01-01T10:00:00+02:00","ts":"2024-01-01T08:00:00Z","tz":"2024-01-01T08:00:00Z",)"
       R"("u":"2024-01-01T10:00:00+02:00","v":"2024-01-01T10:00:00+02:00"}])"},
      // List elements by the list parameter's type.
      {"db.queryRaw",
       R"({"query":"SELECT $1::timestamp[] AS ts, $2::text[] AS t","args":[[)" + x +
           R"(,"2024-01-01T00:00:00Z",null],[)" + x + "]]}",
       R"([{"t":["2024-01-01T10:00:00+02:00"],"ts":["2024-01-01T08:00:00Z","2024-01-01T00:00:00Z",null]}])"},
      // Into columns: the timestamp columns take the instant, the text
      // list keeps the text.
      {"db.executeRaw", R"j({"query":"INSERT INTO reading (id, at) VALUES ($1, $2)","args":[50,)j" + x + "]}",
       R"({"count":1})"},
      {"db.executeRaw",
       R"j({"query":"INSERT INTO post (id, tags, times, scores, ratios, moods, blobs) VALUES ($1, $2, $3, '{}', '{}', '{}', '{}')","args":[60,[)j" + x + "],[" + x + "]]}",
       R"({"count":1})"},
      {"db.queryRaw", R"({"query":"SELECT at FROM reading WHERE id = 50"})", R"([{"at":"2024-01-01T08:00:00Z"}])"},
      {"db.queryRaw", R"({"query":"SELECT tags, times FROM post WHERE id = 60"})",
       R"([{"tags":["2024-01-01T10:00:00+02:00"],"times":["2024-01-01T08:00:00Z"]}])"},
      {"db.queryRaw", R"({"query":"SELECT count(*) AS n FROM reading WHERE at = $1 AND $2::text LIKE '%+02:00'","args":[)" +
           x + "," + x + "]}",
       R"([{"n":1}])"},
      // A statement that does not parse answers the error it always did.
      {"db.queryRaw", R"({"query":"SELEC $1","args":[)" + x + "]}", "",
       errorMessage(R"(ERROR: syntax error at or near "SELEC" (SQLSTATE 42601))",
                     R"({"kind":"Database","sqlstate":"42601"})")},
      {"db.queryRaw", R"({"query":"SELECT $1::int AS n","args":[)" + x + "]}", "",
       errorMessage(R"(ERROR: invalid input syntax for type integer: "2024-01-01T10:00:00+02:00" (SQLSTATE 22P02))",
                     R"({"kind":"Database","sqlstate":"22P02"})")},
      // Times at offset zero and texts that are no times are never looked at.
      {"db.queryRaw", R"({"query":"SELECT $1::text AS t, $2::timestamp AS ts","args":["2024-01-01T10:00:00Z","2024-01-01 10:00"]})",
       R"([{"t":"2024-01-01T10:00:00Z","ts":"2024-01-01T10:00:00Z"}])"},
      {"db.queryRaw", R"({"query":"SELECT 1 AS one"})", R"([{"one":1}])"},
  });
}

// List fields are array columns: written as one array parameter, read as
// JSON arrays of converted elements, filtered and updated as lists.
TEST_F(ValuesE2E, ListFields) {
  Push();
  const std::string all = R"({"model":"Post","action":"findMany","args":{"orderBy":{"id":"asc"}}})";
  // The row as it must read back, which differs from what is written below in two places: the hex
  // digits come out in lower case, and the time at +02:00 comes out as 08:00Z. The tags hold what
  // an array literal could confuse: a comma, quotes, braces, a backslash, an empty string, and the
  // word "NULL" next to a real null.
  const std::string row1 =
      R"({"blobs":["\\x00ff","\\x"],"id":1,"moods":["SAD","HAPPY"],"ratios":[0.5,-2,null],"scores":[3,1,2],)"
      R"("tags":["a","b,\"c\"","NULL",null,"","{x}","back\\slash"],"times":["2024-01-01T08:00:00Z","2024-06-01T00:00:00.25Z"]})";
  // Empty lists have to read back as [] and not as null.
  const std::string row2 =
      R"({"blobs":[],"id":2,"moods":[],"ratios":[],"scores":[],"tags":[],"times":[]})";
  const std::string row3 =
      R"({"blobs":["\\x01"],"id":3,"moods":["HAPPY"],"ratios":[1],"scores":[7],"tags":["b"],"times":["2024-01-01T00:00:00Z"]})";
  // The three rows are chosen for the filters below: row 1 has nulls among its elements, row 2 has
  // only empty lists, and row 3 has one plain element in each. The last raw query covers arrays
  // that model fields don't produce here: two dimensions come out as nested lists, and an array
  // whose index starts at 0 loses that bound and reads as [5,6].
  Run({
      {"mutation",
       R"({"model":"Post","action":"create","args":{"data":{"id":1,"tags":["a","b,\"c\"","NULL",null,"","{x}","back\\slash"],)"
       R"("scores":[3,1,2],"ratios":[0.5,-2,null],"times":["2024-01-01T10:00:00+02:00","2024-06-01T00:00:00.25Z"],)"
       R"("moods":["SAD","HAPPY"],"blobs":["\\x00FF","\\x"]}}})",
       R"({"data":)" + row1 + "}"},
      {"mutation",
       R"({"model":"Post","action":"createMany","args":{"data":[{"id":2,"tags":[],"scores":[],"ratios":[],"times":[],"moods":[],"blobs":[]},)"
       R"({"id":3,"tags":["b"],"scores":[7],"ratios":[1],"times":["2024-01-01T00:00:00Z"],"moods":["HAPPY"],"blobs":["\\x01"]}]}})",
       R"({"data":{"count":2}})"},
      {"query", all, R"({"data":[)" + row1 + "," + row2 + "," + row3 + "]}"},
      {"db.queryRaw", R"({"query":"SELECT tags, scores, times, blobs FROM post WHERE id = 1"})",
       R"([{"blobs":["\\x00ff","\\x"],"scores":[3,1,2],"tags":["a","b,\"c\"","NULL",null,"","{x}","back\\slash"],)"
       R"("times":["2024-01-01T08:00:00Z","2024-06-01T00:00:00.25Z"]}])"},
      {"db.queryRaw",
       R"({"query":"SELECT ARRAY[[1,2],[3,4]] AS m, '{}'::int[] AS e, ARRAY[true,NULL] AS b, '[0:1]={5,6}'::int[] AS l"})",
       R"([{"b":[true,null],"e":[],"l":[5,6],"m":[[1,2],[3,4]]}])"},
  });
  // Selects just the id and sorts by it, so an answer shows exactly which rows matched. The NOT
  // cases use it too, and there row 1 matters: in SQL, 1 = ANY of {0.5,-2,NULL} is NULL, and
  // negating it is still NULL, which would drop the row. The answers expected below keep it.
  auto ids = [](std::string_view where) {
    return R"({"model":"Post","action":"findMany","args":{"where":)" + std::string(where) +
           R"(,"orderBy":{"id":"asc"},"select":{"id":true}}})";
  };
  // Row 1 matches the text "NULL" by its string element, while `has` null matches nothing although
  // row 1 holds a null. hasSome [2,7] takes row 1 for the 2 and row 3 for the 7. hasEvery with an
  // empty list holds for any row, the empty one included. A bare list means the same as `equals`,
  // where the order of the elements counts.
  Run({
      {"query", ids(R"({"tags":{"has":"b"}})"), R"({"data":[{"id":3}]})"},
      {"query", ids(R"({"tags":{"has":"NULL"}})"), R"({"data":[{"id":1}]})"},
      {"query", ids(R"({"tags":{"has":null}})"), R"({"data":[]})"},
      {"query", ids(R"({"scores":{"hasSome":[2,7]}})"), R"({"data":[{"id":1},{"id":3}]})"},
      {"query", ids(R"({"scores":{"hasEvery":[1,3]}})"), R"({"data":[{"id":1}]})"},
      {"query", ids(R"({"scores":{"hasEvery":[]}})"), R"({"data":[{"id":1},{"id":2},{"id":3}]})"},
      {"query", ids(R"({"moods":{"isEmpty":true}})"), R"({"data":[{"id":2}]})"},
      {"query", ids(R"({"moods":{"isEmpty":false}})"), R"({"data":[{"id":1},{"id":3}]})"},
      {"query", ids(R"({"scores":{"equals":[3,1,2]}})"), R"({"data":[{"id":1}]})"},
      {"query", ids(R"({"scores":[7]})"), R"({"data":[{"id":3}]})"},
      {"query", ids(R"({"times":{"has":"2024-01-01T09:00:00+01:00"}})"), R"({"data":[{"id":1}]})"},
      {"query", ids(R"({"blobs":{"has":"\\x01"}})"), R"({"data":[{"id":3}]})"},
      {"query", ids(R"({"tags":{"contains":"a"}})"), "",
       errorMessage("unknown operator 'contains' for list field 'tags'",
                     R"({"kind":"InvalidArgument","path":["where","tags","contains"]})")},
      {"query", ids(R"({"tags":{"hasSome":"a"}})"), "", errorMessage("'hasSome' requires an array",
                     R"({"kind":"InvalidArgument","path":["where","tags","hasSome"]})")},
  });
  // NOT of a list filter is its exact complement: the lists of rows 1
  // (holding NULL elements next to others) and 2 (empty) are kept whenever
  // the filter itself leaves them out.
  Run({
      {"query", ids(R"({"NOT":{"tags":{"has":"b"}}})"), R"({"data":[{"id":1},{"id":2}]})"},
      {"query", ids(R"({"NOT":{"ratios":{"has":1}}})"), R"({"data":[{"id":1},{"id":2}]})"},
      {"query", ids(R"({"NOT":{"ratios":{"has":0.5}}})"), R"({"data":[{"id":2},{"id":3}]})"},
      {"query", ids(R"({"NOT":{"tags":{"has":null}}})"), R"({"data":[{"id":1},{"id":2},{"id":3}]})"},
      {"query", ids(R"({"NOT":{"ratios":{"hasSome":[1,null]}}})"), R"({"data":[{"id":1},{"id":2}]})"},
      {"query", ids(R"({"NOT":{"ratios":{"hasEvery":[0.5]}}})"), R"({"data":[{"id":2},{"id":3}]})"},
      {"query", ids(R"({"NOT":{"ratios":{"hasEvery":[1,null]}}})"), R"({"data":[{"id":1},{"id":2},{"id":3}]})"},
      {"query", ids(R"({"NOT":{"ratios":{"isEmpty":true}}})"), R"({"data":[{"id":1},{"id":3}]})"},
      {"query", ids(R"({"NOT":{"ratios":{"equals":[0.5,-2,null]}}})"), R"({"data":[{"id":2},{"id":3}]})"},
      {"query", ids(R"({"NOT":{"ratios":[1]}})"), R"({"data":[{"id":1},{"id":2}]})"},
      {"query", ids(R"({"NOT":{"times":{"has":"2024-01-01T09:00:00+01:00"}}})"), R"({"data":[{"id":2},{"id":3}]})"},
      {"query", ids(R"({"OR":[{"tags":{"has":"b"}},{"NOT":{"tags":{"has":"b"}}}]})"),
       R"({"data":[{"id":1},{"id":2},{"id":3}]})"},
  });
  // Updates replace or append.
  Run({
      {"mutation", R"({"model":"Post","action":"update","args":{"where":{"id":2},"data":{"tags":{"push":"x"},"scores":{"push":[4,5]},"moods":{"set":["SAD"]},"ratios":[2.5]},"select":{"tags":true,"scores":true,"moods":true,"ratios":true}}})",
       R"({"data":{"moods":["SAD"],"ratios":[2.5],"scores":[4,5],"tags":["x"]}})"},
      {"mutation", R"({"model":"Post","action":"updateMany","args":{"where":{"id":{"in":[2,3]}},"data":{"tags":{"push":["y","z"]}}}})",
       R"({"data":{"count":2}})"},
      {"query", R"({"model":"Post","action":"findMany","args":{"where":{"id":{"gt":1}},"orderBy":{"id":"asc"},"select":{"tags":true}}})",
       R"({"data":[{"tags":["x","y","z"]},{"tags":["b","y","z"]}]})"},
  });
  // Bad input names the field and writes nothing.
  const std::string before = R"({"data":[{"id":1},{"id":2},{"id":3}]})";
  // The path leads to the exact spot: ["data",1,"moods",0] is the second row of createMany and the
  // first element of its list. A single pushed value has no index, so its path ends at "push" even
  // though the message still says element 0. The closing read finds only ids 1 to 3, so the valid
  // first row of that createMany was not written either.
  Run({
      {"mutation", R"({"model":"Post","action":"create","args":{"data":{"id":4,"tags":"a"}}})", "",
       errorMessage(R"(invalid value for field 'tags' of model 'Post': expected a list of String, got "a")",
                     R"({"kind":"InvalidArgument","path":["data","tags"]})")},
      {"mutation", R"({"model":"Post","action":"create","args":{"data":{"id":4,"scores":[1,"2"]}}})", "",
       errorMessage(R"(invalid value for field 'scores' of model 'Post': expected Int elements, got "2" (element 1))",
                     R"({"kind":"InvalidArgument","path":["data","scores",1]})")},
      {"mutation", R"({"model":"Post","action":"create","args":{"data":{"id":4,"scores":[1.5]}}})", "",
       errorMessage(R"(invalid value for field 'scores' of model 'Post': expected Int elements, got a number (element 0))",
                     R"({"kind":"InvalidArgument","path":["data","scores",0]})")},
      {"mutation", R"({"model":"Post","action":"createMany","args":{"data":[{"id":4,"moods":["SAD"]},{"id":5,"moods":["BAD"]}]}})", "",
       errorMessage(R"(invalid value for field 'moods' of model 'Post': expected one of HAPPY, SAD or null, got "BAD" (element 0))",
                     R"({"kind":"InvalidArgument","path":["data",1,"moods",0]})")},
      {"mutation", R"({"model":"Post","action":"update","args":{"where":{"id":1},"data":{"blobs":{"push":"zz"}}}})", "",
       errorMessage(R"(invalid value for field 'blobs' of model 'Post': expected bytes in hex form ("\x" and two hex digits a byte), got "zz" (element 0))",
                     R"({"kind":"InvalidArgument","path":["data","blobs","push"]})")},
      {"mutation", R"({"model":"Post","action":"updateMany","args":{"data":{"tags":{"add":["a"]}}}})", "",
       errorMessage(R"(invalid value for field 'tags' of model 'Post': expected a list of String, {"set": list} or {"push": value or list}, got an object)",
                     R"({"kind":"InvalidArgument","path":["data","tags"]})")},
      {"mutation", R"({"model":"Post","action":"upsert","args":{"where":{"id":1},"create":{"id":1},"update":{"ratios":[true]}}})", "",
       errorMessage(R"(invalid value for field 'ratios' of model 'Post': expected Float elements, got a boolean (element 0))",
                     R"({"kind":"InvalidArgument","path":["update","ratios",0]})")},
      {"query", ids("{}"), before},
  });
}

}  // namespace
}  // namespace kestrum::e2e
