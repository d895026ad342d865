/*
 * Durable writes and directory creation over raw POSIX calls, plus the path helpers they share.
 * writeFileDurably sends its bytes through writeAll, then syncs, closes, renames and ends in
 * syncDir; makeDirExclusive lets makeDirAll supply the parents, then ends in the same syncDir.
 * FdCloser owns each descriptor opened on the way, so early returns need no cleanup of their own.
 */
#include "migration/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace kestrum::migration {

namespace fs = std::filesystem;

namespace {

// Takes the error number by value, because building the message can itself change errno.
Error errnoError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(std::strerror(err));
  return Error(std::move(msg));
}

// Closes a descriptor on every way out.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the error of close itself.
  int release() {
    int rc = ::close(fd_);
    // Keeps the destructor from closing the same number again, which another open may have been
    // given by then.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Status syncDir(const std::string& dir) {
  // The parent of a bare name such as "x" is the empty path, which open would refuse, so it stands
  // for the current directory.
  const std::string& target = dir.empty() ? std::string(".") : dir;
  int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", target, errno);
  FdCloser closer(fd);
  if (::fsync(fd) != 0) return errnoError("sync", target, errno);
  return Ok();
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", path, errno);
    }
    // write may take less than it was offered: if 4 of 10 bytes went out, the loop goes on with
    // the remaining 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace

std::string joinPath(std::string_view dir, std::string_view name) {
  // An absolute `name` replaces `dir`: "a" and "/b" give "/b".
  fs::path p = dir.empty() ? fs::path(name) : fs::path(dir) / fs::path(name);
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty()) return std::string(1, '.');
  return out;
}

std::string baseName(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  std::size_t slash = p.rfind('/');
  // "a/b/" gives "b", while a path of slashes alone is cut to "/" and returned as it is.
  if (slash == std::string_view::npos || p.size() == 1) return std::string(p);
  return std::string(p.substr(slash + 1));
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Status writeFileDurably(const std::string& dir, std::string_view name, std::string_view data,
                        unsigned mode) {
  const std::string finalPath = joinPath(dir, name);
  std::string tmpName = ".";
  tmpName.append(name).append(".tmp");
  const std::string tmpPath = joinPath(dir, tmpName);
  // O_EXCL: a leftover temporary file means someone else is writing here.
  int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0) return errnoError("open", tmpPath, errno);
  FdCloser closer(fd);
  Status st = writeAll(fd, data, tmpPath);
  // The first failure stays in `st` and skips the later steps. The sync must precede the rename,
  // or a crash could leave the final name on a file whose data had not reached the disk.
  if (st && ::fsync(fd) != 0) st = errnoError("sync", tmpPath, errno);
  if (st && closer.release() != 0) st = errnoError("close", tmpPath, errno);
  if (st && ::rename(tmpPath.c_str(), finalPath.c_str()) != 0) {
    st = errnoError("rename", finalPath, errno);
  }
  // Removing the temporary file lets a later call pass O_EXCL.
  if (!st) {
    ::unlink(tmpPath.c_str());
    return st;
  }
  // An error from here is returned with the new file already in place under its final name.
  return syncDir(dir);
}

namespace {

// Creates `dir` and its missing parents with mode 0755; an existing
// directory is fine.
Status makeDirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return errnoError("mkdir", dir, ENOTDIR);
  }
  fs::path parent = fs::path(dir).parent_path();
  if (!parent.empty() && parent != fs::path(dir)) KS_TRY(makeDirAll(parent.string()));
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // Saved because the stat below may overwrite errno.
    int err = errno;
    // Lost a race with another creator: fine as long as it is a directory.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return errnoError("mkdir", dir, err);
  }
  return Ok();
}

}  // namespace

Status makeDirExclusive(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) KS_TRY(makeDirAll(parent.string()));
  if (::mkdir(path.c_str(), 0755) != 0) return errnoError("mkdir", path, errno);
  // Make the new entry durable in its parent before anything refers to it.
  return syncDir(parent.string());
}

void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace kestrum::migration
