// Schemas for the migration tests, parsed and type-resolved like the
// engine does it.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "schema/model.h"
#include "schema/parser.h"
#include "schema/validator.h"

namespace kestrum::migration::testing {

inline schema::Schema ParseResolved(std::string_view text) {
  auto parsed = schema::Parse(text);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message());
  if (!parsed) return {};
  schema::Schema s = std::move(parsed).value();
  schema::ResolveFieldTypes(s);
  return s;
}

}  // namespace kestrum::migration::testing
