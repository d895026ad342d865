// Response lines built directly: the success line and its three parts
// (envelope head, result text, tail) against the same envelope written
// field by field with json::JsonWriter.
#include "protocol/request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/json.h"

namespace kestrum::protocol {
namespace {

// The success envelope as the writer produces it, the reference for the
// hand-built head.
std::string writtenSuccessLine(int64_t id, std::string_view resultJson) {
  std::string out;
  json::JsonWriter w(out);
  w.BeginObject();
  w.Field("jsonrpc", "2.0");
  w.Field("id", id);
  w.Key("result");
  w.Raw(resultJson.empty() ? std::string_view("null") : resultJson);
  w.EndObject();
  return out + "\n";
}

TEST(SuccessLineTest, PartsMakeTheWrittenEnvelope) {
  const std::string big = "\"" + std::string(100000, 'r') + "\"";
  const struct {
    const char* name;
    int64_t id;
    std::string result;
  } cases[] = {
      {"zero id", 0, R"({"status":"pong"})"},
      {"small id", 7, "true"},
      {"negative id", -42, "[1,2]"},
      {"largest id", std::numeric_limits<int64_t>::max(), "1"},
      {"smallest id", std::numeric_limits<int64_t>::min(), "1"},
      {"empty result is null", 3, ""},
      {"result null", 4, "null"},
      {"large result", 5, big},
  };
  for (const auto& c : cases) {
    const std::string want = writtenSuccessLine(c.id, c.result);
    EXPECT_EQ(SuccessLine(c.id, c.result), want) << c.name;
    SuccessHead head(c.id);
    std::string joined = std::string(head.text()) + std::string(SuccessBody(c.result)) +
                         std::string(kSuccessTail);
    EXPECT_EQ(joined, want) << c.name;
  }
  EXPECT_EQ(SuccessHead(-9223372036854775807 - 1).text(),
            R"({"jsonrpc":"2.0","id":-9223372036854775808,"result":)");
}

}  // namespace
}  // namespace kestrum::protocol
