#include "read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/system_error.hpp"

namespace tmpl::detail {

namespace {

// Linux reads at most this much in one call, so a shorter read says nothing about the end.
constexpr std::size_t kOneRead = 0x7ffff000;

// All of fd from offset 0. A regular file's size sizes the buffer one byte over,
// so that a short read shows the end and the usual page costs one read.
base::Result<std::string> readAll(int fd, const struct stat& info, const std::string& path) {
  const bool regular = S_ISREG(info.st_mode);
  std::string text(regular ? static_cast<std::size_t>(info.st_size) + 1 : 16384, '\0');
  std::size_t length = 0;
  for (;;) {
    if (length == text.size()) text.resize(text.size() * 2);
    const ssize_t n = regular ? ::pread(fd, text.data() + length, text.size() - length, static_cast<off_t>(length))
                              : ::read(fd, text.data() + length, text.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::pathError("read", path, errno));
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
    if (regular && length < text.size() && text.size() <= kOneRead) break;
  }
  text.resize(length);
  return text;
}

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
  auto text = readAll(fd, info, path);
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

// Plain system calls: a stream would take the C library's global stream lock on every page view.
base::Result<std::string> readFile(const std::string& path) {
  struct stat info {};
  auto fd = openFile(path, info);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return readAll(fd->get(), info, path);
}

base::Result<KeptRead> readKept(const std::string& path, const KeptFile* kept, const std::string* known) {
  struct stat info {};
  // stat fails where open would, and for the same reasons: the error reads as open's.
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(base::pathError("open", path, errno));
  if (kept && kept->path == path && kept->identity == base::FileIdentity::of(info)) {
    auto text = known ? readAgainst(kept->fd.get(), info, *known, path) : readAll(kept->fd.get(), info, path);
    if (!text) return std::unexpected(std::move(text.error()));
    return KeptRead{std::move(*text), nullptr};
  }

  auto fd = openFile(path, info);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto text = readAll(fd->get(), info, path);
  if (!text) return std::unexpected(std::move(text.error()));
  KeptRead read{std::move(*text), nullptr};
  // Only a regular file reads the same from its start again; a pipe or device is opened at every read.
  if (S_ISREG(info.st_mode))
    read.reopened = std::make_shared<const KeptFile>(KeptFile{path, base::FileIdentity::of(info), std::move(*fd)});
  return read;
}

}  // namespace tmpl::detail
