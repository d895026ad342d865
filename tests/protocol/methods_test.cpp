// The full method set over a fake connector: the methods that need only
// the connector, and the answers that come before the database is asked.
#include "protocol/methods.h"

#include <gtest/gtest.h>

#include <string>

#include "methods_fixture.h"

namespace kestrum::protocol {
namespace {

// Each request takes the whole path: RequestLine builds the line, the server decodes it and finds
// the method, and the handler that BindFull registered works on the fake connector and the empty
// schema. Tests steer it through the fields of `conn_` and read the effects back there. `methods_`
// is declared after the server, connector and schema it was bound to, so it is destroyed before
// them.
class FullMethodsTest : public ::testing::Test {
 protected:
  FullMethodsTest() {
    methods_ = Methods::BindFull(server_, conn_, schema_);
    // Replaces the step that would end the process, so a shutdown request records its status here
    // and the test program keeps running.
    methods_->exitProcess = [this](int status) { exitStatus_ = status; };
  }
  // With `params` left out the view is empty, and RequestLine then writes no "params" key at all,
  // which is a different request from one with `"params":null`.
  std::string serve(std::string_view method, std::string_view params = {}) {
    std::string out = server_.HandleLine(ctx_, RequestLine(1, method, params));
    // The check for empty output comes first because back() and pop_back() on an empty string are
    // undefined behaviour.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  Context ctx_;
  Server server_{-1, -1};
  FakeConnector conn_;
  schema::Schema schema_;
  std::unique_ptr<Methods> methods_;
  // Starts at -1 so that a recorded status of 0 proves that exitProcess was called.
  int exitStatus_ = -1;
};

// In the full set the answer depends on the connector's Ping. Its error message passes through
// without a prefix, and its kind becomes `data.kind`. The second call also sends params, which
// change nothing.
TEST_F(FullMethodsTest, PingAsksTheDatabase) {
  EXPECT_EQ(serve("ping"), R"({"jsonrpc":"2.0","id":1,"result":{"status":"pong"}})");
  conn_.pingError = "failed to connect: connection refused";
  EXPECT_EQ(serve("ping", "[\"ignored\"]"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"failed to connect: connection refused","data":{"kind":"ConnectionLost"}}})");
}

TEST_F(FullMethodsTest, PoolStatsInDeclaredOrder) {
  // The values are assigned by position, in the order in which PoolStats declares its fields. All
  // nine differ, so two fields swapped in the struct or in the output would show up: the sixth,
  // 15, must appear as waitDurationMs.
  conn_.stats = {20, 3, 1, 2, 4, 15, 5, 6, 7};
  EXPECT_EQ(serve("pool.getStats"),
            R"({"jsonrpc":"2.0","id":1,"result":{"maxOpenConnections":20,"openConnections":3,)"
            R"("inUse":1,"idle":2,"waitCount":4,"waitDurationMs":15,"maxIdleClosed":5,)"
            R"("maxIdleTimeClosed":6,"maxLifetimeClosed":7}})");
}

TEST_F(FullMethodsTest, ShutdownClosesThePoolAndExitsWithZero) {
  // The response is not looked at; the test reads only the effects. The fake's Disconnect counts
  // the call and then returns an error, so the lines below also cover a pool that fails to close.
  serve("shutdown", "{\"anything\":1}");
  EXPECT_EQ(conn_.disconnects, 1);
  EXPECT_EQ(exitStatus_, 0) << "a failing Disconnect does not change the status";
}

// The two methods share the prefix for bad params but not the one for an unreadable file:
// schema.parse says "failed to read schema file: " and schema.validate "failed to read schema: ".
// The tests compare whole lines, so a common helper must keep both texts.
TEST_F(FullMethodsTest, SchemaMethodsUseFullSetPrefixes) {
  EXPECT_EQ(serve("schema.parse"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"invalid schema params: unexpected end of JSON input","data":{"kind":"InvalidArgument"}}})");
  EXPECT_EQ(serve("schema.parse", R"({"schemaPath":"/nonexistent/x.kestrum"})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"failed to read schema file: open /nonexistent/x.kestrum: No such file or directory","data":{"kind":"InvalidArgument"}}})");
  EXPECT_EQ(serve("schema.validate", "[]"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"invalid schema params: expected a JSON object, got array","data":{"kind":"InvalidArgument"}}})");
  EXPECT_EQ(serve("schema.validate", R"({"schemaPath":"/nonexistent/x.kestrum"})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"failed to read schema: open /nonexistent/x.kestrum: No such file or directory","data":{"kind":"InvalidArgument"}}})");
  // The bound schema is default-constructed, and its empty lists are written as null, not as `[]`.
  EXPECT_EQ(serve("schema.getJSON"),
            R"({"jsonrpc":"2.0","id":1,"result":{"datasources":null,"generators":null,"models":null,"enums":null}})");
}

// Which error each method gives for params it cannot use, and in which order
// it checks them: every field is read in a fixed order and the first fault
// wins, whatever the order of the keys in the request. None of these
// reaches the database.
TEST_F(FullMethodsTest, ParamsErrorsOfEveryMethod) {
  // Rows for one method drop the bad fields one at a time to expose the order. For
  // transaction.query, four wrong fields report txId, and without txId the report moves to model;
  // the transaction.mutation rows carry on with action and then args. A null txId is read as empty
  // text, hence "transaction '' not found", and `TXID` shows that keys match in any case. The
  // 'Nope' row has usable params and fails at the model lookup, since the schema is empty.
  const struct {
    const char* method;
    const char* params;  // nullptr: no "params" key
    const char* message;
    // Rows that leave this out get InvalidArgument; the two that look up an unknown transaction
    // override it.
    const char* kind = "InvalidArgument";
  } cases[] = {
      {"query", nullptr, "invalid query params: unexpected end of JSON input"},
      {"query", R"({"args":1,"action":2,"model":3})", R"(invalid query params: field "model": expected a string, got number)"},
      {"query", R"({"args":1,"action":2})", R"(invalid query params: field "action": expected a string, got number)"},
      {"query", R"({"ARGS":1})", R"(invalid query params: field "args": expected an object, got number)"},
      {"query", R"({"model":"Nope","action":"findMany"})", "model 'Nope' not found"},
      {"mutation", R"("x")", "invalid mutation params: expected a JSON object, got string"},
      {"mutation", R"({"action":[]})", R"(invalid mutation params: field "action": expected a string, got array)"},
      {"db.executeRaw", nullptr, "unexpected end of JSON input"},
      {"db.executeRaw", R"({"args":{},"query":1})", R"(field "query": expected a string, got number)"},
      {"db.executeRaw", R"({"args":{}})", R"(field "args": expected an array, got object)"},
      {"db.queryRaw", "[]", "expected a JSON object, got array"},
      {"db.queryRaw", R"({"query":"SELECT 1","args":"x"})", R"(field "args": expected an array, got string)"},
      {"db.push", nullptr, "invalid db push params: unexpected end of JSON input"},
      {"db.push", R"({"forceReset":1,"acceptDataLoss":2,"schemaPath":3})",
       R"(invalid db push params: field "schemaPath": expected a string, got number)"},
      {"db.push", R"({"forceReset":1,"acceptDataLoss":2})",
       R"(invalid db push params: field "acceptDataLoss": expected a boolean, got number)"},
      {"db.push", R"({"forceReset":"no"})", R"(invalid db push params: field "forceReset": expected a boolean, got string)"},
      {"db.push", R"({"schemaPath":"/nonexistent/x.kestrum"})",
       "failed to read schema: open /nonexistent/x.kestrum: No such file or directory"},
      {"schema.parse", R"({"schema":1,"schemaPath":2,"action":3})",
       R"(invalid schema params: field "action": expected a string, got number)"},
      {"schema.validate", R"({"schema":1,"schemaPath":2})",
       R"(invalid schema params: field "schemaPath": expected a string, got number)"},
      {"migrate.deploy", nullptr, "invalid migrate deploy params: unexpected end of JSON input"},
      {"migrate.deploy", R"({"migrationsDir":[]})",
       R"(invalid migrate deploy params: field "migrationsDir": expected a string, got array)"},
      {"migrate.dev", "7", "invalid migrate dev params: expected a JSON object, got number"},
      {"migrate.dev", R"({"name":1,"migrationsDir":2,"schemaPath":3})",
       R"(invalid migrate dev params: field "schemaPath": expected a string, got number)"},
      {"migrate.dev", R"({"name":1,"migrationsDir":2})",
       R"(invalid migrate dev params: field "migrationsDir": expected a string, got number)"},
      {"migrate.dev", R"({"name":1})", R"(invalid migrate dev params: field "name": expected a string, got number)"},
      {"migrate.dev", R"({"applyDestructive":"yes"})",
       R"(invalid migrate dev params: field "applyDestructive": expected a boolean, got string)"},
      {"migrate.down", nullptr, "invalid migrate down params: unexpected end of JSON input"},
      {"migrate.down", R"({"migrationsDir":"m","to":5})",
       R"(invalid migrate down params: field "to": expected a string, got number)"},
      {"transaction.begin", R"({"timeout":"1","isolationLevel":1})",
       R"(invalid transaction begin params: field "isolationLevel": expected a string, got number)"},
      {"transaction.commit", R"({"txId":null})", "transaction '' not found", "TransactionNotFound"},
      {"transaction.rollback", R"({"TXID":"t1"})", "transaction 't1' not found", "TransactionNotFound"},
      {"transaction.query", R"({"args":1,"action":1,"model":1,"txId":1})",
       R"(invalid transaction query params: field "txId": expected a string, got number)"},
      {"transaction.query", R"({"args":1,"action":1,"model":1})",
       R"(invalid transaction query params: field "model": expected a string, got number)"},
      {"transaction.mutation", R"({"args":1,"action":1})",
       R"(invalid transaction mutation params: field "action": expected a string, got number)"},
      {"transaction.mutation", R"({"args":1})",
       R"(invalid transaction mutation params: field "args": expected an object, got number)"},
  };
  for (const auto& c : cases) {
    // A null pointer must not be turned into a string_view, which would read through it to find
    // the length, so it is replaced by an empty view. JsonQuoted escapes the quotes around field
    // names, so the table can hold messages as plain text.
    EXPECT_EQ(serve(c.method, c.params == nullptr ? std::string_view() : c.params),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":)" +
                  JsonQuoted(c.message) + R"(,"data":{"kind":")" + c.kind + "\"}}}")
        << c.method << " " << (c.params == nullptr ? "(none)" : c.params);
  }
}

// Methods without params never read them: any JSON value is accepted.
TEST_F(FullMethodsTest, MethodsWithoutParamsIgnoreThem) {
  // The empty string stands for a request without a "params" key; the other four are null, an
  // array, a string and an object.
  for (const char* params : {"", "null", "[1]", "\"x\"", "{\"a\":{}}"}) {
    EXPECT_EQ(serve("ping", params), R"({"jsonrpc":"2.0","id":1,"result":{"status":"pong"}})") << params;
    EXPECT_EQ(serve("schema.getJSON", params),
              R"({"jsonrpc":"2.0","id":1,"result":{"datasources":null,"generators":null,"models":null,"enums":null}})")
        << params;
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // counters after the first are left unchecked.
    EXPECT_EQ(serve("pool.getStats", params).rfind(R"({"jsonrpc":"2.0","id":1,"result":{"maxOpenConnections":0,)", 0), 0u)
        << params;
    // "not used" is the fake connector's own error, so receiving it shows that the method got past
    // its params and asked the database.
    EXPECT_EQ(serve("migrate.status", params), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"not used","data":{"kind":"InvalidArgument"}}})")
        << params;
  }
}

// Looks up "Ping", which differs from the registered "ping" only in its first letter. Unlike the
// keys of a request, method names must match exactly.
TEST_F(FullMethodsTest, RegistersOnlyNamedMethods) {
  EXPECT_EQ(serve("Ping"), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method 'Ping' not found"}})");
}

}  // namespace
}  // namespace kestrum::protocol
