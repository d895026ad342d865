// The result records of the methods, each beside its JSON form.
//
// WriteJSON(w, r) writes `r` as the method's result; the method table
// (protocol/binder.h) calls it for every handler's result and checks the
// writer for values it cannot write (ResultText). Members are written in
// the order shown with each record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "connector/connector.h"
#include "connector/replicas.h"
#include "migration/engine.h"
#include "migration/introspect.h"
#include "schema/model.h"

namespace kestrum::protocol {

namespace bj = boost::json;

// A result already written as JSON text, handed to the server as it is
// (not copied through a writer): the answers the query engine writes
// straight from the database's results. Empty text is answered as null.
struct JsonText {
  std::string text;
};

// Any JSON value, written as it is: the results of raw SQL.
void WriteJSON(json::JsonWriter& w, const bj::value& r);

// {"status":"pong"}
struct Pong {};
void WriteJSON(json::JsonWriter& w, const Pong& r);

// {"db":"disconnected","status":"pong"}: a ping without a database.
struct DisconnectedPong {};
void WriteJSON(json::JsonWriter& w, const DisconnectedPong& r);

// {"success":true}
struct Success {};
void WriteJSON(json::JsonWriter& w, const Success& r);

// {"status":"ok"} without a report. With one, after "status":
// "applied":[{"id","appliedAt"}...], "pending":[ids], "modified":[ids],
// "missing":[ids], and "drift":[lines] when the report has a drift.
struct MigrateStatus {
  std::optional<migration::StatusReport> report;
};
void WriteJSON(json::JsonWriter& w, const MigrateStatus& r);

// {"txId":txId}
struct TxBegun {
  std::string txId;
};
void WriteJSON(json::JsonWriter& w, const TxBegun& r);

// {"message":"Successfully pushed N models and M enums","success":true}
struct Pushed {
  std::size_t models = 0;
  std::size_t enums = 0;
};
void WriteJSON(json::JsonWriter& w, const Pushed& r);

// The schema in its JSON form (schema/json_form.h); `schema` must outlive
// the record.
struct SchemaJson {
  const schema::Schema* schema = nullptr;
};
void WriteJSON(json::JsonWriter& w, const SchemaJson& r);

// {"schema":{...},"valid":b,"errors":[...]}: "schema" only when present,
// "errors" only when not empty.
struct SchemaResponse {
  std::optional<schema::Schema> schema;
  bool valid = false;
  std::vector<std::string> errors;
};
void WriteJSON(json::JsonWriter& w, const SchemaResponse& r);

// {"maxOpenConnections","openConnections","inUse","idle","waitCount",
// "waitDurationMs","maxIdleClosed","maxIdleTimeClosed","maxLifetimeClosed"}
// "pool.getStats": the primary's pool figures and, only when replicas are
// configured, "replicas": per replica (in the order configured) whether it
// serves reads ("healthy"), its lag at the last check ("lagMs", -1 when
// unknown), how many reads it was given ("reads") and its pool figures.
struct PoolStatsAnswer {
  connector::PoolStats primary;
  std::vector<connector::ReplicaStats> replicas;
  bool withReplicas = false;
};
void WriteJSON(json::JsonWriter& w, const PoolStatsAnswer& r);

// {"applied":[...],"count":n,"message":"..."}
void WriteJSON(json::JsonWriter& w, const migration::DeployResult& r);
// {"schema": text, "warnings": [...]}, the warnings always present.
void WriteJSON(json::JsonWriter& w, const migration::PulledSchema& r);

// {"migrationId","sql","filePath","message"}, all four always written,
// then "warnings":[...] when there are any.
void WriteJSON(json::JsonWriter& w, const migration::DevMigrationResult& r);
// {"rolledBack": [...], "count": n, "message": "..."}
void WriteJSON(json::JsonWriter& w, const migration::DownResult& r);

// {"id","message"}
void WriteJSON(json::JsonWriter& w, const migration::MarkResult& r);

}  // namespace kestrum::protocol
