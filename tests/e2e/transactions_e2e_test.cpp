// The transaction methods over the real binary and a real database:
// "transaction.begin", "transaction.commit", "transaction.rollback",
// "transaction.query" and "transaction.mutation", their params and
// messages, expiry, requests racing on one transaction, and the rollback
// of open transactions when the process is told to stop. Each test works
// in a PostgreSQL schema of its own.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "e2e/harness.h"

namespace kestrum::e2e {
namespace {

const std::string kSchema = std::string(kPostgresDatasource) + R"(
model User {
  id    Int    @id @default(autoincrement())
  email String @unique
  posts Post[]
}

model Post {
  id       Int    @id @default(autoincrement())
  title    String
  authorId Int
  author   User   @relation(fields: [authorId], references: [id])
}
)";

class TransactionsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = TestDatabaseUrl();
    if (base_.empty()) GTEST_SKIP() << "KESTRUM_TEST_DATABASE_URL not set";
    ns_ = TestSchemaName("e2e_tx_");
    schemaPath_ = dir_.WriteFile("schema.kestrum", kSchema);
    proc_ = start();
    ASSERT_TRUE(proc_);
    Expect("db.executeRaw", R"({"query":"DROP SCHEMA IF EXISTS )" + ns_ + R"( CASCADE"})", "");
    Expect("db.executeRaw", R"({"query":"CREATE SCHEMA )" + ns_ + R"("})", R"({"count":0})");
    Expect("db.push", R"({"schemaPath":)" + QuoteJson(schemaPath_) + "}",
           R"({"message":"Successfully pushed 2 models and 0 enums","success":true})");
  }

  void TearDown() override {
    if (!proc_) return;
    Expect("db.executeRaw", R"({"query":"DROP SCHEMA )" + ns_ + R"( CASCADE"})", R"({"count":0})");
    proc_->CloseStdin();
    EXPECT_EQ(proc_->Wait(), 0);
    EXPECT_EQ(proc_->Stderr(), "");
  }

  // The test's database address; connections are named `appName`.
  std::string url(std::string_view appName = "kestrum_e2e_tx") const {
    return WithSearchPath(base_, ns_) + "&application_name=" + std::string(appName);
  }

  std::unique_ptr<EngineProcess> start(std::string_view appName = "kestrum_e2e_tx") {
    auto p = std::make_unique<EngineProcess>(ProcessOptions{
        .env = {{"DATABASE_URL", url(appName)}, {"KESTRUM_SCHEMA_PATH", schemaPath_}}});
    if (!p->started()) return nullptr;
    EXPECT_EQ(p->ReadLine(), kReadyLine) << p->Stderr();
    return p;
  }

  std::string request(std::string_view method, std::string_view params) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(++nextId_) + R"(,"method":")" +
           std::string(method) + "\"" +
           (params.empty() ? "" : ",\"params\":" + std::string(params)) + "}";
  }
  std::string head() const { return R"({"jsonrpc":"2.0","id":)" + std::to_string(nextId_) + ","; }

  // Sends one request and returns its "result" text, or "error: <message>".
  std::string Call(std::string_view method, std::string_view params, EngineProcess* p = nullptr) {
    if (p == nullptr) p = proc_.get();
    std::string req = request(method, params);
    auto got = p->Call(req);
    if (!got) return "<no answer to " + req + ">";
    std::string h = head();
    if (got->rfind(h + R"("result":)", 0) == 0) {
      return got->substr(h.size() + 9, got->size() - h.size() - 10);
    }
    const std::string errHead = h + R"("error":{"code":-32603,"message":)";
    if (got->rfind(errHead, 0) == 0) {
      return "error: " + got->substr(errHead.size(), got->size() - errHead.size() - 2);
    }
    return "<unexpected " + *got + ">";
  }
  // Checks the result text; empty `want` checks nothing.
  void Expect(std::string_view method, std::string_view params, std::string_view want) {
    std::string got = Call(method, params);
    if (!want.empty()) {
      EXPECT_EQ(got, want) << method << " " << params;
    }
  }
  // "error: ", the message as the wire quotes it and the error's data.
  static std::string Err(std::string_view message,
                         std::string_view data = R"({"kind":"InvalidArgument"})") {
    return "error: " + QuoteJson(message) + R"(,"data":)" + std::string(data);
  }

  // Begins a transaction; its id, a lowercase version-4 UUID.
  std::string Begin(std::string_view params = "{}") {
    std::string got = Call("transaction.begin", params);
    const std::string head = R"({"txId":")";
    bool ok = got.size() == head.size() + 36 + 2 && got.rfind(head, 0) == 0 &&
              got.compare(got.size() - 2, 2, "\"}") == 0;
    std::string id = ok ? got.substr(head.size(), 36) : std::string();
    for (std::size_t i = 0; ok && i < id.size(); ++i) {
      const char c = id[i];
      ok = (i == 8 || i == 13 || i == 18 || i == 23) ? c == '-'
                                                       : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }
    ok = ok && id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
    EXPECT_TRUE(ok) << got;
    return ok ? id : std::string();
  }
  static std::string TxParams(const std::string& id, std::string_view model,
                              std::string_view action, std::string_view args = "{}") {
    return R"({"txId":)" + QuoteJson(id) + R"(,"model":")" + std::string(model) +
           R"(","action":")" + std::string(action) + R"(","args":)" + std::string(args) + "}";
  }
  static std::string IdParams(const std::string& id) { return R"({"txId":)" + QuoteJson(id) + "}"; }
  // `kind`: TransactionNotFound, or TransactionExpired once its timeout
  // ended it.
  static std::string NotFound(const std::string& id,
                              std::string_view kind = "TransactionNotFound") {
    return Err("transaction '" + id + "' not found", R"({"kind":")" + std::string(kind) + "\"}");
  }

  // The id of a response line, or -1.
  static int LineId(const std::string& line) {
    constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
    if (line.rfind(kHead, 0) != 0) return -1;
    return std::atoi(line.c_str() + kHead.size());
  }
  // The answer to a request that found every connection of the default
  // pool in use and the most requests allowed waiting for one already.
  std::string ExhaustedAnswer(int id, std::string_view prefix) const {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"error":{"code":-32603,"message":")" + std::string(prefix) +
           R"(no database connection free: all 20 of the pool are in use and 28 requests )"
           R"(wait for one already","data":{"kind":"PoolExhausted","retryable":true}}})";
  }
  std::string ResultAnswer(int id, std::string_view result) const {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" +
           std::string(result) + "}";
  }

  std::string InUse(EngineProcess* p = nullptr) {
    std::string stats = Call("pool.getStats", "", p);
    std::size_t at = stats.find("\"inUse\":");
    return at == std::string::npos ? stats : stats.substr(at + 8, stats.find(',', at) - at - 8);
  }

  std::string base_, ns_, schemaPath_;
  TempDir dir_;
  std::unique_ptr<EngineProcess> proc_;
  int nextId_ = 0;
};

