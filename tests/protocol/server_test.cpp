// The read loop over real pipes: ready line, line framing, end of input,
// read errors, cancellation, the 32 slots and the order of responses.
#include "protocol/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "protocol/decode.h"
#include "support/child_process.h"

namespace kestrum::protocol {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kReady =
    R"({"jsonrpc":"2.0","id":0,"result":{"status":"ready","version":"0.3.0"}})";

std::string request(int64_t id, std::string_view method, std::string_view params = {}) {
  std::string s = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                  std::string(method) + "\"";
  if (!params.empty()) s += ",\"params\":" + std::string(params);
  return s + "}";
}

std::string pong(int64_t id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"status":"pong"}})";
}

// Handlers that block until the test lets them go.
class Gate {
 public:
  Result<std::string> Enter() {
    std::unique_lock<std::mutex> lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_ > 0 || all_; });
    if (!all_) --released_;
    return std::string("true");
  }
  void ReleaseOne() {
    std::lock_guard<std::mutex> lk(mu_);
    ++released_;
    cv_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard<std::mutex> lk(mu_);
    all_ = true;
    cv_.notify_all();
  }
  bool WaitEntered(int n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard<std::mutex> lk(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  int released_ = 0;
  bool all_ = false;
};

// A server over two pipes, its read loop on a thread of its own.
class PipeServerTest : public ::testing::Test {
 protected:
  PipeServerTest() {
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    server_ = std::make_unique<Server>(in_[0], out_[1]);
    lines_.Reset(out_[0]);
    server_->RegisterHandler("ping", [](const Context&, std::string_view) -> Result<std::string> {
      return std::string(R"({"status":"pong"})");
    });
    // params: milliseconds to sleep; answers with them.
    server_->RegisterHandler("sleep", [](const Context&, std::string_view params) -> Result<std::string> {
      KS_ASSIGN_OR_RETURN(bj::value v, json::Parse(params));
      std::this_thread::sleep_for(std::chrono::milliseconds(v.as_int64()));
      return std::string(params);
    });
    server_->RegisterHandler("gate", [this](const Context&, std::string_view) { return gate_.Enter(); });
  }

  ~PipeServerTest() override {
    gate_.ReleaseAll();
    CloseInput();
    if (loop_.valid()) loop_.wait();
    server_.reset();
    ::close(in_[0]);
    ::close(out_[0]);
    ::close(out_[1]);
  }

  void StartLoop() {
    loop_ = std::async(std::launch::async, [this] { return server_->Start(ctx_); });
  }

  void Send(std::string_view line) { SendRaw(std::string(line) + "\n"); }
  void SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(in_[1], bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void CloseInput() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }

  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 5s) {
    auto line = lines_.Next(timeout);
    if (!line) return std::nullopt;
    return std::string(*line);
  }

  // The loop's result, or nullopt when it has not returned within `timeout`.
  std::optional<Status> LoopResult(std::chrono::milliseconds timeout = 5s) {
    if (!result_ && loop_.wait_for(timeout) == std::future_status::ready) result_ = loop_.get();
    return result_;
  }

  // Bytes written to the input that the server has not read yet.
  int Unread() {
    int n = -1;
    ::ioctl(in_[0], FIONREAD, &n);
    return n;
  }

  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  Context ctx_;
  Gate gate_;
  std::unique_ptr<Server> server_;
  std::future<Status> loop_;
  std::optional<Status> result_;
  kestrum::testing::LineReader lines_;
};

TEST_F(PipeServerTest, WritesReadyLineBeforeReadingAnything) {
  StartLoop();
  EXPECT_EQ(ReadLine(), kReady);
  Send(request(1, "ping"));
  EXPECT_EQ(ReadLine(), pong(1));
  CloseInput();
  auto res = LoopResult();
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(*res);
}

// The output pipe is widened for large answers where the system allows
// it, and a multi-megabyte answer arrives whole.
TEST_F(PipeServerTest, LargeAnswersCrossAWiderPipe) {
  const std::string big(3 << 20, 'x');
  server_->RegisterHandler("big", [&](const Context&, std::string_view) -> Result<std::string> {
    return "\"" + big + "\"";
  });
  const int before = ::fcntl(out_[1], F_GETPIPE_SZ);
  StartLoop();
  ASSERT_EQ(ReadLine(), kReady);
  int want = 1 << 20;
  if (::geteuid() != 0) {
    std::ifstream limit("/proc/sys/fs/pipe-max-size");
    int max = 0;
    if (limit >> max) want = std::min(want, max);
  }
  EXPECT_EQ(::fcntl(out_[1], F_GETPIPE_SZ), std::max(before, want));
  Send(request(7, "big"));
  const std::string want7 = R"({"jsonrpc":"2.0","id":7,"result":")" + big + "\"}";
  auto line = ReadLine();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->size(), want7.size());
  EXPECT_TRUE(*line == want7);  // not printed: megabytes
}

