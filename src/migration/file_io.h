// File system operations of the migration engine.
//
// Errors read "<operation> <path>: <system message>", for example
// "open migrations/x/migration.sql: No such file or directory".
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrum::migration {

// Joins two path parts and cleans the result lexically ("./a//b/" + "c"
// gives "a/b/c"; an empty first part gives the second).
std::string joinPath(std::string_view dir, std::string_view name);

// The last element of a cleaned path.
std::string baseName(std::string_view path);

// Whether anything exists at `path` (symbolic links followed).
bool pathExists(const std::string& path);

// Writes `data` to dir/name so that a reader never sees a partial file:
// the bytes go to a hidden temporary file in the same directory, which is
// flushed to disk and then renamed over dir/name; the directory is flushed
// after the rename. `mode` applies to a newly created file (before the
// process umask).
Status writeFileDurably(const std::string& dir, std::string_view name, std::string_view data,
                        unsigned mode);

// Creates the missing parents of `path` (mode 0755), then `path` itself,
// which must not exist yet: an existing `path` fails with "File exists",
// so a caller that succeeds owns the new directory.
Status makeDirExclusive(const std::string& path);

// Removes `path` and everything under it, without following symbolic
// links; failures are ignored.
void removeTree(const std::string& path);

}  // namespace kestrum::migration