TEST_F(TransactionsE2E, WorkIsSeenInsideAndShownOutsideAfterCommit) {
  std::string id = Begin();
  EXPECT_EQ(InUse(), "1");
  Expect("transaction.query",
         TxParams(id, "User", "create", R"({"data":{"email":"a@x.io"},"select":{"email":true}})"),
         R"({"data":{"email":"a@x.io"}})");
  Expect("transaction.mutation",
         TxParams(id, "User", "findMany", R"({"select":{"id":true,"email":true},"include":{"posts":true}})"),
         R"({"data":[{"email":"a@x.io","id":1,"posts":[]}]})");
  Expect("transaction.query", TxParams(id, "User", "count"), R"({"data":1})");
  Expect("query", R"({"model":"User","action":"count"})", R"({"data":0})");
  Expect("transaction.commit", IdParams(id), R"({"success":true})");
  Expect("transaction.commit", IdParams(id), NotFound(id));
  Expect("transaction.rollback", IdParams(id), NotFound(id));
  Expect("transaction.query", TxParams(id, "User", "count"), NotFound(id));
  Expect("query", R"({"model":"User","action":"findMany","args":{"select":{"email":true}}})",
         R"({"data":[{"email":"a@x.io"}]})");
  EXPECT_EQ(InUse(), "0");
}

