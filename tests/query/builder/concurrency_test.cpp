// One Builder serving many builds at once: each build numbers its own
// placeholders from $1 and no build sees another's text or arguments.
#include <atomic>
#include <thread>

#include "fixture.h"

namespace kestrum::builder {
namespace {

using namespace testing;

TEST(Concurrency, SharedBuilderKeepsBuildsApart) {
  const schema::Schema s = BlogSchema();
  const Builder b("postgresql", s);
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread builds statements of a different size, so a shared
      // counter would show up as wrong numbers.
      std::string whereJson = "{\"where\": {\"OR\": [";
      for (int i = 0; i <= t; ++i) whereJson += (i ? ", " : "") + std::string("{\"id\": ") + std::to_string(i) + "}";
      whereJson += "]}, \"take\": " + std::to_string(t) + "}";
      const bj::object args = Obj(whereJson);
      auto want = b.BuildFindMany("User", args);
      ASSERT_TRUE(want.has_value());
      for (int r = 0; r < kRounds; ++r) {
        auto got = (r % 2 == 0) ? b.BuildFindMany("User", args) : b.BuildCount("User", args);
        if (!got) {
          ++mismatches;
          continue;
        }
        if (r % 2 == 0 && (got->sql != want->sql || got->args != want->args)) ++mismatches;
        if (r % 2 == 1 && got->args.size() != static_cast<std::size_t>(t + 1)) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace kestrum::builder
