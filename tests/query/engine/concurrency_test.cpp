// Many request threads on one engine: builds never share placeholder
// state, and every request gets its own answer.
#include <thread>

#include "engine_fixture.h"

namespace kestrum::engine::testing {
namespace {

using ConcurrencyTest = SeededBlogTest;

TEST_F(ConcurrencyTest, ConcurrentRequestsGetTheirOwnResults) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  const std::string want[] = {
      R"([{"id":1,"posts":[{"author_id":1,"id":1},{"author_id":1,"id":2}]}])",
      R"([{"id":2,"posts":[{"author_id":2,"id":3}]}])",
      R"([{"id":3,"posts":[]}])",
  };
  // Each thread appends only to its own element, so no lock is needed, and the assertions wait
  // until the threads are joined.
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Neighbouring threads ask for different users in the same round: thread 0 starts with
        // user 1, thread 1 with user 2.
        int user = (t + i) % 3 + 1;
        // Two filter values per request, so mixed-up placeholders would change the answer.
        std::string args = R"({"where":{"id":)" + std::to_string(user) +
                           R"(,"email":{"contains":"@"}},"select":{"id":true},)"
                           R"("include":{"posts":{"select":{"id":true},"orderBy":{"id":"asc"}}}})";
        auto r = ExecJson("User", "findMany", args);
        std::string got = r ? *r : r.error().message();
        // An error message never equals the wanted rows, so failures are recorded here too.
        if (got != want[user - 1]) failures[t].push_back(got);
        auto c = ExecJson("Post", "findManyPaginated",
                          R"({"where":{"authorId":)" + std::to_string(user) + "},\"limit\":1}");
        if (!c) failures[t].push_back(c.error().message());
      }
    });
  }
  for (auto& th : threads) th.join();
  // front() is evaluated only when the check fails, so never on an empty list.
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(failures[t].empty()) << failures[t].front();
}

}  // namespace
}  // namespace kestrum::engine::testing
