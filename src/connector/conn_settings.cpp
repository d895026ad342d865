/*
 * Turns a connection string into the settings used for dialling, together with the texts to be
 * masked in messages. ParseConnSettings first cuts the engine's own cache parameter out of the
 * URL, because libpq refuses URL parameters it does not know, then has libpq parse the rest and
 * walks the resulting options for the password, the addresses and the timeout. Environment
 * variables stand in for the cache size and the timeout when the string does not set them.
 */
#include "connector/conn_settings.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrum::connector {

namespace {

// A positive whole number of seconds, raised to libpq's minimum of 2; 0 for
// anything else.
int timeoutSeconds(std::string_view val) {
  int v = 0;
  auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), v);
  // from_chars stops at the first character it cannot use, so p must have reached the end: "10s"
  // gives 0, as do "-5" and a number too large for int, while "1" becomes 2.
  if (ec != std::errc() || p != val.data() + val.size() || v <= 0) return 0;
  return std::max(v, 2);
}

constexpr std::string_view kCacheSizeParam = "statement_cache_size";
constexpr const char* kCacheSizeEnv = "KESTRUM_STATEMENT_CACHE_SIZE";

// %XX escapes decoded; a malformed escape is kept as it is.
std::string percentDecoded(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Takes every statement_cache_size parameter out of the query of a
// URL-form `dsn` and returns the last one's decoded value; nullopt, with
// `dsn` untouched, when there is none.
std::optional<std::string> takeCacheSizeParam(std::string& dsn) {
  const std::string_view d = dsn;
  if (d.rfind("postgresql://", 0) != 0 && d.rfind("postgres://", 0) != 0) return std::nullopt;
  const std::size_t q = d.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::optional<std::string> value;
  std::string kept;
  for (std::size_t b = q + 1; b <= d.size();) {
    std::size_t e = d.find('&', b);
    if (e == std::string_view::npos) e = d.size();
    const std::string_view part = d.substr(b, e - b);
    const std::size_t eq = part.find('=');
    // The name is compared decoded, so statement%5Fcache_size matches too; other parts are kept in
    // their encoded form for libpq to decode.
    if (percentDecoded(part.substr(0, eq)) == kCacheSizeParam) {
      value = percentDecoded(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    } else if (!part.empty()) {
      if (!kept.empty()) kept.push_back('&');
      kept.append(part);
    }
    b = e + 1;
  }
  // d views dsn, so the new text is built in full before the assignment replaces it, and d must
  // not be used afterwards. "?a=1&statement_cache_size=5&b=2" becomes "?a=1&b=2".
  if (value) dsn = std::string(d.substr(0, q)) + (kept.empty() ? "" : "?" + kept);
  return value;
}

// Digits only: empty text, a sign, trailing characters or a value beyond 64 bits give nullopt,
// while 0 is a valid answer.
std::optional<std::size_t> wholeNumber(std::string_view val) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), v);
  if (val.empty() || ec != std::errc() || p != val.data() + val.size()) return std::nullopt;
  return static_cast<std::size_t>(v);
}

// The statement cache size: the URL's parameter, else the environment's,
// else the default.
Result<std::size_t> statementCacheSize(const std::optional<std::string>& fromUrl) {
  if (fromUrl) {
    auto n = wholeNumber(*fromUrl);
    if (!n) {
      return Error("invalid connection string: " + std::string(kCacheSizeParam) +
                   " must be a whole number of 0 or more");
    }
    return *n;
  }
  const char* env = std::getenv(kCacheSizeEnv);
  if (env == nullptr || *env == '\0') return ConnSettings::kDefaultStatementCacheSize;
  auto n = wholeNumber(env);
  if (!n) {
    return Error(std::string("invalid ") + kCacheSizeEnv + ": must be a whole number of 0 or more");
  }
  return *n;
}

}  // namespace

Result<ConnSettings> ParseConnSettings(std::string dsn) {
  // Copied before the parameter is cut out, so that the redactor gets the string as the caller
  // wrote it as well as the shortened one added below.
  std::vector<std::string> anywhere{dsn};
  const std::optional<std::string> cacheParam = takeCacheSizeParam(dsn);
  KS_ASSIGN_OR_RETURN(std::size_t cacheSize, statementCacheSize(cacheParam));
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (opts == nullptr) {
    std::string reason = err != nullptr ? err : "out of memory";
    if (err != nullptr) PQfreemem(err);
    reason = reason.substr(0, reason.find('\n'));
    // The quoted parts may be pieces of the connection string, password
    // included; only one-character symbols ("=") are kept.
    reason = MaskQuoted(reason, [](std::string_view c) {
      return !(c.size() == 1 && !std::isalnum(static_cast<unsigned char>(c[0])));
    });
    return Error("invalid connection string: " + reason);
  }
  if (cacheParam) anywhere.push_back(dsn);
  std::vector<std::string> quoted;
  int timeout = 0;
  bool explicitTimeout = false;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || *o->val == '\0') continue;
    std::string_view key = o->keyword;
    std::string_view val = o->val;
    if (key == "password") {
      // libpq hands the value out decoded, so it can differ from its spelling inside the string
      // and needs its own entry.
      anywhere.emplace_back(val);
    } else if (key == "host" || key == "hostaddr" || key == "port") {
      std::size_t b = 0;
      // Lists are split at commas so that each entry is handed over on its own: "a,b" gives "a"
      // and "b".
      while (b <= val.size()) {
        std::size_t c = val.find(',', b);
        if (c == std::string_view::npos) c = val.size();
        quoted.emplace_back(val.substr(b, c - b));
        b = c + 1;
      }
    } else if (key == "connect_timeout") {
      timeout = timeoutSeconds(val);
      explicitTimeout = true;
    }
  }
  PQconninfoFree(opts);
  // PQconninfoParse does not look at the environment, so the variable is read here. An explicit
  // connect_timeout=0 still counts as set and keeps the variable out.
  if (!explicitTimeout) {
    const char* env = std::getenv("PGCONNECT_TIMEOUT");
    if (env != nullptr) timeout = timeoutSeconds(env);
  }
  ConnSettings s;
  s.dsn = std::move(dsn);
  s.redactor = Redactor(std::move(anywhere), std::move(quoted));
  s.connectTimeoutSec = timeout;
  s.statementCacheSize = cacheSize;
  return s;
}

}  // namespace kestrum::connector
