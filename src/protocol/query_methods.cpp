// The methods over the query engine ("query", "mutation", raw SQL) and the
// schema push.
#include <algorithm>
#include <string>
#include <utility>

#include "protocol/methods.h"
#include "protocol/error_data.h"
#include "common/file.h"
#include "query/builder/builder.h"
#include "query/engine/push_schema.h"
#include "schema/parser.h"
#include "schema/validator.h"

namespace kestrum::protocol {

Result<JsonText> Methods::query(const Context& ctx, const QueryParams& p) {
  // {"data": ...}, the data written by the engine straight into the text.
  JsonText out{"{\"data\":"};
  KS_TRY(db_->queries->ExecuteJson(ctx, p.model, p.action, p.args, out.text, p.readFrom));
  out.text.push_back('}');
  return out;
}

Result<bj::value> Methods::executeRaw(const Context& ctx, const RawParams& p) {
  return db_->queries->ExecuteRaw(ctx, p.query, p.args);
}

Result<bj::value> Methods::queryRaw(const Context& ctx, const RawParams& p) {
  KS_ASSIGN_OR_RETURN(bj::array rows, db_->queries->QueryRaw(ctx, p.query, p.args));
  return bj::value(std::move(rows));
}

Result<Pushed> Methods::dbPush(const Context& ctx, const PushParams& p) {
  auto text = ReadFileText(p.schemaPath);
  if (!text) return AsRefusal(std::move(text).error()).wrap("failed to read schema");
  auto parsed = schema::Parse(*text);
  if (!parsed) return AsRefusal(std::move(parsed).error()).wrap("schema parse error");
  schema::Schema s = std::move(*parsed);
  schema::ResolveFieldTypes(s);

  // A builder of its own over the pushed schema, with the connector's
  // dialect as the query engine's.
  const builder::Builder b(std::string(db_->conn.GetDialect()), s);
  // The database's errors keep their kinds; the push's own are refusals
  // of the schema pushed.
  Status pushed = engine::PushSchema(ctx, db_->conn, b);
  if (!pushed) return AsRefusal(std::move(pushed).error()).wrap("db push error");
  // The join tables of many-to-many relations are no models of their own.
  const auto declared = static_cast<std::size_t>(std::count_if(
      s.models.begin(), s.models.end(), [](const schema::Model& m) { return !m.IsJoinModel(); }));
  return Pushed{declared, s.enums.size()};
}

}  // namespace kestrum::protocol
