/*
 * Turns a decoded params object into the typed record of a method. Flat records go through
 * FieldMapper, which reads field by field and keeps the first fault; large parts such as args are
 * moved out of the object, so each of them can be taken only once. Renames, steps and batch
 * operations are read by hand after the flat fields, because their errors also carry a path or an
 * index saying where the fault lies. Records that contain another record's fields reuse its
 * FromJSON on the same object.
 */
#include "protocol/params.h"

#include <string>
#include <utility>

#include "protocol/error_data.h"

namespace kestrum::protocol {

namespace {

// ReadObject and ReadArray, the value moved out of `obj` (which the caller
// owns and discards) instead of pointed at.
Status takeObject(bj::object& obj, std::string_view key, bj::object& out) {
  const bj::object* found = nullptr;
  KS_TRY(ReadObject(obj, key, found));
  // The cast is valid because `found` points into `obj`, which is not const. The key stays in
  // `obj` with a moved-from value, so it must not be read again.
  if (found != nullptr) out = std::move(*const_cast<bj::object*>(found));
  return Ok();
}

Status takeArray(bj::object& obj, std::string_view key, connector::Args& out) {
  const bj::array* found = nullptr;
  KS_TRY(ReadArray(obj, key, found));
  // An absent or null array leaves `out` as it was. Otherwise the values are appended one by one,
  // since Args is a different container from the JSON array.
  if (found != nullptr) {
    auto* owned = const_cast<bj::array*>(found);
    out.reserve(owned->size());
    for (bj::value& v : *owned) out.push_back(std::move(v));
  }
  return Ok();
}

// Reads fields in the order of the map() calls, each by the reader of its
// type; after the first fault the rest are skipped and status() returns it.
class FieldMapper {
 public:
  explicit FieldMapper(bj::object& obj) : obj_(obj) {}
  template <class T>
  FieldMapper& map(std::string_view key, T& out) {
    if (st_) st_ = read(key, out);
    return *this;
  }
  Status status() const { return st_; }

 private:
  // The type of the target picks the reader, so a record field of a new type needs an overload
  // here.
  Status read(std::string_view key, std::string& out) { return ReadString(obj_, key, out); }
  Status read(std::string_view key, bool& out) { return ReadBool(obj_, key, out); }
  Status read(std::string_view key, int64_t& out) { return ReadInt64(obj_, key, out); }
  Status read(std::string_view key, bj::object& out) { return takeObject(obj_, key, out); }
  Status read(std::string_view key, connector::Args& out) { return takeArray(obj_, key, out); }

  bj::object& obj_;
  Status st_ = Ok();
};

}  // namespace

Status FromJSON(bj::object& obj, QueryParams& p) {
  std::string readFrom;
  KS_TRY(FieldMapper(obj)
             .map("model", p.model)
             .map("action", p.action)
             .map("args", p.args)
             .map("readFrom", readFrom)
             .status());
  // "replica", an empty string and an absent field all keep the default kAny. The comparison is
  // exact, so "Primary" is refused although the case of keys is ignored.
  if (readFrom == "primary") {
    p.readFrom = engine::ReadFrom::kPrimary;
  } else if (!readFrom.empty() && readFrom != "replica") {
    return Error(R"(field "readFrom": expected "primary" or "replica", got ")" + readFrom + "\"");
  }
  return Ok();
}

Status FromJSON(bj::object& obj, TxQueryParams& p) {
  // txId sits beside the query's fields in the same object and is read first, so its fault is
  // reported before theirs.
  KS_TRY(ReadString(obj, "txId", p.txId));
  return FromJSON(obj, p.query);
}

Status FromJSON(bj::object& obj, RawParams& p) {
  return FieldMapper(obj).map("query", p.query).map("args", p.args).status();
}

Status FromJSON(bj::object& obj, PushParams& p) {
  return FieldMapper(obj)
      .map("schemaPath", p.schemaPath)
      .map("acceptDataLoss", p.acceptDataLoss)
      .map("forceReset", p.forceReset)
      .status();
}

Status FromJSON(bj::object& obj, SchemaParams& p) {
  return FieldMapper(obj)
      .map("action", p.action)
      .map("schemaPath", p.schemaPath)
      .map("schema", p.schema)
      .status();
}

Status FromJSON(bj::object& obj, StatusParams& p) {
  return ReadString(obj, "migrationsDir", p.migrationsDir);
}

Status FromJSON(bj::object& obj, DeployParams& p) {
  return ReadString(obj, "migrationsDir", p.migrationsDir);
}

Status FromJSON(bj::object& obj, DevParams& p) {
  KS_TRY(FieldMapper(obj)
             .map("schemaPath", p.schemaPath)
             .map("migrationsDir", p.migrationsDir)
             .map("name", p.name)
             .map("createOnly", p.createOnly)
             .map("applyDestructive", p.applyDestructive)
             .status());
  const bj::array* renames = nullptr;
  // Read outside the mapper so that the reader's message can be given again as InvalidArgument
  // with a path.
  if (auto st = ReadArray(obj, "renames", renames); !st) {
    return InvalidArgument(st.error().message(), {std::string("renames")});
  }
  if (renames == nullptr) return Ok();
  for (std::size_t i = 0; i < renames->size(); ++i) {
    // Base path of this entry: a bad "from" in the third rename is reported at ["renames", 2,
    // "from"].
    const ErrorPath at{std::string("renames"), static_cast<int64_t>(i)};
    const bj::object* entry = (*renames)[i].if_object();
    if (entry == nullptr) return InvalidArgument("a rename is an object", at);
    migration::RenameHint h;
    // Each key is paired with the member of `h` it fills. The first pair spells out its type
    // because the list's element type is deduced from it; the bare braces after it convert to that
    // type.
    for (auto [key, out] : {std::pair<std::string_view, std::string*>{"kind", &h.kind},
                            {"model", &h.model},
                            {"enum", &h.enumName},
                            {"from", &h.from},
                            {"to", &h.to}}) {
      if (auto st = ReadString(*entry, key, *out); !st) {
        ErrorPath path = at;
        path.emplace_back(std::string(key));
        return InvalidArgument(st.error().message(), std::move(path));
      }
    }
    p.renames.push_back(std::move(h));
  }
  return Ok();
}

