#include "common/trace_context.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrum {
namespace {

TEST(TraceContext, ValidTraceparent) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", true},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00", true},
      {"00-0AF7651916CD43DD8448EB211C80319C-B7AD6B7169203331-01", false},
      {"01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", false},
      {"ff-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", false},
      {"00-00000000000000000000000000000000-b7ad6b7169203331-01", false},
      {"00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01", false},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-0g", false},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-", false},
      {"00_0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", false},
      {"00-0af7651916cd43dd8448eb211c80319c_b7ad6b7169203331-01", false},
      {"00-0af7651916cd43dd8448eb211c8031'c-b7ad6b7169203331-01", false},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-1", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidTraceparent(c.text), c.valid) << c.text;
}

TEST(TraceContext, CommentGoesAfterTheStatement) {
  const std::string t = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  EXPECT_EQ(WithTraceComment("SELECT 1", t), "SELECT 1 /*traceparent='" + t + "'*/");
  // A line comment at the end would swallow it: a new line first.
  EXPECT_EQ(WithTraceComment("SELECT 1 -- why", t), "SELECT 1 -- why\n/*traceparent='" + t + "'*/");
  EXPECT_EQ(WithTraceComment("SELECT 1 -- why\nFROM t", t),
            "SELECT 1 -- why\nFROM t /*traceparent='" + t + "'*/");
}

}  // namespace
}  // namespace kestrum
