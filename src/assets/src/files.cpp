/*
 * Makes directories, writes whole files and sets file times with plain POSIX calls. The errno of a
 * failing call goes through pathFailure, which yields an error naming the operation and the path.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/unique_fd.hpp"

namespace assets::files {
namespace {

std::unexpected<base::Error> pathFailure(std::string_view op, std::string_view path, int err) {
  return std::unexpected(base::pathError(op, path, err));
}

bool isDirectoryEntry(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

base::Result<void> mkdirAll(const std::string& path, mode_t mode) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    // stat follows links, so a symbolic link to a directory is accepted here too.
    if (S_ISDIR(info.st_mode)) return {};
    return pathFailure("mkdir", path, ENOTDIR);
  }
  // Finds the parent, ignoring trailing slashes: for "/a/b/" end stops at 4 and start at 3, so the
  // parent is "/a"; for "/a" start is 1 and the recursion ends.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    if (auto parent = mkdirAll(path.substr(0, start - 1), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, since the lstat below may overwrite errno.
    const int err = errno;
    // Someone (or a symbolic link) may have made it meanwhile.
    if (isDirectoryEntry(path)) return {};
    return pathFailure("mkdir", path, err);
  }
  return {};
}

base::Result<void> writeFile(const std::string& path, std::string_view content, mode_t mode) {
  base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!file) return pathFailure("open", path, errno);
  if (const int err = base::writeAll(file.get(), content)) return pathFailure("write", path, err);
  // Closed here, not by the guard, so that a late write error is seen.
  if (file.close() != 0) return pathFailure("close", path, errno);
  return {};
}

base::Result<void> chtimes(const std::string& path, std::chrono::sys_seconds time) {
  const timespec stamp{.tv_sec = static_cast<time_t>(time.time_since_epoch().count()), .tv_nsec = 0};
  const timespec times[2] = {stamp, stamp};
  // With flags 0 a symbolic link is followed: its target gets the times.
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return pathFailure("chtimes", path, errno);
  return {};
}

}  // namespace assets::files
