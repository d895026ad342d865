/*
 * Checks the JSON text that SchemaToJson writes for a schema. Most tests send schema source
 * through jsonOf, which parses it, resolves the field types and writes the result, and then
 * compare the whole string, so member order and left-out members count as much as values. The
 * golden tests do the same with files read from the source tree. Two tests work on Schema objects
 * directly: one to plant a value that cannot be written, the other to compare a resolved schema
 * with the one declared.
 */
#include "schema/json_form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "schema/parser.h"
#include "schema/validator.h"

namespace kestrum::schema {
namespace {

// Binary mode keeps line ends as they are in the file, which matters for the exact golden
// comparison. A file that cannot be opened records a failure with its path, and the caller goes on
// with an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string testdata(const std::string& name) {
  return std::string(KESTRUM_SOURCE_DIR) + "/tests/schema/testdata/" + name;
}

// Parses, resolves and writes `text`.
std::string jsonOf(const std::string& text, bool indent = false) {
  // Both error paths record the message and return an empty string, because gtest's fatal
  // assertions work only in functions that return void.
  auto parsed = Parse(text);
  if (!parsed) {
    ADD_FAILURE() << parsed.error().message();
    return {};
  }
  // Resolving changes the schema in place, so it must come before the writer, whose output carries
  // the type flags isScalar, isEnum and isModel.
  ResolveFieldTypes(*parsed);
  auto out = SchemaToJson(*parsed, indent);
  if (!out) {
    ADD_FAILURE() << out.error().message();
    return {};
  }
  return *out;
}

// A kind without blocks is null, not an empty array, and its member is still written.
TEST(JsonFormTest, EmptySchemaWritesFourNulls) {
  EXPECT_EQ(jsonOf(""), R"({"datasources":null,"generators":null,"models":null,"enums":null})");
}

TEST(JsonFormTest, DatasourceOnly) {
  EXPECT_EQ(jsonOf("datasource db {\n  provider = \"postgresql\"\n  url = \"postgres://h/d?a=1&b=2\"\n}"),
            R"({"datasources":[{"name":"db","provider":"postgresql",)"
            R"("url":"postgres://h/d?a=1\u0026b=2","isEnvVar":false}],)"
            R"("generators":null,"models":null,"enums":null})");
}

// An empty provider or url is written as "", and missing fields or values as null. A generator's
// output and a model's attributes and dbName are left out instead.
TEST(JsonFormTest, EmptyMembersThatAreAlwaysWritten) {
  EXPECT_EQ(jsonOf("datasource d {}\ngenerator g {}\nmodel M {}\nenum E {}"),
            R"({"datasources":[{"name":"d","provider":"","url":"","isEnvVar":false}],)"
            R"("generators":[{"name":"g","provider":""}],)"
            R"("models":[{"name":"M","fields":null}],)"
            R"("enums":[{"name":"E","values":null}]})");
}

// The table name @@map gives is the model's dbName, after its attributes;
// a model without one has no dbName member. The first non-empty name wins.
TEST(JsonFormTest, MappedModelWritesItsTableName) {
  // Model N shows that an empty name keeps the attribute but gives no dbName. The enum value turns
  // @map("a") into dbName alone, without an attributes member.
  EXPECT_EQ(jsonOf("model M {\n  @@map(\"ms\")\n  @@map(\"other\")\n}\nmodel N {\n  @@map(\"\")\n}\n"
                   "enum E {\n  A @map(\"a\")\n}"),
            R"({"datasources":null,"generators":null,"models":[{"name":"M","fields":null,)"
            R"("attributes":[{"name":"map","args":{"_0":"ms"}},{"name":"map","args":{"_0":"other"}}],)"
            R"("dbName":"ms"},{"name":"N","fields":null,"attributes":[{"name":"map","args":{"_0":""}}]}],)"
            R"("enums":[{"name":"E","values":[{"name":"A","dbName":"a"}]}]})");
}

// The url keeps the source form of the call, with its quotes escaped, while envVarName holds the
// bare name. The first piece uses the delimiter j because its text contains )", which would end a
// plain raw string.
TEST(JsonFormTest, EnvReference) {
  EXPECT_EQ(jsonOf("datasource db {\n  url = env(\"DATABASE_URL\")\n}"),
            R"j({"datasources":[{"name":"db","provider":"","url":"env(\"DATABASE_URL\")",)j"
            R"("isEnvVar":true,"envVarName":"DATABASE_URL"}],)"
            R"("generators":null,"models":null,"enums":null})");
}

// The default is written twice: as the attribute's argument, with _args before _func, and as
// defaultValue, where type 1 is a function call. A call without arguments gives a null _args but
// no funcArgs member.
TEST(JsonFormTest, FieldWithFunctionDefault) {
  EXPECT_EQ(jsonOf("model M {\n  id Int @id @default(autoincrement())\n}"),
            R"({"datasources":null,"generators":null,"models":[{"name":"M","fields":[)"
            R"({"name":"id","type":{"name":"Int","isScalar":true,"isEnum":false,"isModel":false},)"
            R"("isList":false,"isOptional":false,"attributes":[{"name":"id"},)"
            R"({"name":"default","args":{"_0":{"_args":null,"_func":"autoincrement"}}}],)"
            R"("defaultValue":{"type":1,"value":null,"funcName":"autoincrement"}}]}],)"
            R"("enums":null})");
}

// An empty list becomes null both as argument and as default value, and 2.0 is written as 2. Type
// 0 marks a literal.
TEST(JsonFormTest, FunctionArgumentsAndLiteralDefaults) {
  EXPECT_EQ(jsonOf("model M {\n  a String @default(dbgenerated(\"x()\"))\n"
                   "  b String[] @default([])\n  c Float @default(2.0)\n}"),
            R"({"datasources":null,"generators":null,"models":[{"name":"M","fields":[)"
            R"({"name":"a","type":{"name":"String","isScalar":true,"isEnum":false,"isModel":false},)"
            R"("isList":false,"isOptional":false,"attributes":[{"name":"default","args":{"_0":)"
            R"j({"_args":["x()"],"_func":"dbgenerated"}}}],)j"
            R"j("defaultValue":{"type":1,"value":null,"funcName":"dbgenerated","funcArgs":["x()"]}},)j"
            R"({"name":"b","type":{"name":"String","isScalar":true,"isEnum":false,"isModel":false},)"
            R"("isList":true,"isOptional":false,"attributes":[{"name":"default","args":{"_0":null}}],)"
            R"("defaultValue":{"type":0,"value":null}},)"
            R"({"name":"c","type":{"name":"Float","isScalar":true,"isEnum":false,"isModel":false},)"
            R"("isList":false,"isOptional":false,"attributes":[{"name":"default","args":{"_0":2}}],)"
            R"("defaultValue":{"type":0,"value":2}}]}],"enums":null})");
}

// Each level is indented by two spaces, and the text ends without a newline.
TEST(JsonFormTest, IndentedForm) {
  EXPECT_EQ(jsonOf("enum Role {\n  USER @map(\"u\")\n}", true),
            "{\n"
            "  \"datasources\": null,\n"
            "  \"generators\": null,\n"
            "  \"models\": null,\n"
            "  \"enums\": [\n"
            "    {\n"
            "      \"name\": \"Role\",\n"
            "      \"values\": [\n"
            "        {\n"
            "          \"name\": \"USER\",\n"
            "          \"dbName\": \"u\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(JsonFormTest, EscapesInStrings) {
  EXPECT_EQ(jsonOf("generator g {\n  provider = \"a\\\"b\\\\c\\n\\t\u2028\u2029<>&\"\n}"),
            R"({"datasources":null,"generators":[{"name":"g",)"
            R"("provider":"a\"b\\c\n\t\u2028\u2029\u003c\u003e\u0026"}],)"
            R"("models":null,"enums":null})");
}