TEST_F(TransactionsE2E, RollbackDiscardsAndIdsAreDistinct) {
  std::set<std::string> ids;
  for (const char* level : {"Serializable", "RepeatableRead", "ReadCommitted", "ReadUncommitted",
                            "serializable", "", "Bogus"}) {
    std::string id = Begin(R"({"isolationLevel":")" + std::string(level) + R"("})");
    ids.insert(id);
    Expect("transaction.mutation",
           TxParams(id, "User", "create", R"({"data":{"email":"r@x.io"},"select":{"email":true}})"),
           R"({"data":{"email":"r@x.io"}})");
    Expect("transaction.rollback", IdParams(id), R"({"success":true})");
  }
  EXPECT_EQ(ids.size(), 7u);
  Expect("query", R"({"model":"User","action":"count"})", R"({"data":0})");
}

TEST_F(TransactionsE2E, ParamsThatDoNotDecode) {
  const struct {
    const char* method;
    const char* params;
    const char* message;
    const char* data = R"({"kind":"InvalidArgument"})";
  } cases[] = {
      {"transaction.begin", "", "invalid transaction begin params: unexpected end of JSON input"},
      {"transaction.begin", "[]", "invalid transaction begin params: expected a JSON object, got array"},
      {"transaction.begin", R"({"timeout":1.5})",
       "invalid transaction begin params: field \"timeout\": expected an integer, got a number with a fraction or exponent"},
      {"transaction.begin", R"({"timeout":1e3})",
       "invalid transaction begin params: field \"timeout\": expected an integer, got a number with a fraction or exponent"},
      {"transaction.begin", R"({"timeout":"100"})",
       "invalid transaction begin params: field \"timeout\": expected an integer, got string"},
      {"transaction.begin", R"({"timeout":18446744073709551615})",
       "invalid transaction begin params: field \"timeout\": integer out of range"},
      {"transaction.begin", R"({"isolationLevel":1})",
       "invalid transaction begin params: field \"isolationLevel\": expected a string, got number"},
      {"transaction.commit", "", "invalid transaction commit params: unexpected end of JSON input"},
      {"transaction.commit", R"({"txId":7})",
       "invalid transaction commit params: field \"txId\": expected a string, got number"},
      {"transaction.rollback", "", "invalid transaction rollback params: unexpected end of JSON input"},
      {"transaction.rollback", "true", "invalid transaction rollback params: expected a JSON object, got bool"},
      {"transaction.query", "", "invalid transaction query params: unexpected end of JSON input"},
      {"transaction.query", R"({"txId":"x","args":[]})",
       "invalid transaction query params: field \"args\": expected an object, got array"},
      {"transaction.mutation", "", "invalid transaction mutation params: unexpected end of JSON input"},
      {"transaction.mutation", R"({"model":false})",
       "invalid transaction mutation params: field \"model\": expected a string, got bool"},
      // Absent or empty ids are looked up like any other.
      {"transaction.commit", "{}", "transaction '' not found", R"({"kind":"TransactionNotFound"})"},
      {"transaction.rollback", "null", "transaction '' not found", R"({"kind":"TransactionNotFound"})"},
      {"transaction.query", R"({"model":"User","action":"findMany"})", "transaction '' not found", R"({"kind":"TransactionNotFound"})"},
      {"transaction.mutation", R"({"txId":"","model":"User","action":"create"})", "transaction '' not found", R"({"kind":"TransactionNotFound"})"},
      {"transaction.commit", R"({"txId":"it's \"odd\""})", "transaction 'it's \"odd\"' not found", R"({"kind":"TransactionNotFound"})"},
  };
  for (const auto& c : cases) Expect(c.method, c.params, Err(c.message, c.data));
  EXPECT_EQ(InUse(), "0");
}

TEST_F(TransactionsE2E, TimeoutRollsBackAndNegativeMeansNever) {
  std::string expiring = Begin(R"({"timeout":200})");
  std::string forever = Begin(R"({"timeout":-5,"isolationLevel":"Serializable"})");
  Expect("transaction.query", TxParams(expiring, "User", "create", R"({"data":{"email":"e@x.io"}})"), "");
  std::this_thread::sleep_for(600ms);
  Expect("transaction.rollback", IdParams(expiring), NotFound(expiring, "TransactionExpired"));
  Expect("transaction.query", TxParams(expiring, "User", "count"),
         NotFound(expiring, "TransactionExpired"));
  EXPECT_EQ(InUse(), "1");
  Expect("transaction.query", TxParams(forever, "User", "count"), R"({"data":0})");
  Expect("transaction.commit", IdParams(forever), R"({"success":true})");
  EXPECT_EQ(InUse(), "0");
}

TEST_F(TransactionsE2E, PaginationAndUnsupportedActionsInATransaction) {
  std::string id = Begin();
  Expect("transaction.mutation", TxParams(id, "User", "create", R"({"data":{"id":1,"email":"p@x.io"}})"), "");
  Expect("transaction.mutation",
         TxParams(id, "Post", "createMany",
                  R"({"data":[{"title":"a","authorId":1},{"title":"b","authorId":1},{"title":"c","authorId":1}]})"),
         R"({"data":{"count":3}})");
  Expect("transaction.query",
         TxParams(id, "Post", "findManyPaginated",
                  R"({"limit":2,"page":2,"select":{"title":true,"authorId":true},"orderBy":{"id":"asc"},"include":{"author":{"select":{"email":true}}}})"),
         R"({"data":{"data":[{"author":{"email":"p@x.io","id":1},"author_id":1,"title":"c"}],"has_next":false,"limit":2,"page":2,"total":3}})");
  Expect("transaction.query",
         TxParams(id, "Post", "findManyCursorPaginated",
                  R"({"take":1,"orderBy":{"id":"desc"},"select":{"id":true}})"),
         R"({"data":{"data":[{"id":3}],"hasNextPage":true,"nextCursor":3}})");
  Expect("transaction.query", TxParams(id, "Post", "findManyRaw"),
         Err("unsupported action 'findManyRaw' inside transaction"));
  Expect("query", R"({"model":"Post","action":"findManyPaginated"})",
         R"({"data":{"data":[],"has_next":false,"limit":10,"page":1,"total":0}})");
  Expect("transaction.commit", IdParams(id), R"({"success":true})");
}

TEST_F(TransactionsE2E, RequestsSentTogetherOnOneTransactionAllSucceed) {
  std::string id = Begin();
  constexpr int kRequests = 12;
  const int first = nextId_ + 1;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(proc_->Send(request(
        "transaction.mutation",
        TxParams(id, "User", "create",
                 R"({"data":{"email":"m)" + std::to_string(i) + R"(@x.io"},"select":{"email":true}})"))));
  }
  std::set<std::string> answers;
  for (int i = 0; i < kRequests; ++i) {
    auto line = proc_->ReadLine();
    ASSERT_TRUE(line.has_value()) << proc_->Stderr();
    answers.insert(*line);
  }
  for (int i = 0; i < kRequests; ++i) {
    std::string want = R"({"jsonrpc":"2.0","id":)" + std::to_string(first + i) +
                       R"(,"result":{"data":{"email":"m)" + std::to_string(i) + R"(@x.io"}}})";
    EXPECT_EQ(answers.count(want), 1u) << want;
  }
  Expect("transaction.query", TxParams(id, "User", "count"), R"({"data":12})");
  Expect("transaction.commit", IdParams(id), R"({"success":true})");
  EXPECT_EQ(InUse(), "0");
}

