// The examples of docs/*.md, run against the real binary and a real
// PostgreSQL (the convention is in doc_examples.h and docs/README.md):
// every answer a page shows must be the engine's answer, byte for byte.
// One test per page; the blocks of a page run in page order, each in a
// PostgreSQL schema of its own, so pages run in parallel and blocks do not
// see each other's data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>

#include "common/json.h"
#include "e2e/doc_examples.h"
#include "e2e/harness.h"
#include "e2e/rpc.h"

namespace kestrum::e2e {
namespace {

namespace fs = std::filesystem;

// Turns each Markdown page of the docs directory into one parameterized test. The page is parsed
// into example blocks, its faults are reported, and a PageRunner plays the blocks in order, each
// against a newly started engine in its own temporary directory. A second, longer-lived engine per
// page resets the database schema between blocks and loads the fixture, so it must have done its
// work before the block's engine starts. The tests at the end check the parser and the
// placeholders on literal text, without any process.
const fs::path kDocsDir = fs::path(KESTRUM_SOURCE_DIR) / "docs";

std::string readText(const fs::path& p) { return kestrum::testing::ReadFile(p.string()); }

// The statements of the fixture data: each ends with ";" at the end of a
// line; lines starting with "--" are comments.
std::vector<std::string> fixtureStatements() {
  std::vector<std::string> out;
  std::istringstream in(readText(kDocsDir / "examples" / "data.sql"));
  std::string line, stmt;
  while (std::getline(in, line)) {
    // Comment lines are dropped even inside a statement, while blank lines are dropped only
    // between statements. "INSERT INTO a", "-- note", "VALUES (1);" becomes one statement of two
    // lines.
    if (line.rfind("--", 0) == 0 || (stmt.empty() && line.empty())) continue;
    stmt.append(line);
    if (!line.empty() && line.back() == ';') {
      stmt.pop_back();
      out.push_back(std::move(stmt));
      stmt.clear();
    } else {
      stmt.push_back('\n');
    }
  }
  // Only text closed by a semicolon at a line end has been collected, so the last statement of the
  // file needs one too.
  return out;
}

std::string jsonString(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// Runs the blocks of one page and reports each mismatch as
// "<page>:<line>" with the expected and the actual answer. The blocks of a
// page share one PostgreSQL schema, emptied and set up afresh for each
// block by a fixture engine of the page's own (blocks run one after the
// other); pages use schemas of their own, so they may run in parallel.
class PageRunner {
 public:
  PageRunner(std::string page, std::string baseUrl)
      : page_(std::move(page)), base_(std::move(baseUrl)), ns_(LowerIdent("docs_" + page_)) {}

  // Without admin_ no block needed the database and there is nothing to drop. Otherwise the schema
  // goes first, while the fixture engine still takes requests, and closing its input then lets it
  // exit.
  ~PageRunner() {
    if (!admin_) return;
    (void)resetSchema(false);
    admin_->CloseStdin();
    EXPECT_EQ(admin_->Wait(), 0) << "docs/" << page_ << ": the fixture engine's exit status";
  }

  void Run(const docs::ExampleBlock& b) {
    where_ = "docs/" + page_ + ":" + std::to_string(b.lineNo);
    TempDir dir;
    fs::copy_file(kDocsDir / "examples" / "schema.kestrum", fs::path(dir.path()) / "schema.kestrum");
    ProcessOptions opts{.cwd = dir.path()};
    // With nodb the variable stays unset, and the harness also removes an inherited one, so the
    // engine sees no database address.
    if (b.setup != docs::Setup::kNoDatabase) {
      opts.env["DATABASE_URL"] = databaseUrl();
      if (!resetSchema(true)) return;
      if (b.setup == docs::Setup::kFixture) {
        // Relies on resetSchema having run, since that call copies the schema into fixtureDir_ and
        // starts the engine used here. A failed step has already been reported, so Run just
        // returns.
        if (!adminCall("db.push", R"({"schemaPath":")" + fixtureDir_.path() + R"(/schema.kestrum"})")) return;
        for (const std::string& stmt : fixtureStatements()) {
          if (!adminCall("db.executeRaw", "{\"query\":" + jsonString(stmt) + "}")) return;
        }
      }
    }
    // Written after the default schema is copied, so a file= block named schema.kestrum takes its
    // place.
    for (const docs::FileBlock& f : b.files) dir.WriteFile(f.name, f.text);
    runLines(b, opts);
  }

 private:
  void runLines(const docs::ExampleBlock& b, const ProcessOptions& opts) {
    EngineProcess p(opts);
    ASSERT_TRUE(p.started());
    // A block that opens with an answer compares the ready line itself in the loop below. In other
    // blocks, an empty one included, it has to be consumed here or it would be read as the first
    // answer.
    const bool showsReady = !b.lines.empty() && !b.lines.front().request;
    if (!showsReady && !expectLine(p, std::string(kReadyLine), "the ready line")) return;
    docs::Kept kept;
    for (const docs::ExampleLine& l : b.lines) {
      const std::string at = "docs/" + page_ + ":" + std::to_string(l.lineNo);
      if (l.request) {
        ASSERT_TRUE(p.Send(docs::FillRequest(l.text, kept))) << at;
        continue;
      }
      std::optional<std::string> got = p.ReadLine(20s);
      if (!got || !docs::AnswerMatches(l.text, *got, kept)) {
        ADD_FAILURE() << at << ": the answer differs\n  expected: " << l.text
                      << "\n  actual:   " << got.value_or("(no answer)") << "\n  stderr: " << p.Stderr();
        // Stops at the first mismatch, because later requests may depend on values this answer
        // should have supplied.
        return;
      }
    }
    // End of input is what makes the engine exit, so it precedes the wait; whatever is left to
    // read afterwards is output the page leaves out.
    p.CloseStdin();
    const int status = p.Wait(20s);
    const std::string rest = p.ReadRemaining(1s);
    EXPECT_EQ(rest, "") << where_ << ": answers the page does not show";
    EXPECT_EQ(status, 0) << where_ << ": exit status\n  stderr: " << p.Stderr();
  }

  bool expectLine(EngineProcess& p, const std::string& want, std::string_view what) {
    std::optional<std::string> got = p.ReadLine(20s);
    // An empty optional never equals a string, so a timeout or a closed pipe takes the failure
    // path.
    if (got == want) return true;
    ADD_FAILURE() << where_ << ": " << what << "\n  expected: " << want
                  << "\n  actual:   " << got.value_or("(none)") << "\n  stderr: " << p.Stderr();
    return false;
  }

  std::string databaseUrl() const {
    return WithSearchPath(base_, ns_);
  }

  // Drops the page's schema and, with `create`, creates it empty, through
  // the fixture engine (started on first use).
  bool resetSchema(bool create) {
    if (!admin_) {
      fs::copy_file(kDocsDir / "examples" / "schema.kestrum", fs::path(fixtureDir_.path()) / "schema.kestrum");
      // The address names a schema that may not exist yet. PostgreSQL accepts that in search_path,
      // so the same engine can create it afterwards.
      admin_ = std::make_unique<EngineProcess>(
          ProcessOptions{.env = {{"DATABASE_URL", databaseUrl()}}, .cwd = fixtureDir_.path()});
      adminRpc_ = std::make_unique<Rpc>(*admin_);
      if (!expectLine(*admin_, std::string(kReadyLine), "the fixture engine's ready line")) return false;
    }
    if (!adminCall("db.executeRaw", R"({"query":"DROP SCHEMA IF EXISTS )" + ns_ + R"( CASCADE"})")) return false;
    // With create false the work ends at the drop, which is what the destructor wants.
    return !create || adminCall("db.executeRaw", R"({"query":"CREATE SCHEMA )" + ns_ + "\"}");
  }

  // A fixture request that must succeed.
  bool adminCall(std::string_view method, const std::string& params) {
    const std::string got = adminRpc_->Call(method, params);
    // A result that starts with '<' counts as a failure; anything else is taken as success.
    if (got.rfind('<', 0) != 0) return true;
    ADD_FAILURE() << where_ << ": fixture request " << method << " " << params << " failed: " << got;
    return false;
  }

  // The order of these members matters: ns_ is built from page_, and destruction runs backwards,
  // so adminRpc_ goes before the process it was given and the process before its directory.
  std::string page_, base_, ns_, where_;
  TempDir fixtureDir_;
  std::unique_ptr<EngineProcess> admin_;
  std::unique_ptr<Rpc> adminRpc_;
};

std::vector<std::string> pages() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(kDocsDir)) {
    if (e.path().extension() == ".md") out.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order; sorting keeps the list of tests the same from run to
  // run.
  std::sort(out.begin(), out.end());
  return out;
}

class DocExamples : public ::testing::TestWithParam<std::string> {};

TEST_P(DocExamples, AnswersAreTheEngines) {
  const docs::ParsedPage page = docs::ParsePage(readText(kDocsDir / GetParam()));
  // Faults fail the test without ending it, so the blocks that could be parsed still run.
  for (const std::string& f : page.faults) ADD_FAILURE() << "docs/" << GetParam() << ": " << f;
  const std::string base = TestDatabaseUrl();
  PageRunner runner(GetParam(), base);
  for (const docs::ExampleBlock& b : page.blocks) {
    // Without a database, nodb blocks run up to the first block that needs one, where the rest of
    // the page is skipped.
    if (base.empty() && b.setup != docs::Setup::kNoDatabase) {
      GTEST_SKIP() << "KESTRUM_TEST_DATABASE_URL not set";
    }
    runner.Run(b);
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, DocExamples, ::testing::ValuesIn(pages()),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                           // GoogleTest allows only letters, digits and underscores here, so
                           // "pool-size.md" becomes "pool_size_md". Names must stay unique, so two
                           // pages may not differ only in punctuation.
                           std::string n = param.param;
                           for (char& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

// --- The convention itself ----------------------------------------------------

TEST(DocExampleConvention, ParsesBlocksFilesAndFaults) {
  const docs::ParsedPage page = docs::ParsePage(
      "text\n"
      "```kestrum file=a/b.kestrum\n"
      "model A {}\n"
      "```\n"
      "```jsonrpc empty\n"
      "--> {\"id\":1}\n"
      "\n"
      "<-- {\"id\":1}\n"
      "```\n"
      "```json\n"
      "--> not an example\n"
      "```\n"
      "```jsonrpc nodb bogus\n"
      "oops\n"
      "```\n"
      "````md\n"
      "```jsonrpc\n"
      "--> shown, not run\n"
      "```\n"
      "````\n"
      "```sql file=x.sql\n"
      "SELECT 1;\n"
      "```\n");
  ASSERT_EQ(page.blocks.size(), 2u);
  const docs::ExampleBlock& first = page.blocks[0];
  EXPECT_EQ(first.lineNo, 5u);
  EXPECT_EQ(first.setup, docs::Setup::kEmpty);
  ASSERT_EQ(first.files.size(), 1u);
  EXPECT_EQ(first.files[0].name, "a/b.kestrum");
  EXPECT_EQ(first.files[0].text, "model A {}\n");
  ASSERT_EQ(first.lines.size(), 2u);
  EXPECT_TRUE(first.lines[0].request);
  EXPECT_EQ(first.lines[0].text, "{\"id\":1}");
  EXPECT_FALSE(first.lines[1].request);
  EXPECT_EQ(first.lines[1].lineNo, 8u);
  EXPECT_EQ(page.blocks[1].setup, docs::Setup::kNoDatabase);
  // The pending file went to the first block and is not handed on to the second.
  EXPECT_TRUE(page.blocks[1].files.empty());
  EXPECT_EQ(page.faults, (std::vector<std::string>{
                             "line 13: unknown option 'bogus'",
                             "line 14: an example line starts with \"--> \" or \"<-- \"",
                             "line 21: a file= block without a jsonrpc block after it"}));
  EXPECT_EQ(docs::ParsePage("```jsonrpc\n--> {}\n").faults,
            std::vector<std::string>{"line 1: the block is not closed"});
}

TEST(DocExampleConvention, PlaceholdersMatchOneValue) {
  // The matching cases include strings holding an escaped quote, a comma or brackets, none of
  // which may end the value early.
  struct Case {
    std::string_view expected, actual;
    bool matches;
  } cases[] = {
      {R"({"a":1})", R"({"a":1})", true},
      {R"({"a":1})", R"({"a":2})", false},
      {R"({"a":1})", R"({"a":1} )", false},
      {R"({"a":1})", R"({"a":1)", false},
      {R"({"a":"<any>","b":2})", R"({"a":"x\"y,}","b":2})", true},
      {R"({"a":"<any>","b":2})", R"({"a":-1.5e3,"b":2})", true},
      {R"({"a":"<any>","b":2})", R"({"a":{"c":[1,"]"]},"b":2})", true},
      {R"({"a":"<any>","b":2})", R"({"a":null,"b":3})", false},
      {R"({"a":"<any>"})", R"({"a":})", false},
      {R"(["<any>","<any>"])", R"(["x",[]])", true},
      {R"(["<any>"])", R"(["x",1])", false},
  };
  for (const Case& c : cases) {
    docs::Kept kept;
    EXPECT_EQ(docs::AnswerMatches(c.expected, c.actual, kept), c.matches)
        << c.expected << " vs " << c.actual;
  }
}

TEST(DocExampleConvention, NamedPlaceholdersCarryValuesIntoRequests) {
  docs::Kept kept;
  ASSERT_TRUE(docs::AnswerMatches(R"({"result":{"txId":"<$tx>"}})",
                                  R"({"result":{"txId":"0f-9"}})", kept));
  // The kept text includes its quotes, because filling a request replaces the placeholder together
  // with the quotes around it.
  EXPECT_EQ(kept.at("tx"), "\"0f-9\"");
  EXPECT_EQ(docs::FillRequest(R"({"txId":"<$tx>","other":"<$unknown>","any":"<any>"})", kept),
            R"({"txId":"0f-9","other":"<$unknown>","any":"<any>"})");
  // A mismatch keeps nothing.
  EXPECT_FALSE(docs::AnswerMatches(R"(["<$n>",1])", R"([5,2])", kept));
  // The 5 did match the placeholder before 1 and 2 differed, so this shows that values are stored
  // only after a full match.
  EXPECT_EQ(kept.count("n"), 0u);
}

}  // namespace
}  // namespace kestrum::e2e
