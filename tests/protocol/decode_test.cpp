// Params decoding: the object itself and the typed field readers.
#include "protocol/decode.h"

#include "protocol/params.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrum::protocol {
namespace {

// Runs JSON params texts through the decoder and mostly compares outcomes as text: both errorOf
// overloads turn a success into "ok" and a failure into its message, so one EXPECT_EQ covers
// either. The first tests take DecodeParamsObject alone. The ReadersTest cases parse a literal
// into an object and pass it to a typed reader with an out variable, which lives on across several
// reads, so the order of statements within a test matters. The last test decodes whole structs and
// checks error paths instead of messages.
std::string errorOf(const Status& s) { return s ? std::string("ok") : s.error().message(); }

// The decoded value is dropped here, so a test that cares about it has to check the Result itself.
template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

TEST(DecodeParamsObject, AcceptsObjectsAndNull) {
  auto obj = DecodeParamsObject(R"({"a":1})");
  ASSERT_TRUE(obj) << obj.error().message();
  EXPECT_EQ(obj->size(), 1u);

  auto null = DecodeParamsObject("null");
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->empty());

  auto spaced = DecodeParamsObject(" \n{ } \t");
  ASSERT_TRUE(spaced);
  EXPECT_TRUE(spaced->empty());
}

TEST(DecodeParamsObject, RejectsWhatIsNoObject) {
  // Offsets count from zero: in {"a":} the closing brace is character 5, and in {} {} the second
  // object starts at 3. With 600 brackets the first 512 sit at offsets 0 to 511, so the one at 512
  // is refused. That text is also an array, yet the depth error is the one reported.
  const struct {
    std::string params;
    std::string error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"[1]", "expected a JSON object, got array"},
      {"\"x\"", "expected a JSON object, got string"},
      {"3", "expected a JSON object, got number"},
      {"true", "expected a JSON object, got bool"},
      {"{\"a\":}", "syntax error at offset 5"},
      {"{} {}", "extra data after JSON value at offset 3"},
      {std::string(600, '[') + std::string(600, ']'),
       "nesting too deep (more than 512 levels) at offset 512"},
  };
  for (const auto& c : cases) {
    // The prefix keeps the 1200-character nesting case from flooding a failure message.
    EXPECT_EQ(errorOf(DecodeParamsObject(c.params)), c.error) << c.params.substr(0, 20);
  }
}

TEST(DecodeParamsObject, KeepsIntegersExactAndOthersAsDoubles) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through double would
  // show up as ...992. 1e2 is whole in value but still becomes a double, because of its exponent.
  auto obj = DecodeParamsObject(R"({"i":9007199254740993,"d":1.5,"e":1e2,"n":-3})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->at("i").as_int64(), 9007199254740993);
  EXPECT_EQ(obj->at("d").as_double(), 1.5);
  EXPECT_EQ(obj->at("e").as_double(), 100.0);
  EXPECT_EQ(obj->at("n").as_int64(), -3);
}

class ReadersTest : public ::testing::Test {
 protected:
  bj::object parse(std::string_view text) {
    auto obj = DecodeParamsObject(text);
    // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void. On a
    // failed parse the caller goes on with an empty object.
    EXPECT_TRUE(obj) << obj.error().message();
    return obj ? std::move(*obj) : bj::object();
  }
};

TEST_F(ReadersTest, ReadString) {
  // One variable serves the whole test: "keep" has to survive the absent and null reads before the
  // later ones overwrite it.
  std::string out = "keep";
  EXPECT_EQ(errorOf(ReadString(parse(R"({"other":1})"), "model", out)), "ok");
  EXPECT_EQ(out, "keep") << "absent leaves the value";
  EXPECT_EQ(errorOf(ReadString(parse(R"({"model":null})"), "model", out)), "ok");
  EXPECT_EQ(out, "keep") << "null leaves the value";
  EXPECT_EQ(errorOf(ReadString(parse(R"({"MODEL":"User"})"), "model", out)), "ok");
  EXPECT_EQ(out, "User") << "case-insensitive match";
  // Keys that differ only in case count as duplicates, and the exact spelling gets no preference:
  // "Model" comes later, so B replaces A.
  EXPECT_EQ(errorOf(ReadString(parse(R"({"model":"A","Model":"B"})"), "model", out)), "ok");
  EXPECT_EQ(out, "B") << "last duplicate wins";
  EXPECT_EQ(errorOf(ReadString(parse(R"({"model":"a\u0000b"})"), "model", out)), "ok");
  // The length 3 is needed, as the constructor without it would stop at the NUL and yield just
  // "a".
  EXPECT_EQ(out, std::string("a\0b", 3));
  EXPECT_EQ(errorOf(ReadString(parse(R"({"model":5})"), "model", out)),
            R"(field "model": expected a string, got number)");
  EXPECT_EQ(errorOf(ReadString(parse(R"({"model":["x"]})"), "model", out)),
            R"(field "model": expected a string, got array)");
}

