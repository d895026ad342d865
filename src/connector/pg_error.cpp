#include "connector/pg_error.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kestrum::connector {

namespace {

constexpr std::string_view kMask = "***";

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t pos = s.find(what); pos != std::string::npos;
       pos = s.find(what, pos + with.size()))
    s.replace(pos, what.size(), with);
}

// Applies `fn(content)` to every "quoted" span; when it returns true the
// content is replaced by the mask.
template <class Fn>
std::string maskQuoted(std::string_view in, Fn&& fn) {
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

// Removes the address from the libpq line forms that carry one.
std::string stripAddress(std::string_view line) {
  constexpr std::string_view kServer = "connection to server ";
  constexpr std::string_view kFailed = " failed: ";
  if (line.substr(0, kServer.size()) == kServer) {
    std::size_t f = line.find(kFailed);
    if (f != std::string_view::npos) return std::string(line.substr(f + kFailed.size()));
  }
  for (std::string_view lead : {std::string_view("could not translate host name \""),
                                std::string_view("could not translate Unix-domain socket path \"")}) {
    if (line.substr(0, lead.size()) != lead) continue;
    constexpr std::string_view kTo = "\" to address: ";
    std::size_t t = line.find(kTo, lead.size());
    if (t == std::string_view::npos) break;
    std::string out(lead.substr(0, lead.size() - 2));  // without ` "`
    out.append(" to address: ").append(line.substr(t + kTo.size()));
    return out;
  }
  return std::string(line);
}

}  // namespace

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
  while (start <= msg.size()) {
    std::size_t nl = msg.find('\n', start);
    if (nl == std::string_view::npos) nl = msg.size();
    std::string_view raw = msg.substr(start, nl - start);
    start = nl + 1;
    if (raw.empty() || raw[0] == '\t') continue;  // libpq's hint lines
    std::string line = stripAddress(raw);
    replaceAll(line, ":  ", ": ");  // "FATAL:  reason"
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (!line.empty() && std::find(lines.begin(), lines.end(), line) == lines.end())
      lines.push_back(std::move(line));
  }
  std::string joined;
  for (const auto& l : lines) {
    if (!joined.empty()) joined.append("; ");
    joined.append(l);
  }
  for (const auto& s : anywhere_) replaceAll(joined, s, kMask);
  if (!quoted_.empty()) {
    joined = maskQuoted(joined, [this](std::string_view c) {
      return std::find(quoted_.begin(), quoted_.end(), c) != quoted_.end();
    });
  }
  return joined;
}

Result<ConnSettings> ParseConnSettings(std::string dsn) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (opts == nullptr) {
    std::string reason = err != nullptr ? err : "out of memory";
    if (err != nullptr) PQfreemem(err);
    reason = reason.substr(0, reason.find('\n'));
    // The quoted parts may be pieces of the connection string, password
    // included; only one-character symbols ("=") are kept.
    reason = maskQuoted(reason, [](std::string_view c) {
      return !(c.size() == 1 && !std::isalnum(static_cast<unsigned char>(c[0])));
    });
    return Error("invalid connection string: " + reason);
  }
  std::vector<std::string> anywhere{dsn};
  std::vector<std::string> quoted;
  int timeout = 0;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || *o->val == '\0') continue;
    std::string_view key = o->keyword;
    std::string_view val = o->val;
    if (key == "password") {
      anywhere.emplace_back(val);
    } else if (key == "host" || key == "hostaddr" || key == "port") {
      std::size_t b = 0;
      while (b <= val.size()) {
        std::size_t c = val.find(',', b);
        if (c == std::string_view::npos) c = val.size();
        quoted.emplace_back(val.substr(b, c - b));
        b = c + 1;
      }
    } else if (key == "connect_timeout") {
      int v = 0;
      auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), v);
      if (ec == std::errc() && p == val.data() + val.size() && v > 0) timeout = std::max(v, 2);
    }
  }
  PQconninfoFree(opts);
  ConnSettings s;
  s.dsn = std::move(dsn);
  s.redactor = Redactor(std::move(anywhere), std::move(quoted));
  s.connectTimeoutSec = timeout;
  return s;
}

Error ResultError(const PGresult* res, const Redactor& r) {
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  if (state != nullptr && primary != nullptr) {
    const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (sev == nullptr) sev = PQresultErrorField(res, PG_DIAG_SEVERITY);
    if (sev == nullptr) sev = "ERROR";
    std::string m;
    m.append(sev).append(": ").append(primary).append(" (SQLSTATE ").append(state).append(")");
    return Error(std::move(m), ErrorKind::kDatabase, state);
  }
  std::string m = r.Clean(PQresultErrorMessage(res));
  if (m.empty()) m = "unknown database error";
  return Error(std::move(m), ErrorKind::kDatabase);
}

Error ClientError(const PGconn* conn, const Redactor& r) {
  std::string m = r.Clean(PQerrorMessage(conn));
  if (m.empty()) m = "connection error";
  return Error(std::move(m), ErrorKind::kDatabase);
}

}  // namespace kestrum::connector
