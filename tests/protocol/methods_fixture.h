// What the method tests share: a connector without a database, and the
// request lines they send.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "connector/connector.h"

namespace kestrum::protocol {

// The pool's statistics, ping and close are scripted; statements fail with
// "not used".

class FakeConnector : public connector::Connector {
 public:
  Result<std::unique_ptr<connector::Tx>> BeginTx(const Context&, const connector::TxOptions&) override {
    return Error("not used");
  }
  Status Connect(const Context&) override { return Ok(); }
  Status Disconnect(const Context&) override {
    ++disconnects;
    return Error("close failed");
  }
  Result<connector::ExecResult> Execute(const Context&, std::string_view, const connector::Args&) override {
    return Error("not used");
  }
  std::string_view GetDialect() const override { return "postgresql"; }
  connector::PoolStats GetPoolStats() const override { return stats; }
  Status Ping(const Context&) override {
    if (pingError.empty()) return Ok();
    return Error(pingError, ErrorKind::kConnectionLost);
  }
  Result<connector::QueryResult> Query(const Context&, std::string_view, const connector::Args&) override {
    return Error("not used");
  }
  Result<connector::QueryResult> QueryRow(const Context&, std::string_view, const connector::Args&) override {
    return Error("not used");
  }

  connector::PoolStats stats;
  std::string pingError;
  int disconnects = 0;
};

// `s` as a JSON string.
inline std::string JsonQuoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// A request line; empty `params`: no "params" key.
inline std::string RequestLine(int id, std::string_view method, std::string_view params) {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                     std::string(method) + "\"";
  if (!params.empty()) line += ",\"params\":" + std::string(params);
  line += "}";
  return line;
}

}  // namespace kestrum::protocol