TEST_F(ReadersTest, ReadInt64) {
  int64_t out = 7;
  EXPECT_EQ(errorOf(ReadInt64(parse(R"({"take":null})"), "take", out)), "ok");
  EXPECT_EQ(out, 7);
  EXPECT_EQ(errorOf(ReadInt64(parse(R"({"take":-9223372036854775808})"), "take", out)), "ok");
  EXPECT_EQ(out, INT64_MIN);
  EXPECT_EQ(errorOf(ReadInt64(parse(R"({"take":9223372036854775807})"), "take", out)), "ok");
  EXPECT_EQ(out, INT64_MAX);

  // 1.0 and 1e2 are refused for how they are written, though both are whole. 9223372036854775808
  // is INT64_MAX + 1; parse accepts it, so the range error comes from the reader and has its own
  // message.
  const struct {
    const char* params;
    const char* error;
  } bad[] = {
      {R"({"take":1.5})", R"(field "take": expected an integer, got a number with a fraction or exponent)"},
      {R"({"take":1.0})", R"(field "take": expected an integer, got a number with a fraction or exponent)"},
      {R"({"take":1e2})", R"(field "take": expected an integer, got a number with a fraction or exponent)"},
      {R"({"take":9223372036854775808})", R"(field "take": integer out of range)"},
      {R"({"take":"5"})", R"(field "take": expected an integer, got string)"},
      {R"({"take":true})", R"(field "take": expected an integer, got bool)"},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(errorOf(ReadInt64(parse(c.params), "take", out)), c.error) << c.params;
  }
  EXPECT_EQ(out, INT64_MAX) << "a failed read leaves the value";
}

TEST_F(ReadersTest, ReadBool) {
  bool out = false;
  EXPECT_EQ(errorOf(ReadBool(parse(R"({"readOnly":true})"), "readOnly", out)), "ok");
  EXPECT_TRUE(out);
  EXPECT_EQ(errorOf(ReadBool(parse(R"({"readOnly":1})"), "readOnly", out)),
            R"(field "readOnly": expected a boolean, got number)");
}

TEST_F(ReadersTest, ReadObjectArrayValue) {
  // Kept in a named variable, unlike the temporaries in the tests above: the readers used here
  // give back pointers that are looked at after the call, so the object must outlive it.
  bj::object obj = parse(R"({"args":{"where":{}},"list":[1,2],"nothing":null,"n":3})");
  const bj::object* args = nullptr;
  EXPECT_EQ(errorOf(ReadObject(obj, "ARGS", args)), "ok");
  ASSERT_NE(args, nullptr);
  EXPECT_TRUE(args->contains("where"));
  // args still points at the earlier object here, so this shows that null resets the pointer. The
  // string and integer readers leave their out value alone instead.
  EXPECT_EQ(errorOf(ReadObject(obj, "nothing", args)), "ok");
  EXPECT_EQ(args, nullptr);
  EXPECT_EQ(errorOf(ReadObject(obj, "list", args)), R"(field "list": expected an object, got array)");

  const bj::array* list = nullptr;
  EXPECT_EQ(errorOf(ReadArray(obj, "list", list)), "ok");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->size(), 2u);
  // An absent key clears the pointer just as null does, and is no error.
  EXPECT_EQ(errorOf(ReadArray(obj, "absent", list)), "ok");
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(errorOf(ReadArray(obj, "args", list)), R"(field "args": expected an array, got object)");

  const bj::value* v = nullptr;
  ReadValue(obj, "n", v);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->as_int64(), 3);
  // A JSON null comes back as nullptr, not as a pointer to a null value.
  ReadValue(obj, "nothing", v);
  EXPECT_EQ(v, nullptr);
}

// The renames of "migrate.dev" and the target of "migrate.down": what is
// read, and where in the params a fault is.
TEST(MigrationParams, RenamesAndDownTarget) {
  // The key "enum" lands in enumName, since enum is a C++ keyword and cannot name a member.
  auto dev = DecodeParams<DevParams>(
      R"({"renames":[{"model":"M","from":"a","to":"b"},{"kind":"enum","from":"E","to":"F"},)"
      R"({"enum":"F","from":"X","to":"Y"}],"applyDestructive":true})");
  ASSERT_TRUE(dev) << dev.error().message();
  ASSERT_EQ(dev->renames.size(), 3u);
  EXPECT_EQ(dev->renames[0].model, "M");
  EXPECT_EQ(dev->renames[1].kind, "enum");
  EXPECT_EQ(dev->renames[2].enumName, "F");
  EXPECT_EQ(dev->renames[2].to, "Y");
  EXPECT_TRUE(dev->applyDestructive);

  // A path mixes string keys with int64_t array indexes counted from zero: the "x" in the second
  // case is element 1 of renames, giving renames, 1.
  struct Bad {
    const char* params;
    ErrorPath path;
  };
  for (const Bad& b : {Bad{R"({"renames":5})", {std::string("renames")}},
                       Bad{R"({"renames":[{"model":"M"},"x"]})", {std::string("renames"), int64_t{1}}},
                       Bad{R"({"renames":[{"to":[]}]})",
                           {std::string("renames"), int64_t{0}, std::string("to")}}}) {
    auto got = DecodeParams<DevParams>(b.params);
    ASSERT_FALSE(got) << b.params;
    EXPECT_EQ(got.error().kind(), ErrorKind::kInvalidArgument) << b.params;
    ASSERT_NE(got.error().details(), nullptr) << b.params;
    EXPECT_EQ(got.error().details()->path, b.path) << b.params;
  }

  auto none = DecodeParams<DownParams>(R"({"migrationsDir":"m"})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->target.steps.has_value());
  // A steps of 0 must stay distinct from an absent one, which is why the member is an optional.
  // Giving steps and to together is accepted at this stage.
  auto steps = DecodeParams<DownParams>(R"({"migrationsDir":"m","steps":0,"to":"x"})");
  ASSERT_TRUE(steps);
  EXPECT_EQ(steps->target.steps, std::optional<int64_t>(0));
  EXPECT_EQ(steps->target.to, "x");
  // migrationsDir is missing as well, yet the error points at steps.
  auto bad = DecodeParams<DownParams>(R"({"steps":"2"})");
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().details(), nullptr);
  EXPECT_EQ(bad.error().details()->path, (ErrorPath{std::string("steps")}));
}

}  // namespace
}  // namespace kestrum::protocol