TEST_F(PipeServerTest, EmptyLinesGetNoResponseButCarriageReturnDoes) {
  StartLoop();
  ASSERT_EQ(ReadLine(), kReady);
  SendRaw("\n\n");
  Send(request(2, "ping"));
  EXPECT_EQ(ReadLine(), pong(2));
  SendRaw("\r\n");
  EXPECT_EQ(ReadLine(),
            R"({"jsonrpc":"2.0","id":0,"error":{"code":-32700,"message":"Parse error","data":"unexpected end of JSON input"}})");
}

TEST_F(PipeServerTest, EndOfInputDropsUnterminatedLastLine) {
  StartLoop();
  ASSERT_EQ(ReadLine(), kReady);
  Send(request(1, "ping"));
  EXPECT_EQ(ReadLine(), pong(1));
  SendRaw(request(2, "ping"));  // no line feed
  CloseInput();
  auto res = LoopResult();
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(*res);
  EXPECT_EQ(ReadLine(200ms), std::nullopt);
}

TEST_F(PipeServerTest, AnswersNothingOnceTheLoopHasReturned) {
  StartLoop();
  ASSERT_EQ(ReadLine(), kReady);
  Send(request(1, "gate"));
  ASSERT_TRUE(gate_.WaitEntered(1));
  CloseInput();
  auto res = LoopResult();
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(*res);
  gate_.ReleaseAll();
  EXPECT_EQ(ReadLine(300ms), std::nullopt) << "the abandoned request is not answered";
}

TEST_F(PipeServerTest, AssemblesLinesLongerThanTheBufferAndSplitAcrossWrites) {
  StartLoop();
  ASSERT_EQ(ReadLine(), kReady);
  std::string big(3 * Server::kReadBufferSize + 17, 'y');
  std::string line = request(1, "sleep", "0") ;
  line.insert(line.size() - 1, ",\"pad\":\"" + big + "\"");
  for (std::size_t i = 0; i < line.size(); i += 1000) {
    SendRaw(line.substr(i, 1000));
    std::this_thread::sleep_for(1ms);
  }
  // The line feed and a second line arrive in the same write.
  SendRaw("\n" + request(2, "ping") + "\n");
  // Both run at once, so either may answer first.
  std::set<std::string> got;
  for (int i = 0; i < 2; ++i) got.insert(ReadLine().value_or("none"));
  EXPECT_EQ(got, (std::set<std::string>{R"({"jsonrpc":"2.0","id":1,"result":0})", pong(2)}));
}

TEST_F(PipeServerTest, ReadErrorEndsLoopWithCause) {
  int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  Server s(dir, out_[1]);
  Status st = s.Start(ctx_);
  ::close(dir);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read error: Is a directory");
  EXPECT_EQ(ReadLine(), kReady);
}

TEST_F(PipeServerTest, AnswersInOrderOfCompletion) {
  StartLoop();
  ASSERT_EQ(ReadLine(), kReady);
  Send(request(1, "sleep", "300"));
  Send(request(2, "sleep", "0"));
  EXPECT_EQ(ReadLine(), R"({"jsonrpc":"2.0","id":2,"result":0})");
  EXPECT_EQ(ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":300})");
}

TEST_F(PipeServerTest, ThirtyThirdLineWaitsInTheInputUntilASlotFrees) {
  StartLoop();
  ASSERT_EQ(ReadLine(), kReady);
  for (int i = 1; i <= 32; ++i) Send(request(i, "gate"));
  ASSERT_TRUE(gate_.WaitEntered(32));
  std::string line33 = request(33, "ping");
  Send(line33);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gate_.entered(), 32);
  EXPECT_EQ(Unread(), static_cast<int>(line33.size() + 1)) << "the 33rd line must stay unread";
  EXPECT_EQ(server_->WorkerCount(), 32u);

  gate_.ReleaseOne();
  auto first = ReadLine();
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->find(R"("result":true)"), std::string::npos) << *first;
  EXPECT_EQ(ReadLine(), pong(33));
  EXPECT_EQ(Unread(), 0);
  EXPECT_EQ(server_->WorkerCount(), 32u) << "the freed worker serves the next line";

  gate_.ReleaseAll();
  std::set<std::string> rest;
  for (int i = 0; i < 31; ++i) {
    auto line = ReadLine();
    ASSERT_TRUE(line.has_value());
    rest.insert(*line);
  }
  EXPECT_EQ(rest.size(), 31u);
}

