// Connecting to a server that accepts the connection and then never
// answers: the attempt ends by connect_timeout or by cancellation. No
// PostgreSQL needed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "connector/postgres.h"
#include "test_db.h"

namespace kestrum::connector {
namespace {

using namespace std::chrono_literals;

// A loopback socket that listens but never accepts: the kernel completes
// the TCP handshake, nobody ever replies.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "cannot listen on loopback";
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string url(const std::string& extra) const {
    return "postgres://kuser:topsecret@127.0.0.1:" + std::to_string(port_) +
           "/db?sslmode=disable" + extra;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ConnectTimeout, SilentServerTimesOut) {
  SilentServer server;
  auto conn = NewPostgresConnector(server.url("&connect_timeout=1"), {});
  Context ctx;
  auto start = std::chrono::steady_clock::now();
  Status st = conn->Connect(ctx);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to ping postgres: could not connect to server: timeout expired");
  EXPECT_GE(took, 1900ms);  // libpq's minimum of two seconds
  EXPECT_LT(took, 10s);
}

TEST(ConnectTimeout, CancellationEndsTheAttempt) {
  SilentServer server;
  auto conn = NewPostgresConnector(server.url(""), {});
  Context ctx;
  auto start = std::chrono::steady_clock::now();
  Status st;
  {
    testing::CancelAfter cancel(ctx, 100ms);
    st = conn->Connect(ctx);
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to ping postgres: context canceled");
  EXPECT_EQ(st.error().kind(), ErrorKind::kCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace kestrum::connector