TEST_F(TransactionsE2E, TerminationSignalRollsBackOpenTransactions) {
  // A second engine, with connections of another name, watches the first.
  auto victim = start("kestrum_e2e_victim");
  ASSERT_TRUE(victim);
  std::string sessions = R"({"query":"SELECT count(*) AS n FROM pg_stat_activity WHERE )"
                         R"(application_name = 'kestrum_e2e_victim' AND state = 'idle in transaction'"})";
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    std::string got = Call("transaction.begin", "{}", victim.get());
    ASSERT_EQ(got.size(), 47u) << got;
    ids.push_back(got.substr(9, 36));
    EXPECT_EQ(Call("transaction.query",
                   TxParams(ids.back(), "User", "create",
                            R"({"data":{"email":"s)" + std::to_string(i) + R"(@x.io"},"select":{"email":true}})"),
                   victim.get()),
              R"({"data":{"email":"s)" + std::to_string(i) + R"(@x.io"}})");
  }
  EXPECT_EQ(Call("db.queryRaw", sessions), R"([{"n":2}])");

  victim->Signal(SIGTERM);
  // The process is blocked reading its input; the transactions end now.
  std::string n;
  for (int i = 0; i < 200 && n != R"([{"n":0}])"; ++i) {
    std::this_thread::sleep_for(25ms);
    n = Call("db.queryRaw", sessions);
  }
  EXPECT_EQ(n, R"([{"n":0}])");
  Expect("query", R"({"model":"User","action":"count"})", R"({"data":0})");
  // The signal is noticed at the next line.
  victim->Send(request("ping", ""));
  EXPECT_EQ(victim->Wait(), 1);
  EXPECT_EQ(victim->Stderr(), "Server error: context canceled\n");
}

