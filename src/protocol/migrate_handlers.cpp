/*
 * Decodes the params of the migration methods, calls the migration engine and writes its result as
 * JSON text. Params are decoded completely before the engine is called, so a malformed request
 * starts no migration. Decoding errors get the method's prefix, while engine errors leave through
 * KS_ASSIGN_OR_RETURN without one.
 */
#include "protocol/migrate_handlers.h"

#include "common/json.h"
#include "protocol/decode.h"

namespace kestrum::protocol {

namespace {

struct MigrateDeployParams {
  std::string migrationsDir;
};

struct MigrateDevParams {
  std::string schemaPath;
  std::string migrationsDir;
  std::string name;
};

// An absent or null "migrationsDir" leaves the string empty, and that empty path goes on to the
// engine; nothing here refuses it.
Result<MigrateDeployParams> decodeDeployParams(std::string_view params) {
  KS_ASSIGN_OR_RETURN(bj::object obj, DecodeParamsObject(params));
  MigrateDeployParams p;
  KS_TRY(ReadString(obj, "migrationsDir", p.migrationsDir));
  return p;
}

// Fields are read in a fixed order and the first fault ends the decoding. If both "schemaPath" and
// "name" have the wrong type, the error is about "schemaPath".
Result<MigrateDevParams> decodeDevParams(std::string_view params) {
  KS_ASSIGN_OR_RETURN(bj::object obj, DecodeParamsObject(params));
  MigrateDevParams p;
  KS_TRY(ReadString(obj, "schemaPath", p.schemaPath));
  KS_TRY(ReadString(obj, "migrationsDir", p.migrationsDir));
  KS_TRY(ReadString(obj, "name", p.name));
  return p;
}

}  // namespace

Result<std::string> HandleMigrateStatus(const Context& ctx, migration::Engine& eng) {
  KS_TRY(eng.EnsureMigrationsTable(ctx));
  // A fixed text, as success carries no further data.
  return std::string(R"({"status":"ok"})");
}

Result<std::string> HandleMigrateDeploy(const Context& ctx, migration::Engine& eng,
                                        std::string_view params) {
  auto p = decodeDeployParams(params);
  // Wrapped by hand, since the prefix belongs to decoding alone.
  if (!p) return std::move(p).error().wrap("invalid migrate deploy params");
  KS_ASSIGN_OR_RETURN(migration::DeployResult res, eng.Deploy(ctx, p->migrationsDir));

  std::string out;
  json::JsonWriter w(out);
  w.BeginObject();
  // The array is written even when no migration was applied, giving "applied":[] and not a missing
  // key.
  w.Key("applied");
  w.BeginArray();
  for (const auto& id : res.applied) w.String(id);
  w.EndArray();
  // Taken from the engine's result, not counted from the list above.
  w.Field("count", res.count);
  w.Field("message", res.message);
  w.EndObject();
  return ResultText(w, std::move(out));
}

Result<std::string> HandleMigrateDev(const Context& ctx, migration::Engine& eng,
                                     std::string_view params) {
  auto p = decodeDevParams(params);
  if (!p) return std::move(p).error().wrap("invalid migrate dev params");
  // The engine takes the directory, the name and then the schema path, which is not the order of
  // decoding. All three are strings, so the compiler would not notice a swap.
  KS_ASSIGN_OR_RETURN(migration::DevMigrationResult res,
                      eng.CreateDevMigration(ctx, p->migrationsDir, p->name, p->schemaPath));

  std::string out;
  json::JsonWriter w(out);
  w.BeginObject();
  w.Field("migrationId", res.migrationId);
  w.Field("sql", res.sql);
  w.Field("filePath", res.filePath);
  w.Field("message", res.message);
  w.EndObject();
  return ResultText(w, std::move(out));
}

// The lambdas capture `eng` by reference and run long after this function has returned, so the
// engine must live as long as the server dispatches. The connector is not used.
void RegisterMigrationMethods(Server& server, connector::Connector& /*conn*/,
                              migration::Engine& eng) {
  server.RegisterHandler("migrate.status", [&eng](const Context& ctx, std::string_view) {
    return HandleMigrateStatus(ctx, eng);
  });
  server.RegisterHandler("migrate.deploy", [&eng](const Context& ctx, std::string_view params) {
    return HandleMigrateDeploy(ctx, eng, params);
  });
  server.RegisterHandler("migrate.dev", [&eng](const Context& ctx, std::string_view params) {
    return HandleMigrateDev(ctx, eng, params);
  });
}

}  // namespace kestrum::protocol
