// The command-line modes: banner, parse, validate, usage lines, statuses.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "support/validation_cases.h"

namespace kestrum::e2e {
namespace {

// Runs the engine binary once per case and compares its exit status and output text with exact
// expected values. RunEngine gives the process its arguments, closes its standard input, waits for
// it to end and hands back status, standard output and standard error together. Tests that need a
// schema write one of the constants below, or a case from the shared rule table, into a temporary
// directory and pass the path. Usage, file and parse errors and rule violations end with status 1
// and text on standard error.
constexpr const char* kValidSchema =
    "datasource db {\n  provider = \"postgresql\"\n  url = env(\"DATABASE_URL\")\n}\n"
    "model User {\n  id Int @id\n  email String @unique\n}\n";

// Parses but breaks two validation rules.
constexpr const char* kInvalidSchema =
    "datasource db {\n  provider = \"oracle\"\n  url = \"x\"\n}\nmodel User {\n  name String\n}\n";

constexpr const char* kUnparsableSchema = "model {";
// "model" fills columns 1 to 5 and the space column 6, so the brace is at column 7. The text holds
// a token type as a number, so renumbering the token types changes it.
constexpr const char* kParseErrorText =
    "expected model name: expected token type 2, got '{' (6) at line 1, column 7";

TEST(CommandLine, VersionBanner) {
  // The first element is spelled out as a vector so that the list's element type can be deduced;
  // the bare braces take that type. The third case shows that words after the flag change nothing.
  for (std::vector<std::string> args : {std::vector<std::string>{"-v"}, {"--version"}, {"-v", "extra", "words"}}) {
    RunResult r = RunEngine({.args = args});
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, "kestrum-engine v0.3.0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandLine, AnyOtherFirstArgumentStartsTheServer) {
  // The match is exact and case-sensitive: "-V" and "Parse" are not modes. The server finds its
  // input already closed, so it prints the ready line and ends with status 0.
  for (const char* arg : {"-V", "-version", "--Version", "help", "version", "Parse"}) {
    RunResult r = RunEngine({.args = {arg}});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.out, std::string(kReadyLine) + "\n") << arg;
    EXPECT_EQ(r.err, "") << arg;
  }
}

TEST(CommandLine, UsageWithoutFileName) {
  for (const char* mode : {"parse", "validate"}) {
    RunResult r = RunEngine({.args = {mode}});
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Usage: kestrum " + std::string(mode) + " <schema-file>\n");
  }
}

TEST(CommandLine, UnreadableAndUnparsableFiles) {
  TempDir dir;
  std::string bad = dir.WriteFile("bad.kestrum", kUnparsableSchema);
  for (const char* mode : {"parse", "validate"}) {
    // The relative name is looked up in cwd, and the message repeats it as it was given.
    RunResult missing = RunEngine({.args = {mode, "missing.kestrum"}, .cwd = dir.path()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "Error reading file: open missing.kestrum: No such file or directory\n");

    // A directory can be opened but not read, so the message says "read" here and "open" above.
    RunResult directory = RunEngine({.args = {mode, dir.path()}});
    EXPECT_EQ(directory.status, 1);
    EXPECT_EQ(directory.err, "Error reading file: read " + dir.path() + ": Is a directory\n");

    RunResult unparsable = RunEngine({.args = {mode, bad}});
    EXPECT_EQ(unparsable.status, 1);
    EXPECT_EQ(unparsable.out, "");
    EXPECT_EQ(unparsable.err, std::string("Parse error: ") + kParseErrorText + "\n");
  }
}

TEST(CommandLine, ParsePrintsIndentedJsonEvenForInvalidSchemas) {
  TempDir dir;
  std::string file = dir.WriteFile("s.kestrum", kInvalidSchema);
  RunResult r = RunEngine({.args = {"parse", file, "ignored"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Kinds of block that the schema lacks print as null, not as []. The literal ends with a line
  // break, so the output must too.
  EXPECT_EQ(r.out, R"({
  "datasources": [
    {
      "name": "db",
      "provider": "oracle",
      "url": "x",
      "isEnvVar": false
    }
  ],
  "generators": null,
  "models": [
    {
      "name": "User",
      "fields": [
        {
          "name": "name",
          "type": {
            "name": "String",
            "isScalar": true,
            "isEnum": false,
            "isModel": false
          },
          "isList": false,
          "isOptional": false
        }
      ]
    }
  ],
  "enums": null
}
)");
}

TEST(CommandLine, ValidateReportsSuccessOnStandardOutput) {
  TempDir dir;
  std::string file = dir.WriteFile("s.kestrum", kValidSchema);
  RunResult r = RunEngine({.args = {"validate", file}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\u2705 Schema is valid\n");
  EXPECT_EQ(r.err, "");
}

TEST(CommandLine, ValidateListsViolationsOnStandardError) {
  TempDir dir;
  std::string file = dir.WriteFile("s.kestrum", kInvalidSchema);
  RunResult r = RunEngine({.args = {"validate", file}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The datasource violation comes before the model's, and the comparison depends on that order.
  EXPECT_EQ(r.err,
            "Validation errors:\n"
            "  \u274c Validation error: invalid provider 'oracle' in datasource 'db'\n"
            "  \u274c Validation error in model 'User': model must have at least one field with @id "
            "or a @@id compound key\n");
}

// Every rule of the validator's table, as the command reports it: the
// check-mark line alone for a valid schema, else each message on a line of
// its own on standard error, in the validator's order.
TEST(CommandLine, ValidateReportsEverySchemaRule) {
  TempDir dir;
  for (const kestrum::testing::ValidationCase& c : kestrum::testing::SchemaRuleCases()) {
    // The case name becomes a file name, so it has to be valid as one.
    std::string file = dir.WriteFile(std::string(c.name) + ".kestrum", c.text);
    RunResult r = RunEngine({.args = {"validate", file}});
    if (c.errors.empty()) {
      EXPECT_EQ(r.status, 0) << c.name;
      EXPECT_EQ(r.out, "\u2705 Schema is valid\n") << c.name;
      EXPECT_EQ(r.err, "") << c.name;
      continue;
    }
    std::string want = "Validation errors:\n";
    for (const std::string& e : c.errors) want += "  \u274c " + e + "\n";
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, want) << c.name;
  }
}

}  // namespace
}  // namespace kestrum::e2e