// Clients that each begin a transaction, create a user in it, read it
// back and commit, all at once on one engine with the default pool of 20,
// while a ping is always on its way. Connections held by open
// transactions never stop the engine from reading: every client finishes,
// or its begin is told at once that the pool is exhausted, and every ping
// is answered promptly (pong, or the same refusal when it finds no
// connection either).
TEST_F(TransactionsE2E, ManyClientsWithTransactionsAllFinishOrAreRefused) {
  for (int clients : {52, 60, 200}) {
    SCOPED_TRACE(clients);
    struct Client {
      int step = 0;  // 0 begin, 1 create, 2 read, 3 commit, 4 finished, 5 refused
      std::string tx, email;
    };
    std::vector<Client> cs(static_cast<std::size_t>(clients));
    std::map<int, int> owner;  // request id -> client
    auto send = [&](int c, std::string_view method, const std::string& params) {
      std::string req = request(method, params);
      owner[nextId_] = c;
      ASSERT_TRUE(proc_->Send(req));
    };
    for (int c = 0; c < clients; ++c) {
      cs[c].email = "c" + std::to_string(clients) + "_" + std::to_string(c) + "@x.io";
      send(c, "transaction.begin", "{}");
    }
    int pingId = 0, pings = 0, ended = 0;
    auto pingSent = std::chrono::steady_clock::now();
    const auto deadline = pingSent + 60s;
    while (ended < clients || pingId != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      if (pingId == 0 && ended < clients) {
        ASSERT_TRUE(proc_->Send(request("ping", "")));
        pingId = nextId_;
        pingSent = std::chrono::steady_clock::now();
      }
      auto line = proc_->ReadLine(5s);
      ASSERT_TRUE(line.has_value()) << "step of client 0: " << cs[0].step << "\n" << proc_->Stderr();
      const int id = LineId(*line);
      if (id == pingId) {
        EXPECT_LT(std::chrono::steady_clock::now() - pingSent, 2s);
        EXPECT_TRUE(*line == ResultAnswer(id, R"({"status":"pong"})") || *line == ExhaustedAnswer(id, ""))
            << *line;
        ++pings;
        pingId = 0;
        continue;
      }
      auto it = owner.find(id);
      ASSERT_NE(it, owner.end()) << *line;
      const int c = it->second;
      owner.erase(it);
      Client& cl = cs[c];
      const std::string user = R"({"data":{"email":")" + cl.email + R"("}})";
      switch (cl.step) {
        case 0:
          if (*line == ExhaustedAnswer(id, "failed to begin transaction: ")) {
            cl.step = 5;
            ++ended;
            break;
          }
          ASSERT_EQ(line->size(), ResultAnswer(id, R"({"txId":""})").size() + 36) << *line;
          cl.tx = line->substr(line->size() - 36 - 3, 36);
          EXPECT_EQ(*line, ResultAnswer(id, R"({"txId":")" + cl.tx + R"("})"));
          cl.step = 1;
          send(c, "transaction.mutation",
               TxParams(cl.tx, "User", "create",
                        R"({"data":{"email":")" + cl.email + R"("},"select":{"email":true}})"));
          break;
        case 1:
        case 2:
          EXPECT_EQ(*line, ResultAnswer(id, user));
          if (cl.step++ == 1) {
            send(c, "transaction.query",
                 TxParams(cl.tx, "User", "findUnique",
                          R"({"where":{"email":")" + cl.email + R"("},"select":{"email":true}})"));
          } else {
            send(c, "transaction.commit", IdParams(cl.tx));
          }
          break;
        case 3:
          EXPECT_EQ(*line, ResultAnswer(id, R"({"success":true})"));
          cl.step = 4;
          ++ended;
          break;
        default:
          FAIL() << "answer after the end: " << *line;
      }
    }
    int finished = 0;
    for (const Client& cl : cs) finished += cl.step == 4 ? 1 : 0;
    // At least the transactions that found connections at first finish.
    EXPECT_GE(finished, 20);
    EXPECT_GE(pings, 1);
    EXPECT_EQ(Call("query", R"({"model":"User","action":"count","args":{"where":{"email":{"startsWith":"c)" +
                                std::to_string(clients) + R"(_"}}}})"),
              R"({"data":)" + std::to_string(finished) + "}");
    EXPECT_EQ(InUse(), "0");
  }
}