TEST_F(PipeServerTest, ManyRequestsShareTheFixedPool) {
  StartLoop();
  ASSERT_EQ(ReadLine(), kReady);
  constexpr int kCount = 2000;
  std::thread writer([&] {
    for (int i = 1; i <= kCount; ++i) Send(request(i, i % 2 ? "ping" : "sleep", "0"));
  });
  std::set<std::string> seen;
  for (int i = 0; i < kCount; ++i) {
    auto line = ReadLine();
    ASSERT_TRUE(line.has_value()) << "after " << i << " responses";
    seen.insert(*line);
  }
  writer.join();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
  EXPECT_LE(server_->WorkerCount(), Server::kMaxInFlight);
  EXPECT_EQ(seen.count(pong(1)), 1u);
  EXPECT_EQ(seen.count(R"({"jsonrpc":"2.0","id":2000,"result":0})"), 1u);
}

TEST_F(PipeServerTest, ConcurrentLongResponsesNeverInterleave) {
  const std::string payload(200000, 'z');
  server_->RegisterHandler("big", [&payload](const Context&, std::string_view) -> Result<std::string> {
    return "\"" + payload + "\"";
  });
  StartLoop();
  ASSERT_EQ(ReadLine(), kReady);
  for (int i = 1; i <= 32; ++i) Send(request(i, "big"));
  std::set<int64_t> ids;
  for (int i = 0; i < 32; ++i) {
    auto line = ReadLine();
    ASSERT_TRUE(line.has_value());
    auto v = json::Parse(*line);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->at("result").as_string().size(), payload.size());
    ids.insert(v->at("id").as_int64());
  }
  EXPECT_EQ(ids.size(), 32u);
}

TEST_F(PipeServerTest, CancellationIsNoticedAfterTheNextLine) {
  StartLoop();
  ASSERT_EQ(ReadLine(), kReady);
  std::this_thread::sleep_for(50ms);  // let the loop block in its read
  ctx_.Cancel();
  EXPECT_EQ(LoopResult(150ms), std::nullopt) << "a blocked read is not interrupted";
  Send(request(1, "ping"));
  auto res = LoopResult();
  ASSERT_TRUE(res.has_value());
  ASSERT_FALSE(*res);
  EXPECT_EQ(res->error().message(), "context canceled");
  EXPECT_EQ(res->error().kind(), ErrorKind::kCancelled);
}

// The input is then held by a pool thread, not by Start's own thread: the
// cancellation still waits for the line being read, and still ends Start.
TEST_F(PipeServerTest, CancellationDuringAWorkersReadIsNoticedAfterTheNextLine) {
  StartLoop();
  ASSERT_EQ(ReadLine(), kReady);
  Send(request(1, "ping"));
  ASSERT_EQ(ReadLine(), pong(1));
  std::this_thread::sleep_for(50ms);  // let a worker block in its read
  ctx_.Cancel();
  EXPECT_EQ(LoopResult(150ms), std::nullopt) << "a blocked read is not interrupted";
  Send(request(2, "ping"));
  auto res = LoopResult();
  ASSERT_TRUE(res.has_value());
  ASSERT_FALSE(*res);
  EXPECT_EQ(res->error().message(), "context canceled");
}

// Requests one after another need one thread serving and one reading. A
// line that arrives before the thread that answered the last one is back
// may start one more; each further thread needs all the free ones to be
// that late at once. The pool must not grow with the number of requests.
TEST_F(PipeServerTest, SequentialRequestsDoNotGrowThePool) {
  StartLoop();
  ASSERT_EQ(ReadLine(), kReady);
  for (int i = 1; i <= 50; ++i) {
    Send(request(i, "ping"));
    ASSERT_EQ(ReadLine(), pong(i));
  }
  EXPECT_LE(server_->WorkerCount(), 8u);
}

// With every slot busy, lines that arrive together wait in the buffer; a
// single slot freed serves all of them, one after another, on the thread
// that freed it.
TEST_F(PipeServerTest, OneFreedSlotDrainsTheBufferedLines) {
  StartLoop();
  ASSERT_EQ(ReadLine(), kReady);
  for (int i = 1; i <= 32; ++i) Send(request(i, "gate"));
  ASSERT_TRUE(gate_.WaitEntered(32));
  gate_.ReleaseOne();
  ASSERT_TRUE(ReadLine().has_value());
  std::this_thread::sleep_for(50ms);  // the freed thread now reads the input
  std::string batch;
  for (int i = 33; i <= 40; ++i) batch += request(i, i == 40 ? "gate" : "ping") + "\n";
  SendRaw(batch);
  for (int i = 33; i < 40; ++i) EXPECT_EQ(ReadLine(), pong(i));
  ASSERT_TRUE(gate_.WaitEntered(33));
  EXPECT_EQ(Unread(), 0);
  EXPECT_EQ(server_->WorkerCount(), 32u);
  // The last line holds the freed slot again: the next one stays unread.
  std::string line41 = request(41, "ping");
  Send(line41);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Unread(), static_cast<int>(line41.size() + 1));
  gate_.ReleaseOne();
  ASSERT_TRUE(ReadLine().has_value());
  EXPECT_EQ(ReadLine(), pong(41));
}

