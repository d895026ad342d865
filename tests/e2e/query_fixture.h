// The fixture of the end-to-end tests of the query methods: the real
// binary on a schema file, each test in a PostgreSQL schema of its own
// (tests run in parallel against one server), driven by transcripts of
// request and response lines.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "e2e/harness.h"

namespace kestrum::e2e {

inline const std::string kBlogSchema = std::string(kPostgresDatasource) + R"(
enum Role {
  USER
  ADMIN
}

model User {
  id    Int    @id @default(autoincrement())
  email String @unique
  name  String?
  role  Role   @default(USER)
  posts Post[]
}

model Post {
  id        Int       @id @default(autoincrement())
  title     String
  views     Int       @default(0)
  authorId  Int
  author    User      @relation(fields: [authorId], references: [id])
  comments  Comment[]
}

model Comment {
  id     Int    @id @default(autoincrement())
  body   String
  postId Int
  post   Post   @relation(fields: [postId], references: [id])
}
)";

// One exchange: the method and params of a request, and the "result" or
// the whole "error" object expected in its answer.
struct Step {
  std::string_view method;
  std::string_view params;
  std::string_view result = {};
  std::string_view error = {};
};

// The "data" of an error answer: the kind, then what identifies it.
inline constexpr std::string_view kInvalidArgumentData = R"({"kind":"InvalidArgument"})";

// The error object of a -32603 answer with `message` and `data`; by
// default the data of an argument refused before any SQL ran.
inline std::string errorMessage(std::string_view message,
                                std::string_view data = kInvalidArgumentData) {
  return R"({"code":-32603,"message":)" + QuoteJson(message) + R"(,"data":)" + std::string(data) +
         "}";
}

// `url` with `password` after its user name, when it is a URL whose user
// has no password yet and `password` is not empty; else `url`.
inline std::string WithPassword(const std::string& url, const std::string& password) {
  const std::size_t scheme = url.find("://");
  if (password.empty() || scheme == std::string::npos) return url;
  const std::size_t at = url.find('@', scheme);
  const std::size_t slash = url.find('/', scheme + 3);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return url;
  if (url.find(':', scheme + 3) < at) return url;
  return url.substr(0, at) + ":" + password + url.substr(at);
}

// Runs the engine on `schema` (its text) with a PostgreSQL schema of the
// test's own as search path; Push() pushes it, with `pushMessage` the
// success message expected.
class QueryE2E : public ::testing::Test {
 protected:
  explicit QueryE2E(std::string_view schema = kBlogSchema,
                    std::string_view pushMessage = "Successfully pushed 3 models and 1 enums")
      : schema_(schema), pushMessage_(pushMessage) {}

  void SetUp() override {
    base_ = TestDatabaseUrl();
    if (base_.empty()) GTEST_SKIP() << "KESTRUM_TEST_DATABASE_URL not set";
    ns_ = TestSchemaName("e2e_");
    schemaPath_ = dir_.WriteFile("schema.kestrum", schema_);
    std::map<std::string, std::string> env = extraEnv_;
    env.emplace("DATABASE_URL", WithPassword(WithSearchPath(base_, ns_), dsnPassword_));
    env.emplace("KESTRUM_SCHEMA_PATH", schemaPath_);
    proc_ = std::make_unique<EngineProcess>(ProcessOptions{.env = std::move(env)});
    ASSERT_TRUE(proc_->started());
    ASSERT_EQ(proc_->ReadLine(), kReadyLine) << proc_->Stderr();
    Run({{"db.executeRaw", R"({"query":"DROP SCHEMA IF EXISTS )" + ns_ + R"( CASCADE"})", ""},
         {"db.executeRaw", R"({"query":"CREATE SCHEMA )" + ns_ + R"("})", R"({"count":0})"}});
  }

