/*
 * Checks what Parse alone makes of schema source, with no type resolution after it. mustParse
 * turns text into a Schema and parseField narrows that to the single field of a one-line model,
 * which lets the larger tests run as tables of source lines and expected results. Arguments and
 * values are compared as compact JSON, so nested lists and calls fit in one string, and failure
 * messages in the tables carry the source line.
 */
#include "schema/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json.h"

namespace kestrum::schema {
namespace {

// A parse error is recorded as a failure and gives an empty Schema, so the test goes on. Callers
// therefore assert the block count or use at() before reading a block. The error message is only
// evaluated when the expectation fails, so a successful result is not asked for its error.
Schema mustParse(const std::string& text) {
  auto got = Parse(text);
  EXPECT_TRUE(got.has_value()) << got.error().message();
  if (!got) return Schema{};
  return std::move(got).value();
}

// The single field of `model M { <line> }`.
Field parseField(const std::string& line) {
  Schema s = mustParse("model M {\n  " + line + "\n}\n");
  // Checks both counts before indexing. A line that splits into two fields is reported here
  // instead of having its second field ignored.
  if (s.models.size() != 1 || s.models[0].fields.size() != 1) {
    ADD_FAILURE() << "expected one model with one field for: " << line;
    return Field{};
  }
  return s.models[0].fields[0];
}

// Attribute arguments as compact JSON with sorted keys.
std::string argsJson(const Args& args) {
  bj::object o;
  for (const auto& [k, v] : args) o[k] = v;
  return json::Serialize(o).value();
}

std::string valueJson(const bj::value& v) { return json::Serialize(v).value(); }

TEST(ParseTest, EmptyAndCommentOnlyInputHaveNoBlocks) {
  // Covers a comment that ends with the input instead of a newline, and white space that includes
  // a carriage return.
  for (const char* text : {"", "\n\n", "// only a comment\n\n/// and another", "  \t\r\n"}) {
    Schema s = mustParse(text);
    EXPECT_TRUE(s.datasources.empty() && s.generators.empty() && s.models.empty() &&
                s.enums.empty())
        << text;
  }
}

// Keys other than provider and url end up in properties as text, whether they were quoted, bare
// words or true. Two properties may share a line without a separator, as directUrl and extensions
// do.
TEST(ParseTest, Datasource) {
  Schema s = mustParse(
      "// header\n"
      "datasource db {\n"
      "  provider = \"postgresql\" // the engine\n"
      "  url      = env(\"DATABASE_URL\")\n"
      "  relationMode = prisma\n"
      "  directUrl = \"postgres://a\"  extensions = true\n"
      "}\n");
  ASSERT_EQ(s.datasources.size(), 1u);
  const Datasource& d = s.datasources[0];
  EXPECT_EQ(d.name, "db");
  EXPECT_EQ(d.provider, "postgresql");
  EXPECT_EQ(d.url, "env(\"DATABASE_URL\")");
  EXPECT_TRUE(d.isEnvVar);
  EXPECT_EQ(d.envVarName, "DATABASE_URL");
  // Compares the whole map, so a provider or url that also landed in properties would fail.
  EXPECT_EQ(d.properties, (std::map<std::string, std::string>{
                              {"directUrl", "postgres://a"},
                              {"extensions", "true"},
                              {"relationMode", "prisma"}}));
}

// The last assignment wins. The second url must also clear the flag and the name that env("A")
// set, or a plain URL would still be taken for a reference to a variable. In the same way x ends
// as b.
TEST(ParseTest, DatasourceRepeatedUrlOverwritesTheReference) {
  Schema s = mustParse(
      "datasource db {\n  url = env(\"A\")\n  url = \"postgresql://h/db\"\n  x = a\n  x = b\n}");
  const Datasource& d = s.datasources.at(0);
  EXPECT_EQ(d.url, "postgresql://h/db");
  EXPECT_FALSE(d.isEnvVar);
  EXPECT_EQ(d.envVarName, "");
  EXPECT_EQ(d.properties.at("x"), "b");
}

// Newlines and comments may stand between the keyword, the name and the opening brace.
TEST(ParseTest, BlockNamesMayFollowOnLaterLines) {
  Schema s = mustParse("datasource\n// name next\ndb\n\n{\n}\nmodel\nA\n{ id Int @id }");
  EXPECT_EQ(s.datasources.at(0).name, "db");
  EXPECT_EQ(s.models.at(0).name, "A");
}

// The output keeps the text of the env call as written. Like provider, it has its own member and
// stays out of properties.
TEST(ParseTest, GeneratorDropsTheReferenceFlag) {
  Schema s = mustParse(
      "generator client {\n  provider = \"kestrum-client\"\n  output = env(\"OUT\")\n"
      "  previewFeatures = true\n}");
  ASSERT_EQ(s.generators.size(), 1u);
  const Generator& g = s.generators[0];
  EXPECT_EQ(g.name, "client");
  EXPECT_EQ(g.provider, "kestrum-client");
  EXPECT_EQ(g.output, "env(\"OUT\")");
  EXPECT_EQ(g.properties, (std::map<std::string, std::string>{{"previewFeatures", "true"}}));
}

// Role and Post are not declared in the source that parseField builds, so isEnum and isModel must
// be false in each row. isScalar follows from the type name alone. The list and optional markers
// are independent, so []? sets both, and spaces between their characters do not matter.
TEST(ParseTest, FieldMarkers) {
  struct Case {
    const char* line;
    const char* type;
    bool isList;
    bool isOptional;
    bool isScalar;
  };
  const Case cases[] = {
      {"tags String[]", "String", true, false, true},
      {"bio String?", "String", false, true, true},
      {"x String[]?", "String", true, true, true},
      {"at DateTime", "DateTime", false, false, true},
      {"r Role", "Role", false, false, false},
      {"s string", "string", false, false, false},  // scalar names are case-sensitive
      {"posts Post [ ] ?", "Post", true, true, false},
  };
  for (const Case& c : cases) {
    Field f = parseField(c.line);
    EXPECT_EQ(f.type.name, c.type) << c.line;
    EXPECT_EQ(f.isList, c.isList) << c.line;
    EXPECT_EQ(f.isOptional, c.isOptional) << c.line;
    EXPECT_EQ(f.type.isScalar, c.isScalar) << c.line;
    EXPECT_FALSE(f.type.isEnum || f.type.isModel) << c.line;
  }
}

// An unnamed argument gets the key _N, where N is its position counted over all arguments, named
// ones included. In @x(k: 1, 2) the 2 stands at position 1 and becomes _1. In @x(_1: 5, 7) the 7
// gets the same key as the named argument and replaces it, just as the second a replaces the first
// in @x(a: 1, a: 2).
TEST(ParseTest, AttributeArguments) {
  struct Case {
    const char* line;
    const char* name;
    const char* args;  // compact JSON of Args
  };
  // Commas are optional, bare words become strings and an empty list becomes null. A call becomes
  // an object with _func and _args, where _args is null without arguments. For g([a]) the _args
  // are [["a"]]: the outer list holds the arguments, the inner one is the argument itself. The
  // largest and smallest 64-bit integers must come through without loss of digits.
  const Case cases[] = {
      {"f Int @unique", "unique", "{}"},
      {"f Int @unique()", "unique", "{}"},
      {"f Int @ id", "id", "{}"},
      {"f Int @x(k: abc)", "x", R"({"k":"abc"})"},
      {"f Int @x(k: 1, 2)", "x", R"({"_1":2,"k":1})"},
      {"f Int @x(a: 1, a: 2)", "x", R"({"a":2})"},
      {"f Int @x(a b c)", "x", R"({"_0":"a","_1":"b","_2":"c"})"},
      {"f Int @x(\"s\", 1.5, -3, true, false)", "x",
       R"({"_0":"s","_1":1.5,"_2":-3,"_3":true,"_4":false})"},
      {"f Int @x(2.0, 3., -0.5)", "x", R"({"_0":2,"_1":3,"_2":-0.5})"},
      {"f Int @x(9223372036854775807, -9223372036854775808)", "x",
       R"({"_0":9223372036854775807,"_1":-9223372036854775808})"},
      {"f Int @x([])", "x", R"({"_0":null})"},
      {"f Int @x([a, [b c], \"d\"])", "x", R"({"_0":["a",["b","c"],"d"]})"},
      {"f Int @x(now())", "x", R"({"_0":{"_args":null,"_func":"now"}})"},
      {"f Int @x(f(1, g([a]), h()))", "x",
       R"({"_0":{"_args":[1,{"_args":[["a"]],"_func":"g"},{"_args":null,"_func":"h"}],"_func":"f"}})"},
      {"f Int @relation(fields: [a], references: [b])", "relation",
       R"({"fields":["a"],"references":["b"]})"},
      {"f Int @relation(\"Name\", fields: [a, b], references: [c, d], onDelete: Cascade)",
       "relation",
       R"({"_0":"Name","fields":["a","b"],"onDelete":"Cascade","references":["c","d"]})"},
      {"f Int @x(_1: 5, 7)", "x", R"({"_1":7})"},
      {"f Int @x(\"<&>\")", "x", R"({"_0":"\u003c\u0026\u003e"})"},
  };
  for (const Case& c : cases) {
    Field f = parseField(c.line);
    // Fatal, because the lines below read attributes[0].
    ASSERT_EQ(f.attributes.size(), 1u) << c.line;
    EXPECT_EQ(f.attributes[0].name, c.name) << c.line;
    EXPECT_EQ(argsJson(f.attributes[0].args), c.args) << c.line;
  }
}

// With 400 zeros after the point, the 1 stands for 1e-401, far below the smallest positive double
// of about 4.9e-324. Such a number is accepted and becomes zero, and the negative one keeps its
// sign as -0.
TEST(ParseTest, TinyFloatsRoundToZero) {
  Field f = parseField("f Float @x(0." + std::string(400, '0') + "1, -0." + std::string(400, '0') +
                       "1)");
  ASSERT_EQ(f.attributes.size(), 1u);
  EXPECT_EQ(argsJson(f.attributes[0].args), R"({"_0":0,"_1":-0})");
}

TEST(ParseTest, DefaultValues) {
  // When present is false, the columns after it are not compared.
  struct Case {
    const char* line;
    bool present;
    DefaultValueType type;
    const char* value;  // compact JSON
    const char* funcName;
    const char* funcArgs;  // compact JSON array of the arguments
  };
  using T = DefaultValueType;
  // A bare word such as uuid is a string literal; only parentheses make a call, as in now(). The
  // default comes from the unnamed argument, so @default(value: 1) yields none. With a repeated
  // @default the last one decides, even if it is empty: @default(1) @default leaves the field
  // without a default.
  const Case cases[] = {
      {"f String @default(\"a\")", true, T::kLiteral, "\"a\"", "", "[]"},
      {"f Int @default(42)", true, T::kLiteral, "42", "", "[]"},
      {"f Float @default(4.5)", true, T::kLiteral, "4.5", "", "[]"},
      {"f Int @default(-3)", true, T::kLiteral, "-3", "", "[]"},
      {"f Boolean @default(true)", true, T::kLiteral, "true", "", "[]"},
      {"r Role @default(ACTIVE)", true, T::kLiteral, "\"ACTIVE\"", "", "[]"},
      {"f String @default(uuid)", true, T::kLiteral, "\"uuid\"", "", "[]"},
      {"f String[] @default([])", true, T::kLiteral, "null", "", "[]"},
      {"f String[] @default([\"a\", \"b\"])", true, T::kLiteral, "[\"a\",\"b\"]", "", "[]"},
      {"f DateTime @default(now())", true, T::kFunction, "null", "now", "[]"},
      {"f String @default(dbgenerated(\"gen_random_uuid()\"))", true, T::kFunction, "null",
       "dbgenerated", "[\"gen_random_uuid()\"]"},
      {"f Int @default(x(1, [a]))", true, T::kFunction, "null", "x", "[1,[\"a\"]]"},
      {"f Int @default", false, T::kLiteral, "", "", ""},
      {"f Int @default()", false, T::kLiteral, "", "", ""},
      {"f Int @default(value: 1)", false, T::kLiteral, "", "", ""},
      {"f Int @default(1) @default(2)", true, T::kLiteral, "2", "", "[]"},
      {"f Int @default(1) @default", false, T::kLiteral, "", "", ""},
  };
  for (const Case& c : cases) {
    Field f = parseField(c.line);
    ASSERT_EQ(f.defaultValue.has_value(), c.present) << c.line;
    // The attribute stays in the list whatever it yields.
    EXPECT_TRUE(f.HasAttribute("default")) << c.line;
    // Without a default there is nothing to dereference below.
    if (!c.present) continue;
    const DefaultValue& d = *f.defaultValue;
    EXPECT_EQ(d.type, c.type) << c.line;
    EXPECT_EQ(valueJson(d.value), c.value) << c.line;
    EXPECT_EQ(d.funcName, c.funcName) << c.line;
    // An empty funcArgs prints as [], unlike the empty list in @default([]), whose value prints as
    // null.
    bj::array args(d.funcArgs.begin(), d.funcArgs.end());
    EXPECT_EQ(valueJson(args), c.funcArgs) << c.line;
  }
}

// Attributes stay in source order and are named without the @@. Field names inside a list become
// strings, [a b] gives the same list as [a, b], and a named argument after the list keeps its own
// key.
TEST(ParseTest, ModelAttributes) {
  Schema s = mustParse(
      "model M {\n  a Int\n  b Int\n  @@id([a, b])\n  @@index([a, b], name: \"ix\")\n"
      "  @@unique([a b])\n  @@map(\"m\")\n  @@searchIndex([a, b], config: \"english\")\n}");
  const Model& m = s.models.at(0);
  ASSERT_EQ(m.attributes.size(), 5u);
  EXPECT_EQ(m.attributes[0].name, "id");
  EXPECT_EQ(argsJson(m.attributes[0].args), R"({"_0":["a","b"]})");
  EXPECT_EQ(m.attributes[1].name, "index");
  EXPECT_EQ(argsJson(m.attributes[1].args), R"({"_0":["a","b"],"name":"ix"})");
  EXPECT_EQ(argsJson(m.attributes[2].args), R"({"_0":["a","b"]})");
  EXPECT_EQ(argsJson(m.attributes[3].args), R"({"_0":"m"})");
  EXPECT_EQ(m.attributes[4].name, "searchIndex");
  EXPECT_EQ(argsJson(m.attributes[4].args), R"({"_0":["a","b"],"config":"english"})");
  EXPECT_EQ(m.dbName, "m");  // @@map names the table and stays an attribute
  ASSERT_EQ(m.fields.size(), 2u);
  // A model-level @@id does not mark its fields: IsID() is false for a although a is part of the
  // key.
  EXPECT_FALSE(m.fields[0].IsID());
}

// Fields and enum values need no newline between them. After @id, the word name has no @ and so
// starts the next field.
TEST(ParseTest, OneLineBlocks) {
  Schema s = mustParse("model A { id Int @id name String }\nenum Role { USER EDITOR }");
  const Model& a = s.models.at(0);
  ASSERT_EQ(a.fields.size(), 2u);
  EXPECT_EQ(a.fields[0].name, "id");
  EXPECT_TRUE(a.fields[0].IsID());
  EXPECT_EQ(a.fields[1].name, "name");
  const Enum& e = s.enums.at(0);
  ASSERT_EQ(e.values.size(), 2u);
  EXPECT_EQ(e.values[0].name, "USER");
  EXPECT_EQ(e.values[1].name, "EDITOR");
}

TEST(ParseTest, CommentsEndFieldLines) {
  Schema s = mustParse(
      "model A {\n  // leading\n  id Int @id // trailing\n  /// doc\n  n String? // x\n}");
  const Model& a = s.models.at(0);
  ASSERT_EQ(a.fields.size(), 2u);
  EXPECT_EQ(a.fields[1].name, "n");
  // The trailing comment must not hide the ? before it.
  EXPECT_TRUE(a.fields[1].isOptional);
  // Text after /// is skipped like other comments and does not become the field's documentation.
  EXPECT_EQ(a.fields[1].documentation, "");
}

// The missing parenthesis after "paused" is tolerated: the name still counts, and GONE starts a
// new member. @ignore gives no dbName, and @map without an argument does not take NEW as its name.
// The count of five shows that no member was swallowed.
TEST(ParseTest, EnumMembers) {
  Schema s = mustParse(
      "enum Status {\n  ACTIVE @map(\"active\")\n  PAUSED @map(\"paused\"\n  GONE @ignore\n"
      "  OLD @map\n  NEW\n}");
  const Enum& e = s.enums.at(0);
  ASSERT_EQ(e.values.size(), 5u);
  EXPECT_EQ(e.values[0].name, "ACTIVE");
  EXPECT_EQ(e.values[0].dbName, "active");
  EXPECT_EQ(e.values[1].name, "PAUSED");
  EXPECT_EQ(e.values[1].dbName, "paused");
  EXPECT_EQ(e.values[2].name, "GONE");
  EXPECT_EQ(e.values[2].dbName, "");
  EXPECT_EQ(e.values[3].name, "OLD");
  EXPECT_EQ(e.values[4].name, "NEW");
  EXPECT_EQ(e.dbName, "");
}

// Blocks of different kinds may be mixed in the source. Each kind has its own list in order of
// appearance, not sorted by name: Z comes before Y and d2 before d1.
TEST(ParseTest, BlocksKeepFileOrderPerKind) {
  Schema s = mustParse(
      "enum B { X }\nmodel Z { id Int @id }\ndatasource d2 { provider = \"x\" }\n"
      "model Y { id Int @id }\nenum A { Y }\ndatasource d1 { provider = \"y\" }\n"
      "generator g { provider = \"p\" }");
  ASSERT_EQ(s.models.size(), 2u);
  EXPECT_EQ(s.models[0].name, "Z");
  EXPECT_EQ(s.models[1].name, "Y");
  ASSERT_EQ(s.enums.size(), 2u);
  EXPECT_EQ(s.enums[0].name, "B");
  ASSERT_EQ(s.datasources.size(), 2u);
  EXPECT_EQ(s.datasources[0].name, "d2");
  EXPECT_EQ(s.generators.at(0).name, "g");
}

// Names may contain letters outside ASCII, at the end as in the model name or throughout as in the
// field name, and must come back unchanged.
TEST(ParseTest, NonLatinNames) {
  Schema s = mustParse("model Benutzer\u00fc {\n  \u540d\u524d String @id\n}");
  EXPECT_EQ(s.models.at(0).name, "Benutzer\u00fc");
  EXPECT_EQ(s.models[0].fields.at(0).name, "\u540d\u524d");
}

}  // namespace
}  // namespace kestrum::schema
