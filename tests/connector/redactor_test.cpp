#include "connector/conn_settings.h"
#include "connector/redactor.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kestrum::connector {
namespace {

TEST(Redactor, RemovesAddressesAndHints) {
  Redactor r({"s3cret"}, {"db.internal", "10.0.0.5", "5433"});
  struct Case { const char* in; const char* want; };
  const Case cases[] = {
      {"connection to server at \"db.internal\" (10.0.0.5), port 5433 failed: Connection "
       "refused\n\tIs the server running on that host and accepting TCP/IP connections?\n",
       "Connection refused"},
      {"connection to server at \"localhost\" (::1), port 5432 failed: Connection refused\n"
       "\tIs the server running on that host and accepting TCP/IP connections?\n"
       "connection to server at \"localhost\" (127.0.0.1), port 5432 failed: Connection refused\n"
       "\tIs the server running on that host and accepting TCP/IP connections?\n",
       "Connection refused"},
      {"connection to server on socket \"/tmp/.s.PGSQL.5432\" failed: No such file or directory\n"
       "\tIs the server running locally and accepting connections on that socket?\n",
       "No such file or directory"},
      {"connection to server at \"db.internal\" (10.0.0.5), port 5433 failed: FATAL:  password "
       "authentication failed for user \"bob\"\n",
       "FATAL: password authentication failed for user \"bob\""},
      {"could not translate host name \"db.internal\" to address: Name or service not known\n",
       "could not translate host name to address: Name or service not known"},
      {"server closed the connection unexpectedly\n\tThis probably means the server terminated "
       "abnormally\n\tbefore or while processing the request.\n",
       "server closed the connection unexpectedly"},
      {"timeout expired\nConnection refused\n", "timeout expired; Connection refused"},
      {"something about \"db.internal\" and \"other\"", "something about \"***\" and \"other\""},
      {"the password s3cret leaked", "the password *** leaked"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Clean(c.in), c.want) << c.in;
}

TEST(ParseConnSettings, InvalidStringsNeverEchoTheirParts) {
  struct Case { const char* dsn; const char* want; };
  const Case cases[] = {
      {"host=a password=hunter2 oops",
       "invalid connection string: missing \"=\" after \"***\" in connection info string"},
      {"host=a password=hunter2 bogus=1",
       "invalid connection string: invalid connection option \"***\""},
      {"postgres://u:hunter2@h/db?bogus=1",
       "invalid connection string: invalid URI query parameter: \"***\""},
      {"postgres://u:hunter2@[::1/db",
       "invalid connection string: end of string reached when looking for matching \"]\" in "
       "IPv6 host address in URI: \"***\""},
  };
  for (const auto& c : cases) {
    auto r = ParseConnSettings(c.dsn);
    ASSERT_FALSE(r) << c.dsn;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos);
  }
}

TEST(ParseConnSettings, CollectsSecretsAndTimeout) {
  auto r = ParseConnSettings("postgres://bob:hunter2@db1.example,db2.example:6000/app?connect_timeout=1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->connectTimeoutSec, 2);  // libpq's minimum
  EXPECT_EQ(r->redactor.Clean("x hunter2 \"db2.example\" \"6000\" \"db1.example\" \"app\""),
            "x *** \"***\" \"***\" \"***\" \"app\"");

  auto kv = ParseConnSettings("host=h port=5 password='p w' connect_timeout=30");
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->connectTimeoutSec, 30);
  EXPECT_EQ(kv->redactor.Clean("a p w b \"h\" \"5\""), "a *** b \"***\" \"***\"");
  EXPECT_EQ(kv->redactor.Clean("host=h port=5 password='p w' connect_timeout=30 and more"),
            "*** and more");
}

TEST(ParseConnSettings, TimeoutFromTheEnvironmentUnlessGiven) {
  ::setenv("PGCONNECT_TIMEOUT", "7", 1);
  auto env = ParseConnSettings("host=h");
  auto own = ParseConnSettings("host=h connect_timeout=0");
  auto bad = ParseConnSettings("host=h connect_timeout=soon");
  ::unsetenv("PGCONNECT_TIMEOUT");
  ASSERT_TRUE(env && own && bad);
  EXPECT_EQ(env->connectTimeoutSec, 7);
  EXPECT_EQ(own->connectTimeoutSec, 0);
  EXPECT_EQ(bad->connectTimeoutSec, 0);
}

// statement_cache_size is taken out of the URL before libpq sees it.
TEST(ParseConnSettings, StatementCacheSizeFromTheUrl) {
  struct Case {
    const char* dsn;
    const char* wantDsn;
    std::size_t wantSize;
  };
  const Case cases[] = {
      {"postgres://u:pw@h/db?sslmode=disable&statement_cache_size=0&application_name=x",
       "postgres://u:pw@h/db?sslmode=disable&application_name=x", 0},
      {"postgresql://h/db?statement_cache_size=12", "postgresql://h/db", 12},
      {"postgres://h/db?statement_cache_size=1&statement%5Fcache%5Fsize=%37", "postgres://h/db", 7},
      {"postgres://h/db?sslmode=disable", "postgres://h/db?sslmode=disable",
       ConnSettings::kDefaultStatementCacheSize},
      {"host=h dbname=db", "host=h dbname=db", ConnSettings::kDefaultStatementCacheSize},
  };
  for (const Case& c : cases) {
    auto r = ParseConnSettings(c.dsn);
    ASSERT_TRUE(r) << c.dsn << ": " << r.error().message();
    EXPECT_EQ(r->dsn, c.wantDsn);
    EXPECT_EQ(r->statementCacheSize, c.wantSize) << c.dsn;
  }
}

TEST(ParseConnSettings, StatementCacheSizeErrors) {
  const char* kUrlError =
      "invalid connection string: statement_cache_size must be a whole number of 0 or more";
  struct Case {
    const char* dsn;
    const char* env;  // KESTRUM_STATEMENT_CACHE_SIZE when not null
    const char* want;
  };
  const Case cases[] = {
      {"postgres://u:hunter2@h/db?statement_cache_size=-1", nullptr, kUrlError},
      {"postgres://u:hunter2@h/db?statement_cache_size=many", nullptr, kUrlError},
      {"postgres://u:hunter2@h/db?statement_cache_size=", nullptr, kUrlError},
      {"postgres://u:hunter2@h/db?statement_cache_size", "5", kUrlError},
      {"postgres://u:hunter2@h/db", "ten",
       "invalid KESTRUM_STATEMENT_CACHE_SIZE: must be a whole number of 0 or more"},
      {"postgres://u:hunter2@h/db", " 1",
       "invalid KESTRUM_STATEMENT_CACHE_SIZE: must be a whole number of 0 or more"},
      // Only the URL form takes the parameter.
      {"host=h password=hunter2 statement_cache_size=0", nullptr,
       "invalid connection string: invalid connection option \"***\""},
  };
  for (const Case& c : cases) {
    if (c.env != nullptr) ::setenv("KESTRUM_STATEMENT_CACHE_SIZE", c.env, 1);
    auto r = ParseConnSettings(c.dsn);
    ::unsetenv("KESTRUM_STATEMENT_CACHE_SIZE");
    ASSERT_FALSE(r) << c.dsn;
    EXPECT_EQ(r.error().message(), c.want) << c.dsn;
  }
}

}  // namespace
}  // namespace kestrum::connector