  void TearDown() override {
    if (!proc_) return;
    Run({{"db.executeRaw", R"({"query":"DROP SCHEMA )" + ns_ + R"( CASCADE"})", R"({"count":0})"}});
    proc_->CloseStdin();
    EXPECT_EQ(proc_->Wait(), 0);
    // Nothing on standard error unless a test turned the log on.
    if (extraEnv_.count("KESTRUM_LOG") == 0) {
      EXPECT_EQ(proc_->Stderr(), "");
    }
  }

  struct OwnedStep {
    std::string method, params, result, error;
  };
  // Runs the steps in order, one request at a time; an empty expected
  // result and error means the answer is not checked.
  void Run(const std::vector<OwnedStep>& steps) {
    for (const OwnedStep& s : steps) {
      int id = nextId_++;
      std::string req = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                        s.method + "\"" + (s.params.empty() ? "" : ",\"params\":" + s.params) + "}";
      auto got = proc_->Call(req);
      ASSERT_TRUE(got.has_value()) << req << "\n" << proc_->Stderr();
      std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",";
      if (!s.error.empty()) {
        EXPECT_EQ(*got, head + R"("error":)" + s.error + "}") << req;
      } else if (!s.result.empty()) {
        EXPECT_EQ(*got, head + R"("result":)" + s.result + "}") << req;
      }
    }
  }
  void Run(std::initializer_list<Step> steps) {
    std::vector<OwnedStep> owned;
    for (const Step& s : steps) {
      owned.push_back({std::string(s.method), std::string(s.params), std::string(s.result),
                       std::string(s.error)});
    }
    Run(owned);
  }
  // The "result" of one request (null when the answer has none), for a
  // test that reads the answer rather than comparing it whole.
  boost::json::value Result(const std::string& method, const std::string& params) {
    const int id = nextId_++;
    const std::string req = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                            method + R"(","params":)" + params + "}";
    auto got = proc_->Call(req);
    EXPECT_TRUE(got.has_value()) << req << "\n" << proc_->Stderr();
    if (!got) return nullptr;
    auto v = json::Parse(*got);
    EXPECT_TRUE(v && v->is_object()) << *got;
    if (!v || !v->is_object()) return nullptr;
    const boost::json::value* result = v->as_object().if_contains("result");
    EXPECT_NE(result, nullptr) << req << "\n" << *got;
    return result != nullptr ? *result : boost::json::value(nullptr);
  }
  void Push() {
    Run({{"db.push", R"({"schemaPath":")" + schemaPath_ + R"("})",
          R"({"message":")" + pushMessage_ + R"(","success":true})"}});
  }
  void Seed() {
    Push();
    Run({
        {"mutation", R"({"model":"User","action":"createMany","args":{"data":[{"email":"ann@x.io","name":"Ann","role":"ADMIN"},{"email":"bob@x.io","name":"Bob"},{"email":"cat@x.io"}]}})",
         R"({"data":{"count":3}})"},
        {"mutation", R"({"model":"Post","action":"createMany","args":{"data":[{"title":"a1","views":5,"authorId":1},{"title":"a2","views":7,"authorId":1},{"title":"b1","views":9,"authorId":2}]}})",
         R"({"data":{"count":3}})"},
        {"mutation", R"({"model":"Comment","action":"create","args":{"data":{"body":"nice","postId":1}}})",
         R"({"data":{"body":"nice","id":1,"post_id":1}})"},
    });
  }

  // Set before SetUp: more of the engine's environment (a DATABASE_URL
  // here replaces the test's own).
  std::map<std::string, std::string> extraEnv_;
  // Set before SetUp: a password written into the engine's DATABASE_URL
  // when its user has none (a test server that trusts its clients ignores
  // it), for tests that look for it where it must not be.
  std::string dsnPassword_;
  std::string schema_, pushMessage_;
  std::string base_, ns_, schemaPath_;
  TempDir dir_;
  std::unique_ptr<EngineProcess> proc_;
  int nextId_ = 1;
};

}  // namespace kestrum::e2e
