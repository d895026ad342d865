#include "common/cuid.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>

namespace kestrum {

namespace {

constexpr uint64_t kBase = 36;
constexpr uint64_t kBlock = kBase * kBase * kBase * kBase;  // 36^4 values, 4 digits

// The last `width` base 36 digits of `v`, zero-padded.
void appendBase36(std::string& out, uint64_t v, int width) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  char buf[16];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = kDigits[v % kBase];
    v /= kBase;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// One generator per thread, seeded from the system's entropy source and
// the thread's identity, so that threads share no state but the counter.
std::mt19937_64& threadRandom() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(),
                      static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id()))};
    return std::mt19937_64(seq);
  }());
  return gen;
}

uint64_t fingerprint() {
  static const uint64_t fp = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(::getpid()) * 7919u + rd()) % kBlock;
  }();
  return fp;
}

}  // namespace

std::string NewCuid() {
  static std::atomic<uint64_t> counter{std::random_device{}() % kBlock};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string id;
  id.reserve(25);
  id.push_back('c');
  appendBase36(id, static_cast<uint64_t>(ms), 8);
  appendBase36(id, counter.fetch_add(1, std::memory_order_relaxed) % kBlock, 4);
  appendBase36(id, fingerprint(), 4);
  std::mt19937_64& gen = threadRandom();
  appendBase36(id, gen() % kBlock, 4);
  appendBase36(id, gen() % kBlock, 4);
  return id;
}

}  // namespace kestrum
