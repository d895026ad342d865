// The checked examples of docs/*.md: how they are found in the Markdown
// text and how an answer is compared with the one a page shows. Pure
// (text in, records out); doc_examples_test.cpp runs them against the
// real engine.
//
// The convention, as docs/README.md states it for writers:
//
//   ```jsonrpc [empty|nodb]
//   --> {request line, sent as it is}
//   <-- {the answer line expected, compared byte for byte}
//   ```
//
// A block runs against an engine started for it alone, in a working
// directory of its own holding docs/examples/schema.kestrum as
// schema.kestrum, over a PostgreSQL schema of its own: by default with the
// fixture schema pushed and docs/examples/data.sql loaded; with `empty`
// nothing is created; with `nodb` the engine starts without a database.
// Lines run in order: `-->` sends, `<--` reads the next answer line. A
// block whose first line is `<--` shows the ready line.
//
// A fence is a line starting with three or more backticks; it is closed
// by a line of exactly the same backticks, so a block fenced with four
// can show a jsonrpc block without being one.
//
// A fenced block of any language whose info string has `file=NAME` is
// not run: its text is written to NAME (a relative path) in the working
// directory of the next `jsonrpc` block, before that block's engine
// starts.
//
// Placeholders, for values that differ between runs: `"<any>"` in an
// answer matches any one JSON value; `"<$name>"` in an answer matches any
// one JSON value and keeps it, and `"<$name>"` in a later request line of
// the same block is replaced by the kept value's JSON text.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::e2e::docs {

enum class Setup { kFixture, kEmpty, kNoDatabase };

struct ExampleLine {
  bool request = false;  // "-->" rather than "<--"
  std::string text;      // after the arrow and one space
  std::size_t lineNo = 0;
};

struct FileBlock {
  std::string name;
  std::string text;
};

struct ExampleBlock {
  std::size_t lineNo = 0;  // of the opening fence
  Setup setup = Setup::kFixture;
  std::vector<FileBlock> files;  // the file= blocks since the previous example
  std::vector<ExampleLine> lines;
};

struct ParsedPage {
  std::vector<ExampleBlock> blocks;
  // "line N: why", for text that breaks the convention (unknown option,
  // a line without an arrow, an unclosed fence, a file= block that no
  // example follows).
  std::vector<std::string> faults;
};

inline std::vector<std::string_view> splitWords(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

inline ParsedPage ParsePage(std::string_view md) {
  ParsedPage page;
  std::vector<FileBlock> pendingFiles;
  std::size_t pendingLine = 0;
  // The open fence: kind of block and where it began.
  enum class Open { kNone, kOther, kExample, kFile } open = Open::kNone;
  std::size_t openLine = 0;
  std::string fenceOf;  // the backticks that opened it; the same line closes it
  ExampleBlock example;
  FileBlock file;
  std::size_t lineNo = 0;
  std::istringstream in{std::string(md)};
  for (std::string text; std::getline(in, text);) {
    const std::string_view line = text;
    ++lineNo;
    const std::size_t ticks = std::min(line.find_first_not_of('`'), line.size());
    if (open == Open::kNone) {
      if (ticks < 3) continue;
      openLine = lineNo;
      fenceOf = std::string(line.substr(0, ticks));
      std::vector<std::string_view> words = splitWords(line.substr(ticks));
      std::string_view lang = words.empty() ? std::string_view() : words.front();
      open = Open::kOther;
      for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i].substr(0, 5) == "file=") {
          open = Open::kFile;
          file = FileBlock{std::string(words[i].substr(5)), {}};
        }
      }
      if (open == Open::kFile) {
        if (pendingFiles.empty()) pendingLine = lineNo;
        continue;
      }
      if (lang != "jsonrpc") continue;
      open = Open::kExample;
      example = ExampleBlock{lineNo, Setup::kFixture, std::move(pendingFiles), {}};
      pendingFiles.clear();
      for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "empty") {
          example.setup = Setup::kEmpty;
        } else if (words[i] == "nodb") {
          example.setup = Setup::kNoDatabase;
        } else {
          page.faults.push_back("line " + std::to_string(lineNo) + ": unknown option '" +
                                std::string(words[i]) + "'");
        }
      }
      continue;
    }
    if (line == fenceOf) {
      if (open == Open::kExample) page.blocks.push_back(std::move(example));
      if (open == Open::kFile) pendingFiles.push_back(std::move(file));
      open = Open::kNone;
      continue;
    }
    if (open == Open::kFile) {
      file.text.append(line).push_back('\n');
    } else if (open == Open::kExample && !line.empty()) {
      std::string_view arrow = line.substr(0, 4);
      if (arrow == "--> " || arrow == "<-- ") {
        example.lines.push_back({arrow == "--> ", std::string(line.substr(4)), lineNo});
      } else {
        page.faults.push_back("line " + std::to_string(lineNo) +
                              ": an example line starts with \"--> \" or \"<-- \"");
      }
    }
  }
  if (open != Open::kNone) {
    page.faults.push_back("line " + std::to_string(openLine) + ": the block is not closed");
  }
  if (!pendingFiles.empty()) {
    page.faults.push_back("line " + std::to_string(pendingLine) +
                          ": a file= block without a jsonrpc block after it");
  }
  return page;
}

