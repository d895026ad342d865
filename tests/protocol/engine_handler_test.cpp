// The connector-only methods of the full set, over a fake connector.
#include "protocol/engine_handler.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/handler.h"

namespace kestrum::protocol {
namespace {

// Drives the connector-only methods from request line to reply text without a database. The
// fixture joins a server, a scripted connector and an empty schema through NewEngineHandler;
// serve() then builds a line, passes it to HandleLine and returns the reply for an exact
// comparison. Tests set the connector's public fields before a call and read its counter
// afterwards, while the exit hook records the status it is given. Connector calls that would run a
// statement or begin a transaction return the error "not used".
class FakeConnector : public connector::Connector {
 public:
  Result<std::unique_ptr<connector::Tx>> BeginTx(const Context&, const connector::TxOptions&) override {
    return Error("not used");
  }
  Status Connect(const Context&) override { return Ok(); }
  Status Disconnect(const Context&) override {
    ++disconnects;
    // Fails after counting, so the shutdown test sees both that the pool was closed once and that
    // the failure left the exit status at 0.
    return Error("close failed");
  }
  Result<connector::ExecResult> Execute(const Context&, std::string_view, const connector::Args&) override {
    return Error("not used");
  }
  std::string_view GetDialect() const override { return "postgresql"; }
  connector::PoolStats GetPoolStats() const override { return stats; }
  Status Ping(const Context&) override {
    // Empty text stands for a reachable database. Other text becomes a database error, which the
    // ping reply carries with no prefix.
    if (pingError.empty()) return Ok();
    return Error(pingError, ErrorKind::kDatabase);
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

class EngineHandlerTest : public ::testing::Test {
 protected:
  EngineHandlerTest() {
    handler_ = NewEngineHandler(server_, conn_, schema_);
    handler_->exitProcess = [this](int status) { exitStatus_ = status; };
  }
  std::string serve(std::string_view method, std::string_view params = {}) {
    // The method and params go in unescaped, so callers pass text that is already valid inside
    // JSON. Empty params leave the key out, which a handler sees as empty text.
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + "\"";
    if (!params.empty()) line += ",\"params\":" + std::string(params);
    line += "}";
    std::string out = server_.HandleLine(ctx_, line);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  Context ctx_;
  Server server_{-1, -1};
  FakeConnector conn_;
  schema::Schema schema_;
  // Declared after the server, connector and schema it is built from, so it is destroyed before
  // them.
  std::unique_ptr<EngineHandler> handler_;
  // Starts at -1 so that a later 0 proves the hook was called.
  int exitStatus_ = -1;
};

TEST_F(EngineHandlerTest, PingAsksTheDatabase) {
  EXPECT_EQ(serve("ping"), R"({"jsonrpc":"2.0","id":1,"result":{"status":"pong"}})");
  conn_.pingError = "failed to connect: connection refused";
  EXPECT_EQ(serve("ping", "[\"ignored\"]"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"failed to connect: connection refused"}})");
}

TEST_F(EngineHandlerTest, PoolStatsInDeclaredOrder) {
  // The nine values all differ, so two swapped fields in the reply would show up.
  conn_.stats = {20, 3, 1, 2, 4, 15, 5, 6, 7};
  EXPECT_EQ(serve("pool.getStats"),
            R"({"jsonrpc":"2.0","id":1,"result":{"maxOpenConnections":20,"openConnections":3,)"
            R"("inUse":1,"idle":2,"waitCount":4,"waitDurationMs":15,"maxIdleClosed":5,)"
            R"("maxIdleTimeClosed":6,"maxLifetimeClosed":7}})");
}

TEST_F(EngineHandlerTest, ShutdownClosesThePoolAndExitsWithZero) {
  serve("shutdown", "{\"anything\":1}");
  EXPECT_EQ(conn_.disconnects, 1);
  EXPECT_EQ(exitStatus_, 0) << "a failing Disconnect does not change the status";
}

TEST_F(EngineHandlerTest, SchemaMethodsUseFullSetPrefixes) {
  EXPECT_EQ(serve("schema.parse"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"invalid schema params: unexpected end of JSON input"}})");
  EXPECT_EQ(serve("schema.parse", R"({"schemaPath":"/nonexistent/x.kestrum"})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"failed to read schema file: open /nonexistent/x.kestrum: No such file or directory"}})");
  EXPECT_EQ(serve("schema.validate", "[]"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"invalid schema params: expected a JSON object, got array"}})");
  EXPECT_EQ(serve("schema.validate", R"({"schemaPath":"/nonexistent/x.kestrum"})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"failed to read schema: open /nonexistent/x.kestrum: No such file or directory"}})");
  EXPECT_EQ(serve("schema.getJSON"),
            R"({"jsonrpc":"2.0","id":1,"result":{"datasources":null,"generators":null,"models":null,"enums":null}})");
}

TEST_F(EngineHandlerTest, RegistersOnlyNamedMethods) {
  EXPECT_EQ(serve("Ping"), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method 'Ping' not found"}})");
}

}  // namespace
}  // namespace kestrum::protocol
