#include "read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/file_io.hpp"
#include "base/system_error.hpp"

namespace tmpl::detail {

namespace {

// The file fd read again, against known, the bytes it held before: nothing when
// it still holds them, else its text. A page that fits the buffer on the stack is
// read in one call there, and copied out only when it changed.
base::Result<std::optional<std::string>> readAgainst(int fd, const struct stat& info, std::string_view known,
                                                     const std::string& path) {
  std::array<char, 16384> chunk;
  if (S_ISREG(info.st_mode) && static_cast<std::size_t>(info.st_size) < chunk.size()) {
    ssize_t n = 0;
    do n = ::pread(fd, chunk.data(), chunk.size(), 0);
    while (n < 0 && errno == EINTR);
    // As in readAll: a regular file read short has ended. Otherwise it grew, or
    // failed, and the whole read below tells which.
    if (n >= 0 && static_cast<std::size_t>(n) < chunk.size()) {
      const std::string_view text(chunk.data(), static_cast<std::size_t>(n));
      if (text == known) return std::nullopt;
      return std::string(text);
    }
  }
  auto text = base::readAll(fd, info, path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (*text == known) return std::nullopt;
  return std::move(*text);
}

base::Result<base::UniqueFd> openFile(const std::string& path, struct stat& info) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(base::pathError("open", path, errno));
  if (::fstat(fd.get(), &info) != 0) info = {};
  return fd;
}

}  // namespace

base::Result<KeptRead> readKept(const std::string& path, const KeptFile* kept, const std::string* known) {
  struct stat info {};
  // stat fails where open would, and for the same reasons: the error reads as open's.
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(base::pathError("open", path, errno));
  if (kept && kept->path == path && kept->identity == base::FileIdentity::of(info)) {
    auto text = known ? readAgainst(kept->fd.get(), info, *known, path) : base::readAll(kept->fd.get(), info, path);
    if (!text) return std::unexpected(std::move(text.error()));
    return KeptRead{std::move(*text), nullptr};
  }

  auto fd = openFile(path, info);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto text = base::readAll(fd->get(), info, path);
  if (!text) return std::unexpected(std::move(text.error()));
  KeptRead read{std::move(*text), nullptr};
  // Only a regular file reads the same from its start again; a pipe or device is opened at every read.
  if (S_ISREG(info.st_mode))
    read.reopened = std::make_shared<const KeptFile>(KeptFile{path, base::FileIdentity::of(info), std::move(*fd)});
  return read;
}

}  // namespace tmpl::detail