Status FromJSON(bj::object& obj, DownParams& p) {
  KS_TRY(FieldMapper(obj).map("migrationsDir", p.migrationsDir).map("to", p.target.to).status());
  int64_t steps = 0;
  if (auto st = ReadInt64(obj, "steps", steps); !st) {
    return InvalidArgument(st.error().message(), {std::string("steps")});
  }
  // `steps` is 0 both for an absent field and for a given 0, so presence is looked up separately:
  // {"steps":0} sets the target's steps to 0, while null or no field leaves them unset.
  const bj::value* given = json::GetField(obj, "steps");
  if (given != nullptr && !given->is_null()) p.target.steps = steps;
  return Ok();
}

Status FromJSON(bj::object& obj, BaselineParams& p) {
  return FieldMapper(obj)
      .map("migrationsDir", p.migrationsDir)
      .map("name", p.name)
      .map("schemaPath", p.schemaPath)
      .map("schema", p.schema)
      .status();
}

Status FromJSON(bj::object& obj, MarkParams& p) {
  return FieldMapper(obj).map("migrationsDir", p.migrationsDir).map("id", p.id).status();
}

Status FromJSON(bj::object& obj, TxBeginParams& p) {
  return FieldMapper(obj).map("isolationLevel", p.isolationLevel).map("timeout", p.timeout).status();
}

Status FromJSON(bj::object& obj, TxBatchParams& p) {
  KS_TRY(FieldMapper(obj)
             .map("txId", p.txId)
             .map("isolationLevel", p.isolationLevel)
             .map("timeout", p.timeout)
             .status());
  const bj::array* ops = nullptr;
  KS_TRY(ReadArray(obj, "operations", ops));
  // Absent and null are refused, but an empty list passes and gives a batch of no operations.
  if (ops == nullptr) return InvalidArgument("field \"operations\": required");
  using Op = engine::QueryEngine::BatchOperation;
  p.operations.reserve(ops->size());
  for (std::size_t i = 0; i < ops->size(); ++i) {
    const auto index = static_cast<int64_t>(i);
    // The operation's index; a path only for a fault within its args,
    // as the engine's refusals of its args give one.
    auto refuse = [&](Error e, ErrorPath inArgs) {
      Error r = AsRefusal(std::move(e)).wrap("operation " + std::to_string(i));
      ErrorDetails& d = r.mutableDetails();
      // The path is set only when the caller names a place within args; the index is set on each
      // refusal. A bad second operation gives "operation 1: ..." with index 1.
      if (!inArgs.empty()) d.path = std::move(inArgs);
      d.index = index;
      return r;
    };
    // The elements belong to `obj`, which is not const; write access is needed to move the args
    // out below.
    bj::value& v = const_cast<bj::value&>((*ops)[i]);
    bj::object* o = v.if_object();
    if (o == nullptr) return refuse(Error("expected an object, got " + std::string(KindName(v))), {});
    Op op;
    std::string action;
    // The action is read first because it decides how args is understood; the other branch reads
    // it again as part of QueryParams.
    if (Status st = ReadString(*o, "action", action); !st) return refuse(std::move(st).error(), {});
    if (action == "queryRaw" || action == "executeRaw") {
      op.kind = action == "queryRaw" ? Op::Kind::kQueryRaw : Op::Kind::kExecuteRaw;
      // For raw SQL, args is an object that holds the statement and its own args array, as in
      // {"action":"queryRaw","args":{"query":"SELECT 1","args":[]}}, so it is decoded as a
      // RawParams of its own.
      bj::object args;
      if (Status st = takeObject(*o, "args", args); !st) return refuse(std::move(st).error(), {});
      RawParams raw;
      if (Status st = FromJSON(args, raw); !st) return refuse(std::move(st).error(), {});
      // An absent query decodes to an empty string, so this one test catches both cases. The path
      // is relative to the operation's args, hence just "query".
      if (raw.query.empty()) return refuse(Error("field \"query\": required"), {"query"});
      op.action = std::move(action);
      op.sql = std::move(raw.query);
      op.rawArgs = std::move(raw.args);
    } else {
      QueryParams q;
      if (Status st = FromJSON(*o, q); !st) return refuse(std::move(st).error(), {});
      op.model = std::move(q.model);
      op.action = std::move(q.action);
      op.args = std::move(q.args);
    }
    p.operations.push_back(std::move(op));
  }
  return Ok();
}

Status FromJSON(bj::object& obj, TxIdParams& p) { return ReadString(obj, "txId", p.txId); }

}  // namespace kestrum::protocol
