// The schema methods of both sets, and the reduced method set.
#include "common/file.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "methods_fixture.h"
#include "protocol/methods.h"
#include "protocol/server.h"
#include "schema/parser.h"
#include "schema/validator.h"

namespace kestrum::protocol {
namespace {

// Small, yet enough to pass schema.validate, which asks for at least one datasource and, in each
// model, a field with @id or a @@id key. Changing this text means changing kSmallSchemaJson with
// it.
constexpr const char* kSmallSchema =
    "datasource db {\n  provider = \"postgresql\"\n  url = env(\"DATABASE_URL\")\n}\n"
    "model User {\n  id Int @id\n}\n";

// The JSON form of kSmallSchema.
constexpr const char* kSmallSchemaJson =
    R"j({"datasources":[{"name":"db","provider":"postgresql","url":"env(\"DATABASE_URL\")",)j"
    R"("isEnvVar":true,"envVarName":"DATABASE_URL"}],"generators":null,"models":[{"name":"User",)"
    R"("fields":[{"name":"id","type":{"name":"Int","isScalar":true,"isEnum":false,"isModel":false},)"
    R"("isList":false,"isOptional":false,"attributes":[{"name":"id"}]}]}],"enums":null})";

// The form of a schema with nothing in it: lists without entries are null, not `[]`.
constexpr const char* kEmptySchemaJson =
    R"({"datasources":null,"generators":null,"models":null,"enums":null})";

// Holds a file with the given content for as long as the object lives. The destructor removes it,
// so a test must keep the object in scope until its last request that names the path.
class TempFile {
 public:
  explicit TempFile(std::string_view content) {
    // mkstemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kestrum-schema-XXXXXX";
    int fd = ::mkstemp(tmpl);
    // Copied only after mkstemp has run; before that, `tmpl` would still hold the pattern and not
    // the real name.
    path_ = tmpl;
    // A short or failed write is reported as a test failure, so a truncated schema is not mistaken
    // for a parser fault.
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Serves the schema methods of the reduced set and of the full set, and
// gives a method's result text, or "error: <message>".
class SchemaMethodsTest : public ::testing::Test {
 protected:
  std::string reduced(std::string_view params) { return textOf(reduced_, "schema.parse", params); }
  std::string full(std::string_view params) { return textOf(full_, "schema.parse", params); }
  std::string validate(std::string_view params) { return textOf(full_, "schema.validate", params); }

 private:
  std::string textOf(const Server& server, std::string_view method, std::string_view params) {
    std::string out = server.HandleLine(ctx_, RequestLine(1, method, params));
    const std::string_view head = R"({"jsonrpc":"2.0","id":1,"result":)";
    // Cuts off the head and the last two characters, the envelope's closing brace and the line
    // feed. For the result `true` the line has 39 characters and the head 33, which leaves 39 - 33
    // - 2 = 4.
    if (out.rfind(head, 0) == 0) return out.substr(head.size(), out.size() - head.size() - 2);
    // Parsing undoes the JSON escapes, so the expected error texts in the tests hold plain quotes,
    // as in `field "schema"`.
    bj::value v = bj::parse(out);
    return "error: " + std::string(v.at("error").at("message").as_string());
  }

  Context ctx_;
  schema::Schema schema_;
  Server reduced_{-1, -1};
  // Members are initialised in the order of declaration, so the server and schema used here must
  // stay above this line, as `conn_` and `full_` must stay above `fullMethods_`.
  std::unique_ptr<Methods> reducedMethods_ = Methods::BindReduced(reduced_, schema_);
  FakeConnector conn_;
  Server full_{-1, -1};
  std::unique_ptr<Methods> fullMethods_ = Methods::BindFull(full_, conn_, schema_);
};

TEST_F(SchemaMethodsTest, ParseChoosesTextThenPathThenNothing) {
  TempFile file(kSmallSchema);
  const std::string valid = std::string(R"({"schema":)") + kSmallSchemaJson + R"(,"valid":true})";
  EXPECT_EQ(reduced(R"({"schema":)" + JsonQuoted(kSmallSchema) + "}"), valid);
  EXPECT_EQ(reduced(R"({"schemaPath":)" + JsonQuoted(file.path()) + "}"), valid);
  // Text wins: the path is not read at all.
  EXPECT_EQ(reduced(R"({"schema":)" + JsonQuoted(kSmallSchema) +
                    R"(,"schemaPath":"/nonexistent/schema.kestrum"})"),
            valid);
  // With neither text nor path, parsing gives an empty schema and still says valid, because
  // schema.parse does not apply the validator's rules. schema.validate rejects the same `{}` for
  // lack of a datasource.
  const std::string empty = std::string(R"({"schema":)") + kEmptySchemaJson + R"(,"valid":true})";
  EXPECT_EQ(reduced("{}"), empty);
  EXPECT_EQ(reduced("null"), empty);
  // An empty text and a null path both count as not given, and "action" is accepted without
  // changing the result.
  EXPECT_EQ(reduced(R"({"action":"x","SCHEMA":"","schemaPath":null})"), empty);
}

// Text that does not parse is a normal answer with `"valid":false`, not a JSON-RPC error, and it
// is the same in both sets.
TEST_F(SchemaMethodsTest, ParseFailureIsAResult) {
  // Takes the message from the parser itself, so the test checks how it is passed on and not its
  // wording. EXPECT_FALSE is used because the ASSERT macros return without a value, which a lambda
  // returning a string cannot do.
  auto want = [](const std::string& text) {
    auto parsed = schema::Parse(text);
    EXPECT_FALSE(parsed);
    return R"({"valid":false,"errors":[)" + JsonQuoted(parsed ? "" : parsed.error().message()) + "]}";
  };
  std::string bad = "model {";
  EXPECT_EQ(reduced(R"({"schema":"model {"})"), want(bad));
  EXPECT_EQ(full(R"({"schema":"model {"})"), want(bad));
}

TEST_F(SchemaMethodsTest, ParseErrorsOfTheReducedAndFullSets) {
  // The full set puts a prefix before each message and the reduced set gives it bare. The path "/"
  // can be opened but not read, so its message starts with "read" where a missing file gives
  // "open".
  const struct {
    std::string params;
    std::string reduced;
    std::string full;
  } cases[] = {
      {"", "error: unexpected end of JSON input",
       "error: invalid schema params: unexpected end of JSON input"},
      {"[]", "error: expected a JSON object, got array",
       "error: invalid schema params: expected a JSON object, got array"},
      {R"({"schema":1})", R"(error: field "schema": expected a string, got number)",
       R"(error: invalid schema params: field "schema": expected a string, got number)"},
      {R"({"schemaPath":"/nonexistent/s.kestrum"})",
       "error: open /nonexistent/s.kestrum: No such file or directory",
       "error: failed to read schema file: open /nonexistent/s.kestrum: No such file or directory"},
      {R"({"schemaPath":"/"})", "error: read /: Is a directory",
       "error: failed to read schema file: read /: Is a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reduced(c.params), c.reduced) << c.params;
    EXPECT_EQ(full(c.params), c.full) << c.params;
  }
}

TEST_F(SchemaMethodsTest, ValidateReportsViolationsWithoutTheSchema) {
  // Two separate faults, an unknown provider and a model without an id, must both be reported in
  // one answer. The result then has no "schema" key.
  std::string twoErrors =
      "datasource db {\n  provider = \"oracle\"\n  url = \"x\"\n}\nmodel User {\n  name String\n}\n";
  EXPECT_EQ(validate(R"({"schema":)" + JsonQuoted(twoErrors) + "}"),
            R"({"valid":false,"errors":["Validation error: invalid provider 'oracle' in datasource 'db'",)"
            R"("Validation error in model 'User': model must have at least one field with @id or a @@id compound key"]})");
  EXPECT_EQ(validate("{}"),
            R"({"valid":false,"errors":["Validation error: schema must have at least one datasource"]})");
  EXPECT_EQ(validate(R"({"schema":)" + JsonQuoted(kSmallSchema) + "}"),
            std::string(R"({"schema":)") + kSmallSchemaJson + R"(,"valid":true})");
  auto parseErr = schema::Parse("enum {");
  // Stops the test here if the text parses after all, since error() below may be read only on a
  // failure.
  ASSERT_FALSE(parseErr);
  EXPECT_EQ(validate(R"({"schema":"enum {"})"),
            R"({"valid":false,"errors":[)" + JsonQuoted(parseErr.error().message()) + "]}");
}

TEST(ReducedMethods, ServesExactlyThreeMethods) {
  auto parsed = schema::Parse(kSmallSchema);
  ASSERT_TRUE(parsed);
  // Runs before the schema is bound, so that schema.getJSON below writes the field types in their
  // resolved form.
  schema::ResolveFieldTypes(*parsed);
  Server server(-1, -1);
  std::unique_ptr<Methods> methods = Methods::BindReduced(server, *parsed);
  Context ctx;
  // Unlike the fixtures' helpers, this one sends `"params":null` when no params are given, and it
  // uses id 3.
  auto serve = [&](std::string_view method, std::string_view params = "null") {
    std::string out = server.HandleLine(ctx, RequestLine(3, method, params));
    out.pop_back();
    return out;
  };
  // BindReduced is given no connector, so ping has no database to ask and reports it as
  // disconnected.
  EXPECT_EQ(serve("ping"), R"({"jsonrpc":"2.0","id":3,"result":{"db":"disconnected","status":"pong"}})");
  // Params of methods that take none are not read.
  EXPECT_EQ(serve("ping", "[1]"), R"({"jsonrpc":"2.0","id":3,"result":{"db":"disconnected","status":"pong"}})");
  EXPECT_EQ(serve("schema.getJSON", "\"x\""),
            std::string(R"({"jsonrpc":"2.0","id":3,"result":)") + kSmallSchemaJson + "}");
  EXPECT_EQ(serve("schema.parse", "[]"),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"expected a JSON object, got array","data":{"kind":"InvalidArgument"}}})");
  EXPECT_EQ(serve("schema.getJSON"), std::string(R"({"jsonrpc":"2.0","id":3,"result":)") + kSmallSchemaJson + "}");
  EXPECT_EQ(serve("schema.parse", R"({"schemaPath":"/nonexistent"})"),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"open /nonexistent: No such file or directory","data":{"kind":"InvalidArgument"}}})");
  // The full set serves all six of these names; here each must be answered as unknown.
  for (const char* m : {"shutdown", "query", "mutation", "schema.validate", "pool.getStats", "db.push"}) {
    EXPECT_EQ(serve(m), R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method ')" +
                            std::string(m) + R"(' not found"}})");
  }
}

}  // namespace
}  // namespace kestrum::protocol
