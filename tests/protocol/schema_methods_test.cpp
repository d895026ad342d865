// The schema methods and the reduced method set.
#include "protocol/schema_methods.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "protocol/server.h"
#include "schema/parser.h"
#include "schema/validator.h"

namespace kestrum::protocol {
namespace {

constexpr const char* kSmallSchema =
    "datasource db {\n  provider = \"postgresql\"\n  url = env(\"DATABASE_URL\")\n}\n"
    "model User {\n  id Int @id\n}\n";

// The JSON form of kSmallSchema.
constexpr const char* kSmallSchemaJson =
    R"j({"datasources":[{"name":"db","provider":"postgresql","url":"env(\"DATABASE_URL\")",)j"
    R"("isEnvVar":true,"envVarName":"DATABASE_URL"}],"generators":null,"models":[{"name":"User",)"
    R"("fields":[{"name":"id","type":{"name":"Int","isScalar":true,"isEnum":false,"isModel":false},)"
    R"("isList":false,"isOptional":false,"attributes":[{"name":"id"}]}]}],"enums":null})";

constexpr const char* kEmptySchemaJson =
    R"({"datasources":null,"generators":null,"models":null,"enums":null})";

class TempFile {
 public:
  explicit TempFile(std::string_view content) {
    char tmpl[] = "/tmp/kestrum-schema-XXXXXX";
    int fd = ::mkstemp(tmpl);
    path_ = tmpl;
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string jsonQuoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

std::string textOf(const Result<std::string>& r) {
  return r ? *r : "error: " + r.error().message();
}

TEST(SchemaParse, ChoosesTextThenPathThenNothing) {
  TempFile file(kSmallSchema);
  const std::string valid = std::string(R"({"schema":)") + kSmallSchemaJson + R"(,"valid":true})";
  EXPECT_EQ(textOf(HandleSchemaParse(R"({"schema":)" + jsonQuoted(kSmallSchema) + "}", MethodSet::kReduced)),
            valid);
  EXPECT_EQ(textOf(HandleSchemaParse(R"({"schemaPath":)" + jsonQuoted(file.path()) + "}", MethodSet::kReduced)),
            valid);
  // Text wins: the path is not read at all.
  EXPECT_EQ(textOf(HandleSchemaParse(R"({"schema":)" + jsonQuoted(kSmallSchema) +
                                         R"(,"schemaPath":"/nonexistent/schema.kestrum"})",
                                     MethodSet::kReduced)),
            valid);
  const std::string empty = std::string(R"({"schema":)") + kEmptySchemaJson + R"(,"valid":true})";
  EXPECT_EQ(textOf(HandleSchemaParse("{}", MethodSet::kReduced)), empty);
  EXPECT_EQ(textOf(HandleSchemaParse("null", MethodSet::kReduced)), empty);
  EXPECT_EQ(textOf(HandleSchemaParse(R"({"action":"x","SCHEMA":"","schemaPath":null})", MethodSet::kReduced)),
            empty);
}

TEST(SchemaParse, ParseFailureIsAResult) {
  auto want = [](const std::string& text) {
    auto parsed = schema::Parse(text);
    EXPECT_FALSE(parsed);
    return R"({"valid":false,"errors":[)" + jsonQuoted(parsed ? "" : parsed.error().message()) + "]}";
  };
  std::string bad = "model {";
  EXPECT_EQ(textOf(HandleSchemaParse(R"({"schema":"model {"})", MethodSet::kReduced)), want(bad));
  EXPECT_EQ(textOf(HandleSchemaParse(R"({"schema":"model {"})", MethodSet::kFull)), want(bad));
}

TEST(SchemaParse, ErrorsOfTheReducedAndFullSets) {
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
    EXPECT_EQ(textOf(HandleSchemaParse(c.params, MethodSet::kReduced)), c.reduced) << c.params;
    EXPECT_EQ(textOf(HandleSchemaParse(c.params, MethodSet::kFull)), c.full) << c.params;
  }
}

TEST(SchemaValidate, ReportsViolationsWithoutTheSchema) {
  std::string twoErrors =
      "datasource db {\n  provider = \"oracle\"\n  url = \"x\"\n}\nmodel User {\n  name String\n}\n";
  EXPECT_EQ(textOf(HandleSchemaValidate(R"({"schema":)" + jsonQuoted(twoErrors) + "}")),
            R"({"valid":false,"errors":["Validation error: invalid provider 'oracle' in datasource 'db'",)"
            R"("Validation error in model 'User': model must have at least one field with @id or a @@id compound key"]})");
  EXPECT_EQ(textOf(HandleSchemaValidate("{}")),
            R"({"valid":false,"errors":["Validation error: schema must have at least one datasource"]})");
  EXPECT_EQ(textOf(HandleSchemaValidate(R"({"schema":)" + jsonQuoted(kSmallSchema) + "}")),
            std::string(R"({"schema":)") + kSmallSchemaJson + R"(,"valid":true})");
  auto parseErr = schema::Parse("enum {");
  ASSERT_FALSE(parseErr);
  EXPECT_EQ(textOf(HandleSchemaValidate(R"({"schema":"enum {"})")),
            R"({"valid":false,"errors":[)" + jsonQuoted(parseErr.error().message()) + "]}");
}

TEST(ReducedMethods, ServesExactlyThreeMethods) {
  auto parsed = schema::Parse(kSmallSchema);
  ASSERT_TRUE(parsed);
  schema::ResolveFieldTypes(*parsed);
  Server server(-1, -1);
  RegisterReducedMethods(server, *parsed);
  Context ctx;
  auto serve = [&](std::string_view method, std::string_view params = "null") {
    std::string line = R"({"jsonrpc":"2.0","id":3,"method":")" + std::string(method) +
                       R"(","params":)" + std::string(params) + "}";
    std::string out = server.HandleLine(ctx, line);
    out.pop_back();
    return out;
  };
  EXPECT_EQ(serve("ping"), R"({"jsonrpc":"2.0","id":3,"result":{"db":"disconnected","status":"pong"}})");
  EXPECT_EQ(serve("schema.getJSON"), std::string(R"({"jsonrpc":"2.0","id":3,"result":)") + kSmallSchemaJson + "}");
  EXPECT_EQ(serve("schema.parse", R"({"schemaPath":"/nonexistent"})"),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"open /nonexistent: No such file or directory"}})");
  for (const char* m : {"shutdown", "query", "mutation", "schema.validate", "pool.getStats", "db.push"}) {
    EXPECT_EQ(serve(m), R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method ')" +
                            std::string(m) + R"(' not found"}})");
  }
}

}  // namespace
}  // namespace kestrum::protocol
