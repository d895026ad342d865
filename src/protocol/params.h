// The params records of the methods, each beside its decoding.
//
// FromJSON(obj, p) reads the fields of `p` from the decoded params object
// in the order listed with each record and stops at the first fault, so a
// request with several bad fields always reports the same one, whatever the
// order of its keys. Fields follow the rules of protocol/decode.h (absent
// or null: the default; key case ignored; unknown keys ignored). The error
// messages carry no prefix: the method table adds the method's own.
//
// Records that keep parts of the request (args objects, raw arguments) move
// them out of `obj`, which the caller discards afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/result.h"
#include "connector/connector.h"
#include "migration/engine.h"
#include "protocol/decode.h"
#include "query/engine/engine.h"

namespace kestrum::protocol {

// Methods that take no params. Their params text is not read at all: any
// JSON value, or none, is accepted.
struct NoParams {};

// "query" and "mutation": model, action, args, readFrom.
struct QueryParams {
  std::string model;
  std::string action;
  bj::object args;  // empty when absent or null
  // "readFrom": "primary" has a read run on the primary even when replicas
  // are configured (to read a write just made); "replica" or absent: any
  // healthy replica. Any other value is refused.
  engine::ReadFrom readFrom = engine::ReadFrom::kAny;
};
Status FromJSON(bj::object& obj, QueryParams& p);

// "transaction.query" and "transaction.mutation": txId, then the fields of
// QueryParams.
struct TxQueryParams {
  std::string txId;
  QueryParams query;
};
Status FromJSON(bj::object& obj, TxQueryParams& p);

// "db.executeRaw" and "db.queryRaw": query, args.
struct RawParams {
  std::string query;
  connector::Args args;  // the values of the "args" array, moved out of it
};
Status FromJSON(bj::object& obj, RawParams& p);

// "db.push": schemaPath, acceptDataLoss, forceReset (the two flags are
// accepted and have no effect).
struct PushParams {
  std::string schemaPath;
  bool acceptDataLoss = false;
  bool forceReset = false;
};
Status FromJSON(bj::object& obj, PushParams& p);

// "schema.parse" and "schema.validate": action, schemaPath, schema.
struct SchemaParams {
  std::string action;
  std::string schemaPath;
  std::string schema;  // the schema text; wins over schemaPath
};
Status FromJSON(bj::object& obj, SchemaParams& p);

// "migrate.status": migrationsDir. Params text that is not a JSON object
// (none included) is read as no params, as it was before the method took
// any.
struct StatusParams {
  static constexpr bool kNonObjectIsNone = true;
  std::string migrationsDir;
};
Status FromJSON(bj::object& obj, StatusParams& p);

// "migrate.deploy": migrationsDir.
struct DeployParams {
  std::string migrationsDir;
};
Status FromJSON(bj::object& obj, DeployParams& p);

// "migrate.dev": schemaPath, migrationsDir, name, createOnly, renames
// (objects of "kind", "model", "enum", "from", "to", all strings; refused
// entries are InvalidArgument at ["renames", i(, key)]), applyDestructive.
struct DevParams {
  std::string schemaPath;
  std::string migrationsDir;
  std::string name;
  bool createOnly = false;
  std::vector<migration::RenameHint> renames;
  bool applyDestructive = false;
};
Status FromJSON(bj::object& obj, DevParams& p);

// "migrate.down": migrationsDir, steps (an integral JSON number) or to.
struct DownParams {
  std::string migrationsDir;
  migration::DownTarget target;
};
Status FromJSON(bj::object& obj, DownParams& p);

// "migrate.baseline": migrationsDir, name, and the schema as text
// (schema, which wins) or as a file (schemaPath).
struct BaselineParams {
  std::string migrationsDir;
  std::string name;
  std::string schemaPath;
  std::string schema;
};
Status FromJSON(bj::object& obj, BaselineParams& p);

// "migrate.markApplied" and "migrate.markRolledBack": migrationsDir, id.
struct MarkParams {
  std::string migrationsDir;
  std::string id;
};
Status FromJSON(bj::object& obj, MarkParams& p);

// "transaction.begin": isolationLevel, timeout (an integral JSON number).
struct TxBeginParams {
  std::string isolationLevel;
  int64_t timeout = 0;  // milliseconds; 0 or less: never
};
Status FromJSON(bj::object& obj, TxBeginParams& p);

// "transaction.batch": txId, isolationLevel, timeout, then operations:
// each an object of model, action and args (an action of the action
// table), or of action "queryRaw" or "executeRaw" and args holding query
// and args (raw SQL). A fault of an operation is an InvalidArgument
// ("operation 1: ...") carrying its index, and a path into its args when
// the fault is there.
struct TxBatchParams {
  std::string txId;  // empty: the batch's own transaction
  std::string isolationLevel;
  int64_t timeout = 0;  // milliseconds; 0 or less: no limit
  std::vector<engine::QueryEngine::BatchOperation> operations;
};
Status FromJSON(bj::object& obj, TxBatchParams& p);

// "transaction.commit" and "transaction.rollback": txId.
struct TxIdParams {
  std::string txId;
};
Status FromJSON(bj::object& obj, TxIdParams& p);

// The params text of a request decoded into `P`: DecodeParamsObject's
// errors, then those of FromJSON. NoParams never fails; a record with
// kNonObjectIsNone takes text that is not an object as no params.
template <class P>
Result<P> DecodeParams(std::string_view text) {
  if constexpr (std::is_same_v<P, NoParams>) {
    (void)text;
    return P{};
  } else {
    auto decoded = DecodeParamsObject(text);
    if constexpr (requires { P::kNonObjectIsNone; }) {
      if (!decoded) return P{};
    }
    KS_ASSIGN_OR_RETURN(bj::object obj, std::move(decoded));
    P p;
    KS_TRY(FromJSON(obj, p));
    return p;
  }
}

}  // namespace kestrum::protocol
