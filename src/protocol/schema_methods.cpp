#include "protocol/schema_methods.h"

#include <vector>

#include "common/file.h"
#include "common/json.h"
#include "protocol/decode.h"
#include "schema/json_form.h"
#include "schema/parser.h"
#include "schema/validator.h"

namespace kestrum::protocol {

namespace {

struct SchemaParams {
  std::string action;
  std::string schemaPath;
  std::string schema;
};

Result<SchemaParams> decodeSchemaParams(std::string_view params) {
  KS_ASSIGN_OR_RETURN(bj::object obj, DecodeParamsObject(params));
  SchemaParams p;
  KS_TRY(ReadString(obj, "action", p.action));
  KS_TRY(ReadString(obj, "schemaPath", p.schemaPath));
  KS_TRY(ReadString(obj, "schema", p.schema));
  return p;
}

// The SchemaResponse record: "schema" when present, "valid", "errors" when
// not empty.
Result<std::string> schemaResponse(const schema::Schema* s, bool valid,
                                   const std::vector<std::string>& errors) {
  std::string out;
  json::JsonWriter w(out);
  w.BeginObject();
  if (s != nullptr) {
    w.Key("schema");
    schema::WriteSchema(w, *s);
  }
  w.Field("valid", valid);
  if (!errors.empty()) {
    w.Key("errors");
    w.BeginArray();
    for (const auto& e : errors) w.String(e);
    w.EndArray();
  }
  w.EndObject();
  return ResultText(w, std::move(out));
}

// The schema text named by the params: the text itself, else the file,
// else empty text.
Result<std::string> inputText(SchemaParams& p) {
  if (!p.schema.empty()) return std::move(p.schema);
  if (!p.schemaPath.empty()) return ReadFileText(p.schemaPath);
  return std::string();
}

}  // namespace

Result<std::string> HandleSchemaParse(std::string_view params, MethodSet set) {
  const bool full = set == MethodSet::kFull;
  Result<SchemaParams> p = decodeSchemaParams(params);
  if (!p) return full ? p.error().wrap("invalid schema params") : p.error();
  Result<std::string> text = inputText(*p);
  if (!text) return full ? text.error().wrap("failed to read schema file") : text.error();
  Result<schema::Schema> parsed = schema::Parse(*text);
  if (!parsed) return schemaResponse(nullptr, false, {parsed.error().message()});
  schema::ResolveFieldTypes(*parsed);
  return schemaResponse(&*parsed, true, {});
}

Result<std::string> HandleSchemaValidate(std::string_view params) {
  Result<SchemaParams> p = decodeSchemaParams(params);
  if (!p) return p.error().wrap("invalid schema params");
  Result<std::string> text = inputText(*p);
  if (!text) return text.error().wrap("failed to read schema");
  Result<schema::Schema> parsed = schema::Parse(*text);
  if (!parsed) return schemaResponse(nullptr, false, {parsed.error().message()});
  schema::ResolveFieldTypes(*parsed);
  std::vector<schema::ValidationError> violations = schema::Validate(*parsed);
  if (!violations.empty()) {
    std::vector<std::string> errors;
    errors.reserve(violations.size());
    for (const auto& v : violations) errors.push_back(v.Error());
    return schemaResponse(nullptr, false, errors);
  }
  return schemaResponse(&*parsed, true, {});
}

Result<std::string> HandleSchemaGetJSON(const schema::Schema& s) {
  std::string out;
  json::JsonWriter w(out);
  schema::WriteSchema(w, s);
  return ResultText(w, std::move(out));
}

void RegisterReducedMethods(Server& server, const schema::Schema& s) {
  server.RegisterHandler("schema.parse", [](const Context&, std::string_view params) {
    return HandleSchemaParse(params, MethodSet::kReduced);
  });
  server.RegisterHandler("schema.getJSON", [&s](const Context&, std::string_view) {
    return HandleSchemaGetJSON(s);
  });
  server.RegisterHandler("ping", [](const Context&, std::string_view) -> Result<std::string> {
    // A map of text to text: keys in ascending order.
    std::string out;
    json::JsonWriter w(out);
    w.BeginObject();
    w.Field("db", "disconnected");
    w.Field("status", "pong");
    w.EndObject();
    return out;
  });
}

}  // namespace kestrum::protocol
