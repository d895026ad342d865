#include "protocol/results.h"

#include "schema/json_form.h"

namespace kestrum::protocol {

void WriteJSON(json::JsonWriter& w, const bj::value& r) { w.Value(r); }

void WriteJSON(json::JsonWriter& w, const Pong&) {
  w.BeginObject();
  w.Field("status", "pong");
  w.EndObject();
}

void WriteJSON(json::JsonWriter& w, const DisconnectedPong&) {
  w.BeginObject();
  w.Field("db", "disconnected");
  w.Field("status", "pong");
  w.EndObject();
}

void WriteJSON(json::JsonWriter& w, const Success&) {
  w.BeginObject();
  w.Field("success", true);
  w.EndObject();
}

void WriteJSON(json::JsonWriter& w, const StatusOk&) {
  w.BeginObject();
  w.Field("status", "ok");
  w.EndObject();
}

void WriteJSON(json::JsonWriter& w, const TxBegun& r) {
  w.BeginObject();
  w.Field("txId", r.txId);
  w.EndObject();
}

void WriteJSON(json::JsonWriter& w, const Pushed& r) {
  w.BeginObject();
  w.Field("message", "Successfully pushed " + std::to_string(r.models) + " models and " +
                         std::to_string(r.enums) + " enums");
  w.Field("success", true);
  w.EndObject();
}

void WriteJSON(json::JsonWriter& w, const SchemaJson& r) { schema::WriteSchema(w, *r.schema); }

void WriteJSON(json::JsonWriter& w, const SchemaResponse& r) {
  w.BeginObject();
  if (r.schema) {
    w.Key("schema");
    schema::WriteSchema(w, *r.schema);
  }
  w.Field("valid", r.valid);
  if (!r.errors.empty()) {
    w.Key("errors");
    w.BeginArray();
    for (const auto& e : r.errors) w.String(e);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJSON(json::JsonWriter& w, const connector::PoolStats& r) {
  w.BeginObject();
  w.Field("maxOpenConnections", r.maxOpenConnections);
  w.Field("openConnections", r.openConnections);
  w.Field("inUse", r.inUse);
  w.Field("idle", r.idle);
  w.Field("waitCount", r.waitCount);
  w.Field("waitDurationMs", r.waitDurationMs);
  w.Field("maxIdleClosed", r.maxIdleClosed);
  w.Field("maxIdleTimeClosed", r.maxIdleTimeClosed);
  w.Field("maxLifetimeClosed", r.maxLifetimeClosed);
  w.EndObject();
}

void WriteJSON(json::JsonWriter& w, const migration::DeployResult& r) {
  w.BeginObject();
  w.Key("applied");
  w.BeginArray();
  for (const auto& id : r.applied) w.String(id);
  w.EndArray();
  w.Field("count", r.count);
  w.Field("message", r.message);
  w.EndObject();
}

void WriteJSON(json::JsonWriter& w, const migration::DevMigrationResult& r) {
  w.BeginObject();
  w.Field("migrationId", r.migrationId);
  w.Field("sql", r.sql);
  w.Field("filePath", r.filePath);
  w.Field("message", r.message);
  w.EndObject();
}

}  // namespace kestrum::protocol