// The end of the JSON value that starts at s[i] (which is not white
// space), for text that is valid JSON; npos when there is none.
inline std::size_t EndOfValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  auto endOfString = [&](std::size_t k) {
    for (++k; k < s.size(); ++k) {
      if (s[k] == '\\') {
        ++k;
      } else if (s[k] == '"') {
        return k + 1;
      }
    }
    return std::string_view::npos;
  };
  const char c = s[i];
  if (c == '"') return endOfString(i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      if (s[i] == '"') {
        i = endOfString(i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (s[i] == '{' || s[i] == '[') ++depth;
      if (s[i] == '}' || s[i] == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  if (c == ',' || c == '}' || c == ']' || c == ':') return std::string_view::npos;
  std::size_t j = i;
  while (j < s.size() && s[j] != ',' && s[j] != '}' && s[j] != ']' && s[j] != ' ') ++j;
  return j;
}

// At s[i]: the placeholder "<any>" (name empty) or "<$name>", and its
// length; nullopt when there is none.
struct Placeholder {
  std::string name;
  std::size_t length = 0;
};
inline std::optional<Placeholder> PlaceholderAt(std::string_view s, std::size_t i) {
  constexpr std::string_view kAny = "\"<any>\"";
  if (s.substr(i, kAny.size()) == kAny) return Placeholder{{}, kAny.size()};
  if (s.substr(i, 3) != "\"<$") return std::nullopt;
  std::size_t j = i + 3;
  while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
  if (j == i + 3 || s.substr(j, 2) != ">\"") return std::nullopt;
  return Placeholder{std::string(s.substr(i + 3, j - i - 3)), j + 2 - i};
}

using Kept = std::map<std::string, std::string, std::less<>>;

// Whether `actual` is `expected` with each placeholder standing for one
// JSON value; the values of named placeholders are added to `kept`
// (left as it was on a mismatch).
inline bool AnswerMatches(std::string_view expected, std::string_view actual, Kept& kept) {
  Kept found;
  std::size_t e = 0, a = 0;
  while (e < expected.size()) {
    if (auto ph = PlaceholderAt(expected, e)) {
      std::size_t end = EndOfValue(actual, a);
      if (end == std::string_view::npos) return false;
      if (!ph->name.empty()) found[ph->name] = std::string(actual.substr(a, end - a));
      a = end;
      e += ph->length;
      continue;
    }
    if (a >= actual.size() || expected[e] != actual[a]) return false;
    ++e;
    ++a;
  }
  if (a != actual.size()) return false;
  for (auto& [k, v] : found) kept[k] = std::move(v);
  return true;
}

// `request` with every "<$name>" replaced by its kept value; a name not
// kept is left as it is.
inline std::string FillRequest(std::string_view request, const Kept& kept) {
  std::string out;
  std::size_t i = 0;
  while (i < request.size()) {
    if (auto ph = PlaceholderAt(request, i); ph && !ph->name.empty()) {
      if (auto it = kept.find(ph->name); it != kept.end()) {
        out.append(it->second);
        i += ph->length;
        continue;
      }
    }
    out.push_back(request[i++]);
  }
  return out;
}

}  // namespace kestrum::e2e::docs
