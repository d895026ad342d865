#include "common/cuid.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace kestrum {
namespace {

bool cuidShaped(const std::string& id) {
  if (id.size() != 25 || id[0] != 'c') return false;
  for (char ch : id) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z'))) return false;
  }
  return true;
}

TEST(CuidTest, ShapeAndTimeOrderedPrefix) {
  const std::string a = NewCuid();
  const std::string b = NewCuid();
  EXPECT_TRUE(cuidShaped(a)) << a;
  EXPECT_TRUE(cuidShaped(b)) << b;
  EXPECT_NE(a, b);
  // The time part comes first: a later id never sorts before an earlier one there.
  EXPECT_LE(a.substr(1, 8), b.substr(1, 8));
}

// Many threads at once, most ids within the same milliseconds: none repeats.
TEST(CuidTest, NoCollisionsAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      made[static_cast<std::size_t>(t)].reserve(kEach);
      for (int i = 0; i < kEach; ++i) made[static_cast<std::size_t>(t)].push_back(NewCuid());
    });
  }
  for (auto& th : threads) th.join();
  std::unordered_set<std::string> all;
  for (const auto& list : made) {
    for (const auto& id : list) {
      ASSERT_TRUE(cuidShaped(id)) << id;
      ASSERT_TRUE(all.insert(id).second) << "repeated: " << id;
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace kestrum
