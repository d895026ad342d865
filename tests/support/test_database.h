// The throwaway PostgreSQL server of scripts/with-postgres.sh as tests see
// it: its URL (KESTRUM_TEST_DATABASE_URL), the skip when it is absent,
// names no other test uses, and URLs derived from it (another database,
// extra query parameters, a search_path). Header-only and free of libpq so
// that tests which reach the server only through the engine binary can use
// it; ScratchSchema (scratch_schema.h) builds on it with a connector.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kestrum::testing {

// The test database's URL, or nullptr when tests run without one (the
// variable unset or empty).
inline const char* DatabaseUrl() {
  const char* v = std::getenv("KESTRUM_TEST_DATABASE_URL");
  return v == nullptr || *v == '\0' ? nullptr : v;
}

// Skips the running test when there is no test database.
#define KS_REQUIRE_DB()                                                        \
  do {                                                                         \
    if (::kestrum::testing::DatabaseUrl() == nullptr)                          \
      GTEST_SKIP() << "KESTRUM_TEST_DATABASE_URL is not set";                  \
  } while (0)

// A name no other test (or test process) uses: prefix_<pid>_<n>.
inline std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> n{0};
  return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
}

// `s` as an identifier: letters and digits lower-cased, anything else "_".
inline std::string LowerIdent(std::string s) {
  for (char& c : s) {
    c = std::isalnum(static_cast<unsigned char>(c))
            ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
            : '_';
  }
  return s;
}

// LowerIdent(prefix + the running test's name), cut to fit a PostgreSQL
// name when longer than 60 bytes: the first 50 and a hash of the whole, so
// that tests whose names share a long start (the cases of one
// parameterised test, run at the same time) still get names of their own.
inline std::string TestSchemaName(const std::string& prefix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = LowerIdent(prefix + (info == nullptr ? "" : info->name()));
  if (name.size() <= 60) return name;
  uint32_t h = 2166136261u;
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", h);
  return name.substr(0, 50) + "_" + hex;
}

// `url` with one more query parameter, e.g. "application_name=x".
inline std::string WithParam(const std::string& url, std::string_view param) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + std::string(param);
}

// `url` naming database `db` instead of its own.
inline std::string WithDatabase(const std::string& url, const std::string& db) {
  std::size_t q = url.find('?');
  std::size_t slash = url.rfind('/', q);
  return url.substr(0, slash + 1) + db + (q == std::string::npos ? "" : url.substr(q));
}

// The connection parameter that makes `schema` a session's search path.
inline std::string SearchPathOption(const std::string& schema) {
  return "options=-csearch_path%3D" + schema;
}

// `url` whose sessions work in `schema`.
inline std::string WithSearchPath(const std::string& url, const std::string& schema) {
  return WithParam(url, SearchPathOption(schema));
}

}  // namespace kestrum::testing
