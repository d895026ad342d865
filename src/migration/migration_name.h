// Ids and names of development migrations.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace kestrum::migration {

// The name part of a development migration's id: trimmed, lower-cased,
// with spaces and hyphens turned into "_" and every character other than
// a-z, 0-9 and "_" dropped. The result can never name a path outside the
// migrations directory (no "/", no "."). May be empty.
std::string sanitizeMigrationName(std::string_view name);

// "<YYYYMMDDhhmmss in local time>_<safe name>", the safe name being
// "migration" when sanitizing leaves nothing.
std::string makeMigrationID(std::time_t now, std::string_view name);

}  // namespace kestrum::migration
