// Pieces of schema text shared by the tests that build schemas of their
// own: every test schema starts with the same datasource, PostgreSQL at
// DATABASE_URL. The models stay beside their tests: a model's fields decide
// the SQL and the answers a test checks, so two tests share a model only
// where they need exactly the same one.
#pragma once

#include <string_view>

namespace kestrum::testing {

// The datasource block of a test schema.
inline constexpr std::string_view kPostgresDatasource = R"(datasource db {
  provider = "postgresql"
  url      = env("DATABASE_URL")
}
)";

}  // namespace kestrum::testing
