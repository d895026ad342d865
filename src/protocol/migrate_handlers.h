// The migration methods of the full method set: "migrate.status",
// "migrate.deploy" and "migrate.dev".
#pragma once

#include <string>
#include <string_view>

#include "common/context.h"
#include "common/result.h"
#include "connector/connector.h"
#include "migration/engine.h"
#include "protocol/server.h"

namespace kestrum::protocol {

// "migrate.status": params are not read. Makes sure the history table
// exists (the database's error unchanged) and answers {"status":"ok"}.
Result<std::string> HandleMigrateStatus(const Context& ctx, migration::Engine& eng);

// "migrate.deploy": params {"migrationsDir"}, passed on unchanged.
// Answers {"applied":[...],"count":n,"message":"..."}. Undecodable params:
// "invalid migrate deploy params: %w"; errors of Deploy unchanged.
Result<std::string> HandleMigrateDeploy(const Context& ctx, migration::Engine& eng,
                                        std::string_view params);

// "migrate.dev": params {"schemaPath", "migrationsDir", "name"}, passed on
// unchanged. Answers {"migrationId","sql","filePath","message"}, all four
// always written. Undecodable params: "invalid migrate dev params: %w";
// errors of CreateDevMigration unchanged.
Result<std::string> HandleMigrateDev(const Context& ctx, migration::Engine& eng,
                                     std::string_view params);

// Registers the three methods with `server`. `eng` must outlive the
// server's read loop. `conn` is the connector `eng` works over.
void RegisterMigrationMethods(Server& server, connector::Connector& conn, migration::Engine& eng);

}  // namespace kestrum::protocol
