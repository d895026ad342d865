// Pieces of development migrations, exposed for tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "schema/model.h"

namespace kestrum::migration {

// The snapshot of the newest migration directory that has one (the list is
// sorted oldest first), parsed and type-resolved; nullopt when none has
// one.
Result<std::optional<schema::Schema>> loadPreviousSchemaSnapshot(
    const std::vector<std::string>& migrationDirs);

// The full-schema script when `from` is nullptr; otherwise the script for
// the differences, "" when there are none.
Result<std::string> generateDevMigrationSQL(const schema::Schema* from, const schema::Schema& to,
                                            std::string_view dialect);

}  // namespace kestrum::migration
