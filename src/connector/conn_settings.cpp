#include "connector/conn_settings.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace kestrum::connector {

namespace {

// A positive whole number of seconds, raised to libpq's minimum of 2; 0 for
// anything else.
int timeoutSeconds(std::string_view val) {
  int v = 0;
  auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), v);
  if (ec != std::errc() || p != val.data() + val.size() || v <= 0) return 0;
  return std::max(v, 2);
}

}  // namespace

Result<ConnSettings> ParseConnSettings(std::string dsn) {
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
  std::vector<std::string> anywhere{dsn};
  std::vector<std::string> quoted;
  int timeout = 0;
  bool explicitTimeout = false;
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
      timeout = timeoutSeconds(val);
      explicitTimeout = true;
    }
  }
  PQconninfoFree(opts);
  if (!explicitTimeout) {
    const char* env = std::getenv("PGCONNECT_TIMEOUT");
    if (env != nullptr) timeout = timeoutSeconds(env);
  }
  ConnSettings s;
  s.dsn = std::move(dsn);
  s.redactor = Redactor(std::move(anywhere), std::move(quoted));
  s.connectTimeoutSec = timeout;
  return s;
}

}  // namespace kestrum::connector
