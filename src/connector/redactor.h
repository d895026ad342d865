// Keeps connection secrets and server addresses out of error messages.
//
// libpq's own messages (connection refused, host not found, connection
// lost) may name the server's address. Clean removes libpq's
// "connection to server at ... failed: " prefixes and the host from
// "could not translate host name" lines, drops hint lines, and replaces
// every raw occurrence of a secret (password, the connection string) and
// every quoted span equal to an address part (host, hostaddr, port) with
// "***".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::connector {

class Redactor {
 public:
  Redactor() = default;
  // `anywhere`: texts replaced wherever they occur (passwords, the
  // connection string). `quoted`: texts replaced where they form a quoted
  // span of a message (host names, addresses, ports). Empty ones are
  // ignored.
  Redactor(std::vector<std::string> anywhere, std::vector<std::string> quoted);

  // libpq's message made safe to show: one line per distinct reason,
  // joined by "; ", hint lines dropped, addresses and secrets removed.
  std::string Clean(std::string_view libpqMessage) const;

 private:
  std::vector<std::string> anywhere_;
  std::vector<std::string> quoted_;
};

// Replaces the content of every "quoted" span for which `mask(content)` is
// true by "***".
std::string MaskQuoted(std::string_view in, const std::function<bool(std::string_view)>& mask);

}  // namespace kestrum::connector
