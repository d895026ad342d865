/*
 * Turns a multi-line libpq message into one line without the configured secrets. Clean splits the
 * message, strips address forms from each line, drops repeats and joins the rest. Masking then
 * runs on the joined text, first for texts replaced anywhere, then for whole quoted spans. Both
 * lists are fixed at construction, and Clean only reads them.
 */
#include "connector/redactor.h"

#include <algorithm>

namespace kestrum::connector {

namespace {

constexpr std::string_view kMask = "***";

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  // An empty pattern matches at every position, so the loop below would insert text without end.
  if (what.empty()) return;
  for (std::size_t pos = s.find(what); pos != std::string::npos;
       pos = s.find(what, pos + with.size()))
    s.replace(pos, what.size(), with);
}

// Removes the address from the libpq line forms that carry one.
std::string stripAddress(std::string_view line) {
  constexpr std::string_view kServer = "connection to server ";
  constexpr std::string_view kFailed = " failed: ";
  // For example, 'connection to server at "db", port 5432 failed: timeout expired' becomes
  // 'timeout expired'. Without the " failed: " part the line goes on unchanged.
  if (line.substr(0, kServer.size()) == kServer) {
    std::size_t f = line.find(kFailed);
    if (f != std::string_view::npos) return std::string(line.substr(f + kFailed.size()));
  }
  for (std::string_view lead : {std::string_view("could not translate host name \""),
                                std::string_view("could not translate Unix-domain socket path \"")}) {
    if (line.substr(0, lead.size()) != lead) continue;
    constexpr std::string_view kTo = "\" to address: ";
    // Searching for the closing quote together with the words after it finds where the name ends:
    // 'could not translate host name "db" to address: Unknown host' loses '"db"' and keeps the
    // reason.
    std::size_t t = line.find(kTo, lead.size());
    if (t == std::string_view::npos) break;
    std::string out(lead.substr(0, lead.size() - 2));  // without ` "`
    out.append(" to address: ").append(line.substr(t + kTo.size()));
    return out;
  }
  return std::string(line);
}

}  // namespace

// Pairs quotes from left to right and keeps the quotes themselves. An opening quote without a
// partner ends the loop, and the rest is copied as it is.
std::string MaskQuoted(std::string_view in, const std::function<bool(std::string_view)>& fn) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t open = in.find('"', i);
    if (open == std::string_view::npos) break;
    std::size_t close = in.find('"', open + 1);
    if (close == std::string_view::npos) break;
    std::string_view content = in.substr(open + 1, close - open - 1);
    out.append(in.substr(i, open + 1 - i));
    if (fn(content)) out.append(kMask);
    else out.append(content);
    out.push_back('"');
    i = close + 1;
  }
  out.append(in.substr(std::min(i, in.size())));
  return out;
}

// Dropping empty entries matters for the quoted list too, where one would mask every "" span.
Redactor::Redactor(std::vector<std::string> anywhere, std::vector<std::string> quoted) {
  for (auto& s : anywhere)
    if (!s.empty()) anywhere_.push_back(std::move(s));
  for (auto& s : quoted)
    if (!s.empty()) quoted_.push_back(std::move(s));
  // Longer secrets first, so that one containing another is masked whole.
  std::sort(anywhere_.begin(), anywhere_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string Redactor::Clean(std::string_view msg) const {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // After the last line start is size + 1, which ends the loop; a trailing newline gives one empty
  // piece, skipped below.
  while (start <= msg.size()) {
    std::size_t nl = msg.find('\n', start);
    if (nl == std::string_view::npos) nl = msg.size();
    std::string_view raw = msg.substr(start, nl - start);
    start = nl + 1;
    if (raw.empty() || raw[0] == '\t') continue;  // libpq's hint lines
    std::string line = stripAddress(raw);
    replaceAll(line, ":  ", ": ");  // "FATAL:  reason"
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    // Compared after stripping, so two addresses refused for the same reason leave one entry, in
    // order of first appearance.
    if (!line.empty() && std::find(lines.begin(), lines.end(), line) == lines.end())
      lines.push_back(std::move(line));
  }
  std::string joined;
  for (const auto& l : lines) {
    if (!joined.empty()) joined.append("; ");
    joined.append(l);
  }
  // Relies on the longest-first order: with "abc" before "abcdef", the longer secret would come
  // out as "***def".
  for (const auto& s : anywhere_) replaceAll(joined, s, kMask);
  if (!quoted_.empty()) {
    joined = MaskQuoted(joined, [this](std::string_view c) {
      // The whole span must be equal: with "5432" listed, a quoted "5432" is masked but "15432" is
      // not.
      return std::find(quoted_.begin(), quoted_.end(), c) != quoted_.end();
    });
  }
  return joined;
}

}  // namespace kestrum::connector
