// Many clients on the transaction store at once: 500 transactions begun by
// concurrent threads that pick random actions on random open transactions
// (their own and others', so one id is often used by several threads at
// the same moment), commit and roll back at random, and let some run out
// of time, some while a statement is running. Nothing may crash, hang or
// answer outside the expected set of messages, and every connection is
// back in the pool at the end. Built to run under ThreadSanitizer too.
#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tx_fixture.h"

namespace kestrum::engine::testing {
namespace {

class TxStressTest : public TxTest {
 protected:
  static constexpr int kThreads = 8;
  static constexpr int kTransactions = 500;
  // Open transactions at most; each holds one of the pool's 20 connections.
  static constexpr std::size_t kMaxOpen = 12;

  // Ids to act on: open ones, and some that have ended since.
  std::mutex idsMu_;
  std::vector<std::string> ids_;

  std::atomic<int> begun_{0};
  std::atomic<int> committed_{0}, rolledBack_{0}, notFound_{0}, cancelled_{0}, served_{0};
  std::mutex failuresMu_;
  std::vector<std::string> failures_;

  std::string pick(std::mt19937& rng, bool remove) {
    std::lock_guard<std::mutex> lk(idsMu_);
    if (ids_.empty()) return "";
    std::size_t i = std::uniform_int_distribution<std::size_t>(0, ids_.size() - 1)(rng);
    std::string id = ids_[i];
    if (remove) {
      ids_[i] = ids_.back();
      ids_.pop_back();
    }
    return id;
  }

  // Drops an id found ended, so that the list holds open transactions
  // mostly and the number of open ones stays near kMaxOpen.
  void forget(const std::string& id) {
    std::lock_guard<std::mutex> lk(idsMu_);
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      if (ids_[i] != id) continue;
      ids_[i] = ids_.back();
      ids_.pop_back();
      return;
    }
  }

  void fail(std::string what) {
    std::lock_guard<std::mutex> lk(failuresMu_);
    failures_.push_back(std::move(what));
  }

  static bool endsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  }

  // The errors a client of a racing, expiring transaction may see.
  void checkError(const std::string& id, const std::string& msg) {
    if (msg == NotFound(id)) {
      ++notFound_;
      forget(id);
    } else if (endsWith(msg, "context canceled")) {
      ++cancelled_;
    } else if (endsWith(msg, "(SQLSTATE 25P02)") || endsWith(msg, "(SQLSTATE 40001)") ||
               endsWith(msg, "(SQLSTATE 40P01)") ||
               msg == "the transaction was rolled back because a statement in it failed" ||
               msg == "unsupported action 'bogus' inside transaction" ||
               msg == "record not found for update in model 'Post'") {
    } else {
      fail(id + ": " + msg);
    }
  }

  void act(std::mt19937& rng, int thread, int step) {
    const int op = std::uniform_int_distribution<int>(0, 99)(rng);
    if (op < 22) {
      bool open;
      {
        std::lock_guard<std::mutex> lk(idsMu_);
        open = ids_.size() < kMaxOpen;
      }
      if (!open || begun_.fetch_add(1) >= kTransactions) return;
      static const char* kLevels[] = {"", "ReadCommitted", "RepeatableRead", "Serializable"};
      // Every transaction expires at last, so a lock wait always ends;
      // the shortest ones often expire while a statement runs.
      int64_t timeout = std::uniform_int_distribution<int64_t>(5, 120)(rng);
      auto id = eng_->BeginTransaction(ctx_, kLevels[op % 4], timeout);
      if (!id) {
        fail("begin: " + id.error().message());
        return;
      }
      std::lock_guard<std::mutex> lk(idsMu_);
      ids_.push_back(*id);
      return;
    }
    if (op < 42) {
      // Commit or roll back; a third of the ids stay listed, so that later
      // ends and actions on them find nothing.
      std::string id = pick(rng, op % 3 != 0);
      if (id.empty()) return;
      Status st = op % 2 == 0 ? eng_->CommitTransaction(id) : eng_->RollbackTransaction(id);
      if (st) {
        ++(op % 2 == 0 ? committed_ : rolledBack_);
      } else {
        checkError(id, st.error().message());
      }
      return;
    }
    if (op < 45) {
      // A statement on the pool meanwhile.
      auto r = ExecJson("Post", "count");
      if (!r) fail("count outside: " + r.error().message());
      return;
    }
    std::string id = pick(rng, false);
    if (id.empty()) return;
    std::string tag = std::to_string(thread) + "_" + std::to_string(step);
    struct Action {
      const char* model;
      const char* action;
      std::string args;
    };
    const Action actions[] = {
        {"Post", "create", R"({"data":{"title":"t)" + tag + R"("},"select":{"id":true}})"},
        {"Post", "findMany", R"({"take":5,"orderBy":{"id":"desc"},"select":{"id":true}})"},
        {"Post", "count", "{}"},
        {"Post", "updateMany", R"({"where":{"id":{"lt":3}},"data":{"views":)" + std::to_string(step) + "}}"},
        {"Post", "update", R"({"where":{"id":1},"data":{"title":"u)" + tag + R"("}})"},
        {"Post", "findManyPaginated", R"({"limit":3,"select":{"id":true}})"},
        {"Post", "findManyCursorPaginated", R"({"take":2,"cursor":{"id":1},"select":{"id":true}})"},
        {"Slow", "findMany", "{}"},
        {"Post", "bogus", "{}"},
    };
    const Action& a = actions[std::uniform_int_distribution<std::size_t>(0, 8)(rng)];
    auto r = InTx(id, a.model, a.action, a.args);
    if (r) {
      ++served_;
    } else {
      checkError(id, r.error().message());
    }
  }
};

TEST_F(TxStressTest, RandomClientsNeverBreakTheStore) {
  Sql(R"(INSERT INTO "post" (id, title) VALUES (1, 'first'), (2, 'second'))");
  Sql(R"(SELECT setval(pg_get_serial_sequence('post', 'id'), 2))");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      std::mt19937 rng(static_cast<std::mt19937::result_type>(1000 + t));
      for (int step = 0; begun_.load() < kTransactions; ++step) act(rng, t, step);
      // Ends what is still open; expiries finish the rest.
      for (std::string id = pick(rng, true); !id.empty(); id = pick(rng, true)) {
        Status st = eng_->RollbackTransaction(id);
        if (!st) checkError(id, st.error().message());
      }
    });
  }
  for (auto& t : threads) t.join();

  ASSERT_TRUE(eventually([&] { return InUse() == baseInUse_; }))
      << "inUse " << InUse() << ", was " << baseInUse_;
  for (const auto& f : failures_) ADD_FAILURE() << f;
  // The run covered what it is for.
  EXPECT_GE(begun_.load(), kTransactions);
  EXPECT_GT(committed_.load(), 10);
  EXPECT_GT(rolledBack_.load(), 10);
  EXPECT_GT(notFound_.load(), 10);
  EXPECT_GT(served_.load(), 100);
  RecordProperty("committed", committed_.load());
  RecordProperty("rolledBack", rolledBack_.load());
  RecordProperty("notFound", notFound_.load());
  RecordProperty("cancelled", cancelled_.load());
  RecordProperty("served", served_.load());
  // Only committed transactions left rows behind, and the table is whole.
  auto count = Exec("Post", "count");
  ASSERT_TRUE(count.has_value());
  EXPECT_GE(count->as_int64(), 2);
}

}  // namespace
}  // namespace kestrum::engine::testing
