// docs/settings.md names every environment variable the engine reads, and
// only those. The variables read are found in the source tree: string
// literals given to getenv, envText or EnvInt, and every "KESTRUM_..."
// literal (the names kept in constants). The documented ones are the
// first cells, written as `NAME`, of the rows of the page's tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "support/temp_dir.h"
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir(KESTRUM_SOURCE_DIR);

// The file's text; empty when it cannot be read (the comparison then fails).
std::string readText(const fs::path& p) { return kestrum::testing::ReadFile(p.string()); }

std::set<std::string> namesInCode() {
  static const std::regex kCall(R"re(\b(?:getenv|envText|EnvInt)\s*\(\s*"([A-Z][A-Z0-9_]*)")re");
  static const std::regex kLiteral(R"re("(KESTRUM_[A-Z0-9_]+)")re");
  std::set<std::string> out;
  for (const char* dir : {"src", "cmd"}) {
    for (const auto& e : fs::recursive_directory_iterator(kSourceDir / dir)) {
      const std::string ext = e.path().extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      const std::string text = readText(e.path());
      for (const std::regex* re : {&kCall, &kLiteral}) {
        for (std::sregex_iterator it(text.begin(), text.end(), *re), end; it != end; ++it) {
          out.insert((*it)[1].str());
        }
      }
    }
  }
  return out;
}

std::set<std::string> namesInDoc() {
  static const std::regex kRow(R"re(^\|\s*`([A-Z][A-Z0-9_]*)`\s*\|)re", std::regex::multiline);
  const std::string text = readText(kSourceDir / "docs" / "settings.md");
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), kRow), end; it != end; ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

std::string list(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out.append(out.empty() ? "" : ", ").append(n);
  return out;
}

TEST(SettingsDoc, NamesEveryVariableTheEngineReads) {
  const std::set<std::string> code = namesInCode();
  const std::set<std::string> doc = namesInDoc();
  // The extraction itself works: names the engine is known to read.
  ASSERT_TRUE(code.count("DATABASE_URL") && code.count("KESTRUM_STATEMENT_CACHE_SIZE"))
      << list(code);
  std::set<std::string> undocumented, unread;
  for (const auto& n : code) {
    if (!doc.count(n)) undocumented.insert(n);
  }
  for (const auto& n : doc) {
    if (!code.count(n)) unread.insert(n);
  }
  EXPECT_TRUE(undocumented.empty()) << "read by src/ or cmd/ but not in docs/settings.md: "
                                    << list(undocumented);
  EXPECT_TRUE(unread.empty()) << "in docs/settings.md but read nowhere in src/ or cmd/: "
                              << list(unread);
}

}  // namespace