// On end of input the engine cancels a statement that still runs (here
// one waiting for a row lock held by another connection) before it exits,
// so the server is left with nothing of it.
TEST_F(TransactionsE2E, EndOfInputCancelsAStatementStillRunning) {
  Expect("mutation",
         R"({"model":"User","action":"create","args":{"data":{"email":"row@x.io"},"select":{"email":true}}})",
         R"({"data":{"email":"row@x.io"}})");
  std::string holder = Begin();
  Expect("transaction.mutation",
         TxParams(holder, "User", "updateMany",
                  R"({"where":{"email":"row@x.io"},"data":{"email":"held@x.io"}})"),
         R"({"data":{"count":1}})");
  auto blocked = start("kestrum_e2e_blocked");
  ASSERT_TRUE(blocked);
  ASSERT_TRUE(blocked->Send(request(
      "mutation",
      R"({"model":"User","action":"updateMany","args":{"where":{},"data":{"email":"other@x.io"}}})")));
  const std::string waiting =
      R"({"query":"SELECT count(*) AS n FROM pg_stat_activity WHERE )"
      R"(application_name = 'kestrum_e2e_blocked' AND state = 'active' AND wait_event_type = 'Lock'"})";
  auto waitFor = [&](std::string_view want, std::chrono::milliseconds limit) {
    std::string n;
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end && n != want; std::this_thread::sleep_for(10ms)) {
      n = Call("db.queryRaw", waiting);
    }
    return n;
  };
  ASSERT_EQ(waitFor(R"([{"n":1}])", 5s), R"([{"n":1}])");
  blocked->CloseStdin();
  EXPECT_EQ(blocked->Wait(), 0);
  EXPECT_EQ(blocked->ReadRemaining(1s), "");
  // The lock is still held: only a cancelled statement stops waiting.
  EXPECT_EQ(waitFor(R"([{"n":0}])", 1s), R"([{"n":0}])");
  Expect("transaction.rollback", IdParams(holder), R"({"success":true})");
  Expect("query", R"({"model":"User","action":"findMany","args":{"select":{"email":true}}})",
         R"({"data":[{"email":"row@x.io"}]})");
}

}  // namespace
}  // namespace kestrum::e2e
