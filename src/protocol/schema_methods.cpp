// The schema methods, and the reading of schema files.
#include <vector>

#include "common/file.h"
#include "protocol/error_data.h"
#include "protocol/methods.h"
#include "schema/parser.h"
#include "schema/validator.h"

namespace kestrum::protocol {

namespace {

// The schema text named by the params: the text itself, else the file,
// else empty text.
Result<std::string> inputText(const SchemaParams& p) {
  if (!p.schema.empty()) return p.schema;
  if (!p.schemaPath.empty()) return ReadFileText(p.schemaPath);
  return std::string();
}

// "schema.parse" over the text named by `p`; `readError` prefixes a file
// that cannot be read (empty: no prefix).
Result<SchemaResponse> parseSchema(const SchemaParams& p, std::string_view readError) {
  Result<std::string> text = inputText(p);
  if (!text) {
    // A file that cannot be read is a refused argument.
    Error e = AsRefusal(std::move(text).error());
    if (readError.empty()) return e;
    return std::move(e).wrap(readError);
  }
  Result<schema::Schema> parsed = schema::Parse(*text);
  if (!parsed) return SchemaResponse{std::nullopt, false, {parsed.error().message()}};
  schema::ResolveFieldTypes(*parsed);
  return SchemaResponse{std::move(*parsed), true, {}};
}

}  // namespace

Result<SchemaResponse> Methods::schemaParse(const Context&, const SchemaParams& p) {
  return parseSchema(p, "failed to read schema file");
}

Result<SchemaResponse> Methods::schemaParseWithoutDatabase(const Context&, const SchemaParams& p) {
  return parseSchema(p, {});
}

Result<SchemaResponse> Methods::schemaValidate(const Context&, const SchemaParams& p) {
  KS_ASSIGN_OR_RETURN(SchemaResponse r, parseSchema(p, "failed to read schema"));
  if (!r.valid) return r;
  std::vector<schema::ValidationError> violations = schema::Validate(*r.schema);
  if (!violations.empty()) {
    r.schema.reset();
    r.valid = false;
    r.errors.reserve(violations.size());
    for (const auto& v : violations) r.errors.push_back(v.Error());
  }
  return r;
}

Result<SchemaJson> Methods::schemaGetJSON(const Context&, const NoParams&) {
  return SchemaJson{&schema_};
}

}  // namespace kestrum::protocol
