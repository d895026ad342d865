/*
 * Pushes a schema file to the database in one request: it decodes the params, reads and parses the
 * file, resolves the field types and lets a temporary engine apply the result. Each stage returns
 * at its first error under a prefix of its own, so the caller can tell which one failed.
 */
#include <string>

#include "common/file.h"
#include "common/json.h"
#include "protocol/decode.h"
#include "protocol/server.h"
#include "protocol/query_methods.h"
#include "protocol/schema_methods.h"
#include "schema/parser.h"
#include "schema/validator.h"

namespace kestrum::protocol {

Result<std::string> HandleDbPush(connector::Connector& conn, const Context& ctx,
                                 std::string_view params) {
  constexpr std::string_view kDecode = "invalid db push params";
  auto obj = DecodeParamsObject(params);
  if (!obj) return std::move(obj).error().wrap(kDecode);
  std::string schemaPath;
  bool acceptDataLoss = false;
  bool forceReset = false;
  // Each read runs only if the one before succeeded, so the first bad field is the one reported.
  Status st = ReadString(*obj, "schemaPath", schemaPath);
  if (st) st = ReadBool(*obj, "acceptDataLoss", acceptDataLoss);
  if (st) st = ReadBool(*obj, "forceReset", forceReset);
  if (!st) return std::move(st).error().wrap(kDecode);

  auto text = ReadFileText(schemaPath);
  if (!text) return std::move(text).error().wrap("failed to read schema");
  auto parsed = schema::Parse(*text);
  if (!parsed) return std::move(parsed).error().wrap("schema parse error");
  schema::Schema s = std::move(*parsed);
  schema::ResolveFieldTypes(s);

  // An engine of its own over the pushed schema; the engine serving
  // queries keeps the schema loaded at start.
  engine::Engine pusher(conn, s);
  KS_TRY_WRAP(pusher.PushSchema(ctx), "db push error");

  std::string out;
  json::JsonWriter w(out);
  w.BeginObject();
  // These are the totals of the schema file, not the number of tables or types this push changed.
  w.Field("message", "Successfully pushed " + std::to_string(s.models.size()) + " models and " +
                         std::to_string(s.enums.size()) + " enums");
  w.Field("success", true);
  w.EndObject();
  return ResultText(w, std::move(out));
}

}  // namespace kestrum::protocol