TEST_F(PipeServerTest, CancellationEndsTheWaitForASlot) {
  StartLoop();
  ASSERT_EQ(ReadLine(), kReady);
  for (int i = 1; i <= 33; ++i) Send(request(i, "gate"));
  ASSERT_TRUE(gate_.WaitEntered(32));
  EXPECT_EQ(LoopResult(100ms), std::nullopt);
  ctx_.Cancel();
  auto res = LoopResult();
  ASSERT_TRUE(res.has_value());
  ASSERT_FALSE(*res);
  EXPECT_EQ(res->error().message(), "context canceled");
  EXPECT_EQ(gate_.entered(), 32) << "the waiting line is not served";
}

// Over the pipe a response goes out in parts (a success's result text is
// not copied into a line); the bytes must still be those of HandleLine.
TEST_F(PipeServerTest, WritesTheLinesHandleLineGives) {
  const std::string huge = "\"" + std::string(3 << 20, 'h') + "\"";  // many pipe buffers
  server_->RegisterHandler("empty", [](const Context&, std::string_view) -> Result<std::string> {
    return std::string();
  });
  server_->RegisterHandler("huge", [&huge](const Context&, std::string_view) -> Result<std::string> {
    return huge;
  });
  server_->RegisterHandler("fail", [](const Context&, std::string_view) -> Result<std::string> {
    return Error("inner").wrap("outer");
  });
  server_->RegisterHandler("unwritable", [](const Context&, std::string_view) -> Result<std::string> {
    return Error("marshal error", ErrorKind::kMarshal);
  });
  server_->RegisterHandler("throws", [](const Context&, std::string_view) -> Result<std::string> {
    throw std::runtime_error("boom");
  });
  const std::string lines[] = {
      request(1, "ping"),
      request(9223372036854775807, "ping"),
      request(-5, "empty"),
      request(3, "huge"),
      request(4, "fail"),
      request(5, "unwritable"),
      request(6, "throws"),
      request(7, "missing"),
      R"({"jsonrpc":"1.0","id":8,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":"x"})",
      "{",
  };
  StartLoop();
  ASSERT_EQ(ReadLine(), kReady);
  for (const auto& line : lines) {
    std::string want = server_->HandleLine(ctx_, line);
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(want.back(), '\n');
    want.pop_back();
    Send(line);
    auto got = ReadLine();
    ASSERT_TRUE(got.has_value()) << line.substr(0, 80);
    EXPECT_EQ(got->size(), want.size()) << line.substr(0, 80);
    EXPECT_TRUE(*got == want) << line.substr(0, 80) << "\n got: " << got->substr(0, 200);
  }
  EXPECT_EQ(ReadLine(100ms), std::nullopt);
}

// Rounds of a few requests more than there are slots, each taking long
// enough that the read loop waits for a slot several times a round, with
// the workers asleep between rounds; a lost wake-up shows as a missing
// response.
TEST_F(PipeServerTest, RepeatedFullRoundsLoseNoWakeUp) {
  StartLoop();
  ASSERT_EQ(ReadLine(), kReady);
  constexpr int kRounds = 100;
  constexpr int kPerRound = static_cast<int>(Server::kMaxInFlight) + 4;
  int id = 0;
  for (int r = 0; r < kRounds; ++r) {
    std::string batch;
    for (int i = 0; i < kPerRound; ++i) batch += request(++id, "sleep", "1") + "\n";
    SendRaw(batch);
    for (int i = 0; i < kPerRound; ++i) {
      auto line = ReadLine();
      ASSERT_TRUE(line.has_value()) << "round " << r << ", response " << i;
    }
  }
  EXPECT_EQ(server_->WorkerCount(), Server::kMaxInFlight);
}

TEST_F(PipeServerTest, MethodsCanBeRegisteredWhileRunning) {
  StartLoop();
  ASSERT_EQ(ReadLine(), kReady);
  Send(request(1, "late"));
  EXPECT_EQ(ReadLine(), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method 'late' not found"}})");
  server_->RegisterHandler("late", [](const Context&, std::string_view) -> Result<std::string> {
    return std::string("1");
  });
  Send(request(2, "late"));
  EXPECT_EQ(ReadLine(), R"({"jsonrpc":"2.0","id":2,"result":1})");
}

}  // namespace
}  // namespace kestrum::protocol
