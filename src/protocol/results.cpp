/*
 * Writes the result of each protocol method as JSON, with one WriteJSON overload per result type,
 * so the static type of a result picks its form on the wire. Each overload appends one complete
 * value to the caller's writer and closes what it opens. Small helpers write the parts that
 * several results share, such as string lists and pool figures. Some members are left out when
 * they have nothing to tell, while others are written even when empty, and clients can see that
 * difference.
 */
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

namespace {
// An empty list still writes its key, with []. A caller that wants the key left out has to test
// the list first.
void writeStrings(json::JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  w.Key(key);
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}
}  // namespace

void WriteJSON(json::JsonWriter& w, const MigrateStatus& r) {
  w.BeginObject();
  w.Field("status", "ok");
  // Without a report the answer is just {"status":"ok"}, with none of the lists.
  if (r.report) {
    const migration::MigrationStates& s = r.report->states;
    w.Key("applied");
    w.BeginArray();
    for (const auto& a : s.applied) {
      w.BeginObject();
      w.Field("id", a.id);
      w.Field("appliedAt", a.appliedAt);
      w.EndObject();
    }
    w.EndArray();
    writeStrings(w, "pending", s.pending);
    writeStrings(w, "modified", s.modified);
    writeStrings(w, "missing", s.missing);
    // Only when a migration run outside a transaction failed: each with
    // what ran of it and the way out.
    if (!s.failed.empty()) {
      w.Key("failed");
      w.BeginArray();
      for (const auto& f : s.failed) {
        w.BeginObject();
        w.Field("id", f.id);
        w.Field("failedAt", f.failedAt);
        w.Field("statement", f.statement);
        w.Field("statements", f.statements);
        w.Field("error", f.error);
        // The advice is worked out at writing time from the failure together with the whole list
        // of invalid indexes, not stored with the failure.
        w.Field("resolve", migration::failureResolution(f, s.invalidIndexes));
        w.EndObject();
      }
      w.EndArray();
      writeStrings(w, "invalidIndexes", s.invalidIndexes);
    }
    // An unset drift leaves the key out, while a drift that is set but empty writes []. The two
    // cases stay distinct for the client.
    if (r.report->drift) writeStrings(w, "drift", *r.report->drift);
  }
  w.EndObject();
}

void WriteJSON(json::JsonWriter& w, const TxBegun& r) {
  w.BeginObject();
  w.Field("txId", r.txId);
  w.EndObject();
}

void WriteJSON(json::JsonWriter& w, const Pushed& r) {
  w.BeginObject();
  // The counts are put in without a singular form: 3 models and 1 enum give "Successfully pushed 3
  // models and 1 enums".
  w.Field("message", "Successfully pushed " + std::to_string(r.models) + " models and " +
                         std::to_string(r.enums) + " enums");
  w.Field("success", true);
  w.EndObject();
}

// The schema is the whole answer, with no object around it. The pointer is followed without a
// test, so it must be set, unlike the one in SchemaResponse, which may be empty.
void WriteJSON(json::JsonWriter& w, const SchemaJson& r) { schema::WriteSchema(w, *r.schema); }

void WriteJSON(json::JsonWriter& w, const SchemaResponse& r) {
  w.BeginObject();
  if (r.schema) {
    w.Key("schema");
    schema::WriteSchema(w, *r.schema);
  }
  // The verdict is written in every case, while "schema" and "errors" depend on there being
  // something to show.
  w.Field("valid", r.valid);
  if (!r.errors.empty()) {
    w.Key("errors");
    w.BeginArray();
    for (const auto& e : r.errors) w.String(e);
    w.EndArray();
  }
  w.EndObject();
}

namespace {

// The members of a pool's figures, without the braces.
void writePoolFields(json::JsonWriter& w, const connector::PoolStats& r) {
  // The caller must have an object open. The same names serve the primary at the top level and
  // each replica in its own object, so a rename here changes both places.
  w.Field("maxOpenConnections", r.maxOpenConnections);
  w.Field("openConnections", r.openConnections);
  w.Field("inUse", r.inUse);
  w.Field("idle", r.idle);
  w.Field("waitCount", r.waitCount);
  w.Field("waitDurationMs", r.waitDurationMs);
  w.Field("maxIdleClosed", r.maxIdleClosed);
  w.Field("maxIdleTimeClosed", r.maxIdleTimeClosed);
  w.Field("maxLifetimeClosed", r.maxLifetimeClosed);
}

}  // namespace

void WriteJSON(json::JsonWriter& w, const PoolStatsAnswer& r) {
  w.BeginObject();
  writePoolFields(w, r.primary);
  // The flag decides, not the length of the list: with the flag set and no replicas the answer has
  // "replicas":[].
  if (r.withReplicas) {
    w.Key("replicas");
    w.BeginArray();
    for (const connector::ReplicaStats& s : r.replicas) {
      w.BeginObject();
      // These three share one object with the pool's figures, so their names must differ from
      // those in writePoolFields.
      w.Field("healthy", s.healthy);
      w.Field("lagMs", s.lagMs);
      w.Field("reads", s.reads);
      writePoolFields(w, s.pool);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

void WriteJSON(json::JsonWriter& w, const migration::DeployResult& r) {
  w.BeginObject();
  writeStrings(w, "applied", r.applied);
  // The count is taken from the result as given and is not derived from the list above, so whoever
  // fills the result must keep the two in step.
  w.Field("count", r.count);
  w.Field("message", r.message);
  w.EndObject();
}

void WriteJSON(json::JsonWriter& w, const migration::PulledSchema& r) {
  w.BeginObject();
  w.Field("schema", r.schema);
  // Warnings are written here even when there are none, as []; the answer for a dev migration
  // leaves the key out instead.
  writeStrings(w, "warnings", r.warnings);
  w.EndObject();
}

void WriteJSON(json::JsonWriter& w, const migration::DevMigrationResult& r) {
  w.BeginObject();
  w.Field("migrationId", r.migrationId);
  w.Field("sql", r.sql);
  w.Field("filePath", r.filePath);
  w.Field("message", r.message);
  if (!r.warnings.empty()) writeStrings(w, "warnings", r.warnings);
  if (!r.renameCandidates.empty()) {
    // Each in the form of the hint that names it.
    w.Key("renameCandidates");
    w.BeginArray();
    for (const auto& c : r.renameCandidates) {
      w.BeginObject();
      // A field rename is marked by its "model" member and has no "kind"; the other renames carry
      // "kind" and no "model". A reader tells them apart by which key is present.
      if (c.kind == migration::RenameKind::kField) {
        w.Field("model", c.model);
      } else {
        w.Field("kind", migration::RenameKindText(c.kind));
      }
      w.Field("from", c.from);
      w.Field("to", c.to);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

void WriteJSON(json::JsonWriter& w, const migration::DownResult& r) {
  w.BeginObject();
  // As in the deploy answer, the list is written even when nothing was rolled back.
  writeStrings(w, "rolledBack", r.rolledBack);
  w.Field("count", r.count);
  w.Field("message", r.message);
  w.EndObject();
}

void WriteJSON(json::JsonWriter& w, const migration::MarkResult& r) {
  w.BeginObject();
  w.Field("id", r.id);
  w.Field("message", r.message);
  w.EndObject();
}

}  // namespace kestrum::protocol
