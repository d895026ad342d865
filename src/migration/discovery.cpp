// The layout of a migrations directory: one directory per migration, named
// by its id and holding "migration.sql".
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "migration/engine.h"
#include "migration/file_io.h"

namespace kestrum::migration {

namespace {

// Whether the entry is itself a directory; symbolic links are not followed,
// so a link to a directory does not count.
bool isDirectoryEntry(const std::string& dir, const struct dirent& entry) {
  // File systems that do not report a type give DT_UNKNOWN and need the lstat below; an lstat that
  // fails counts as no directory.
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st;
  std::string path = joinPath(dir, entry.d_name);
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Closes the stream on every way out of the scan, the readdir error included. It must be given a
// non-null stream, so it is built after the opendir check.
class DirCloser {
 public:
  explicit DirCloser(DIR* d) : d_(d) {}
  DirCloser(const DirCloser&) = delete;
  DirCloser& operator=(const DirCloser&) = delete;
  ~DirCloser() { ::closedir(d_); }

 private:
  DIR* d_;
};

}  // namespace

Result<std::vector<std::string>> discoverMigrations(std::string_view migrationsDir) {
  const std::string dir(migrationsDir);
  struct stat st;
  // Only ENOENT means an empty list; after other stat errors the opendir call decides.
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return std::vector<std::string>{};

  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // Saved at once, because building the message can change errno.
    int err = errno;
    std::string msg = "failed to read migrations directory: open ";
    msg.append(dir).append(": ").append(std::strerror(err));
    return Error(std::move(msg));
  }
  DirCloser closer(d);

  std::vector<std::string> paths;
  for (;;) {
    // readdir returns null both at the end and on failure; only a cleared errno tells them apart.
    errno = 0;
    struct dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      if (errno != 0) {
        std::string msg = "failed to read migrations directory: readdir ";
        msg.append(dir).append(": ").append(std::strerror(errno));
        return Error(std::move(msg));
      }
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!isDirectoryEntry(dir, *entry)) continue;
    std::string path = joinPath(dir, name);
    if (!pathExists(joinPath(path, kMigrationFileName))) continue;
    paths.push_back(std::move(path));
  }
  // readdir gives no fixed order. Bytes are compared, not numbers, so "10_b" sorts before "9_a".
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::string extractMigrationName(std::string_view migID) {
  // "001_add_user" gives "add_user"; an id that ends at its first "_" gives "".
  std::size_t sep = migID.find('_');
  if (sep == std::string_view::npos) return std::string(migID);
  return std::string(migID.substr(sep + 1));
}

}  // namespace kestrum::migration
