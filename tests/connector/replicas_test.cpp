// The pure parts of read replicas: the URL list and which failures send a
// read elsewhere. Routing, lag and health are tested end to end against a
// real streaming replica (tests/e2e/replica).
#include "connector/replicas.h"

#include <gtest/gtest.h>

namespace kestrum::connector {
namespace {

TEST(Replicas, SplitReplicaUrls) {
  struct Case {
    std::string_view list;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {" , ,", {}},
      {"postgres://a/db", {"postgres://a/db"}},
      {"postgres://a/db, postgres://b/db ,\tpostgres://c/db", {"postgres://a/db", "postgres://b/db", "postgres://c/db"}},
      {"postgres://a/db,,postgres://b/db,", {"postgres://a/db", "postgres://b/db"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitReplicaUrls(c.list), c.want) << c.list;
}

TEST(Replicas, ConnectionFaultsAreTheOnesAnotherServerMayNotHave) {
  struct Case {
    Error err;
    bool want;
  };
  const Case cases[] = {
      {Error("connection refused", ErrorKind::kDatabase), true},
      {Error("server closed the connection unexpectedly", ErrorKind::kDatabase), true},
      {Error("FATAL: terminating connection due to administrator command (SQLSTATE 57P01)",
             ErrorKind::kDatabase, "57P01"),
       true},
      {Error("FATAL: the database system is starting up (SQLSTATE 57P03)", ErrorKind::kDatabase, "57P03"), true},
      {Error("connection failure (SQLSTATE 08006)", ErrorKind::kDatabase, "08006"), true},
      {Error("query error: connection refused", ErrorKind::kDatabase).wrap("query error"), true},
      {Error("ERROR: relation \"x\" does not exist (SQLSTATE 42P01)", ErrorKind::kDatabase, "42P01"), false},
      {Error("ERROR: canceling statement due to user request (SQLSTATE 57014)", ErrorKind::kDatabase, "57014"),
       false},
      {Error("context canceled", ErrorKind::kCancelled), false},
      {Error("marshal error", ErrorKind::kMarshal), false},
      {Error("no database connection free"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplicaSet::IsConnectionFault(c.err), c.want) << c.err.message();
}

}  // namespace
}  // namespace kestrum::connector
