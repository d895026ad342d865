// Pieces of development migrations, exposed for tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "migration/diff.h"
#include "migration/file_io.h"
#include "migration/renames.h"
#include "schema/model.h"

namespace kestrum::migration {

// The mode of the files written into a migration directory.
inline constexpr unsigned kMigrationFileMode = 0644;

// Removes the migration directory made by this call when it goes out of
// scope, unless the call succeeded.
class DirectoryGuard {
 public:
  explicit DirectoryGuard(std::string dir) : dir_(std::move(dir)) {}
  DirectoryGuard(const DirectoryGuard&) = delete;
  DirectoryGuard& operator=(const DirectoryGuard&) = delete;
  ~DirectoryGuard() {
    if (!kept_) removeTree(dir_);
  }
  void keep() { kept_ = true; }

 private:
  std::string dir_;
  bool kept_ = false;
};

// The id of a new migration named `name` in a directory holding
// `migrationDirs` (sorted): the time stamp of now and the safe name,
// sorting after the newest of them.
Result<std::string> newMigrationID(const Context& ctx, const std::vector<std::string>& migrationDirs,
                                   std::string_view name);

// The snapshot of the newest migration directory that has one (the list is
// sorted oldest first), parsed and type-resolved; nullopt when none has
// one.
Result<std::optional<schema::Schema>> loadPreviousSchemaSnapshot(
    const std::vector<std::string>& migrationDirs);

// The full-schema script when `from` is nullptr; otherwise the script for
// the differences, "" when there are none.
Result<std::string> generateDevMigrationSQL(const schema::Schema* from, const schema::Schema& to,
                                            std::string_view dialect);

// What a development migration from `from` (nullptr: none) to `to` runs,
// with `renames` (ResolveRenames) made first, and how to step back.
struct DevPlan {
  // `from` with the renames made; what `diffs` start from.
  schema::Schema renamed;
  std::vector<Diff> diffs;  // from `renamed` to `to`; empty for a first migration
  std::string up;           // "" when nothing changes
  // The reverse: the differences from `to` back to `renamed`, then the
  // renames undone, each step that cannot bring values back preceded by a
  // comment. "" when `up` is; `downError` says why when it could not be
  // made.
  std::string down;
  std::string downError;
  // The steps of `diffs` whose values the down script cannot bring back
  // (a dropped table or column, a type change that may lose what it
  // converts): their position in `diffs` and what the comment says.
  std::vector<std::pair<std::size_t, std::string>> losses;
  std::vector<RenameCandidate> candidates;
};

Result<DevPlan> planDevMigration(const schema::Schema* from, const schema::Schema& to,
                                 const std::vector<Rename>& renames, std::string_view dialect);

}  // namespace kestrum::migration