TEST(JsonFormTest, GoldenBlogSchema) {
  const std::string got = jsonOf(readFile(testdata("blog.kestrum")), true);
  // The golden file ends with a newline that the writer does not produce.
  EXPECT_EQ(got + "\n", readFile(testdata("blog.json")));
}

TEST(JsonFormTest, GoldenBlogSchemaCompactMatchesIndented) {
  // The compact and indented forms differ only in white space outside strings.
  const std::string text = readFile(testdata("blog.kestrum"));
  auto compact = json::Parse(jsonOf(text));
  auto indented = json::Parse(jsonOf(text, true));
  // Stops here if either text failed to parse, since the next line dereferences both.
  ASSERT_TRUE(compact && indented);
  EXPECT_EQ(*compact, *indented);
}

TEST(JsonFormTest, NonFiniteFloatIsAMarshalError) {
  Schema s;
  Model m;
  m.name = "M";
  Field f;
  f.name = "f";
  f.type.name = "Float";
  FieldAttribute a;
  a.name = "x";
  a.args["_0"] = std::nan("");
  // push_back copies, so the attribute, the field and the model must each be complete before being
  // added to its parent.
  f.attributes.push_back(a);
  m.fields.push_back(f);
  s.models.push_back(m);
  auto out = SchemaToJson(s);
  ASSERT_FALSE(out.has_value());
  // The message names the argument's key, _0, as the column.
  EXPECT_EQ(out.error().message(), R"(marshal error: column "_0": NaN cannot be written as JSON)");
  EXPECT_EQ(out.error().kind(), ErrorKind::kMarshal);
}

TEST(JsonFormTest, DeepestValueIsWritten) {
  std::string list;
  // Wraps 1 in kMaxValueDepth lists; a depth of 3 would give [[[1]]]. Parser and writer must both
  // accept this depth.
  for (std::size_t i = 0; i < kMaxValueDepth; ++i) list += '[';
  list += '1';
  for (std::size_t i = 0; i < kMaxValueDepth; ++i) list += ']';
  const std::string got = jsonOf("model M {\n  f Int @x(" + list + ")\n}");
  EXPECT_NE(got.find(R"("args":{"_0":)" + list + "}"), std::string::npos);
}


// The join models of many-to-many relations are derived, not declared: the
// JSON form is that of the schema as written.
TEST(JsonFormTest, JoinModelsAreNotWritten) {
  const std::string text =
      "model Post {\n  id Int @id\n  tags Tag[]\n}\nmodel Tag {\n  id Int @id\n  posts Post[]\n}\n";
  auto parsed = Parse(text);
  ASSERT_TRUE(parsed.has_value());
  // Copied before resolving, which adds the join model to *parsed: Post and Tag become three
  // models.
  const Schema declared = *parsed;
  ResolveFieldTypes(*parsed);
  ASSERT_EQ(parsed->models.size(), 3u);
  Schema resolvedOnly = declared;
  for (Model& m : resolvedOnly.models) {
    // Sets by hand the model flag for the two relation fields, so that the copy can match the
    // resolved schema without having the join model.
    for (Field& f : m.fields) f.type.isModel = f.type.name == "Post" || f.type.name == "Tag";
  }
  EXPECT_EQ(*SchemaToJson(*parsed), *SchemaToJson(resolvedOnly));
}

}  // namespace
}  // namespace kestrum::schema
