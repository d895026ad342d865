// Stops and restarts the test server while a connector is in use. It
// disturbs every other test against the same server, so it only runs when
// KESTRUM_TEST_ALLOW_RESTART=1. Run it alone:
//   KESTRUM_TEST_ALLOW_RESTART=1 scripts/with-postgres.sh
//     build/tests/connector_tests --gtest_filter='PostgresRestart.*'
// (one command line).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "connector/postgres.h"
#include "test_db.h"

namespace kestrum::connector {
namespace {

// Runs a pg_ctl command line as the postgres user when we are root.
int pgCtl(const std::string& args) {
  std::string bin = std::string(std::getenv("KESTRUM_TEST_PGBIN")) + "/pg_ctl";
  std::string cmd = (::geteuid() == 0 ? "runuser -u postgres -- " : "") + bin + " " + args +
                    " >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

std::string portOf(const std::string& url) {
  std::size_t at = url.rfind('@');
  std::size_t colon = url.find(':', at);
  std::size_t slash = url.find('/', colon);
  return url.substr(colon + 1, slash - colon - 1);
}

TEST(PostgresRestart, ErrorsWhileDownAndRecoveryAfterwards) {
  KS_REQUIRE_DB();
  const char* allow = std::getenv("KESTRUM_TEST_ALLOW_RESTART");
  const char* data = std::getenv("KESTRUM_TEST_PGDATA");
  if (allow == nullptr || std::string(allow) != "1" || data == nullptr ||
      std::getenv("KESTRUM_TEST_PGBIN") == nullptr)
    GTEST_SKIP() << "set KESTRUM_TEST_ALLOW_RESTART=1 to stop and restart the test server";

  Context ctx;
  auto conn = testing::Connected(testing::DatabaseUrl(), {4, 2, 0, 0}, ctx);
  ASSERT_TRUE(conn);
  auto tx = conn->BeginTx(ctx, {});  // a connection in use across the restart
  ASSERT_TRUE(tx);
  ASSERT_TRUE(conn->Execute(ctx, "SELECT 1", {}));
  // A read the connection keeps prepared.
  const std::string read = "SELECT $1::int AS one";
  for (int i = 0; i < 3; ++i) {
    std::string out;
    ASSERT_TRUE(conn->QueryJson(ctx, read, {bj::value(1)}, RowShape::kFirst, out));
  }

  const std::string dir = std::string(data).substr(0, std::string(data).rfind('/'));
  ASSERT_EQ(pgCtl("-D " + std::string(data) + " -m fast -w stop"), 0);

  for (int i = 0; i < 3; ++i) {
    auto r = conn->Query(ctx, "SELECT 1 AS one", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "could not connect to server: Connection refused");
    EXPECT_EQ(r.error().kind(), ErrorKind::kConnectionLost);
  }
  EXPECT_FALSE((*tx)->Execute(ctx, "SELECT 1", {}));

  const std::string opts = "-c listen_addresses=127.0.0.1 -p " +
                           portOf(testing::DatabaseUrl()) + " -k " + dir +
                           " -c fsync=off -c synchronous_commit=off -c full_page_writes=off "
                           "-c max_connections=200";
  ASSERT_EQ(pgCtl("-D " + std::string(data) + " -l " + dir + "/server.log -w -t 60 -o \"" +
                  opts + "\" start"),
            0);

  for (int i = 0; i < 5; ++i) {
    auto r = conn->QueryRow(ctx, "SELECT 1 AS one", {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->rows[0].as_object().at("one"), 1);
    std::string out;
    auto j = conn->QueryJson(ctx, read, {bj::value(i)}, RowShape::kFirst, out);
    ASSERT_TRUE(j) << j.error().message();
    EXPECT_EQ(out, R"({"one":)" + std::to_string(i) + "}");
  }
  tx->reset();
  PoolStats s = conn->GetPoolStats();
  EXPECT_EQ(s.inUse, 0);
  EXPECT_EQ(s.openConnections, 1);
}

}  // namespace
}  // namespace kestrum::connector
