#include "read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/system_error.hpp"

namespace tmpl::detail {

namespace {

// Linux reads at most this much in one call, so a shorter read says nothing about the end.
constexpr std::size_t kOneRead = 0x7ffff000;

}  // namespace

// The whole file, read with plain system calls: a stream would take the C
// library's global stream lock on every page view.
base::Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::pathError("open", path, errno));
  const std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* open) { ::close(*open); });
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  // One byte more than the file holds: a regular file read short has ended, so
  // the usual page costs one read and no second one to see the end.
  std::string text(regular ? static_cast<std::size_t>(info.st_size) + 1 : 16384, '\0');
  std::size_t length = 0;
  for (;;) {
    if (length == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(fd, text.data() + length, text.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::pathError("read", path, errno));
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
    if (regular && length < text.size() && text.size() <= kOneRead) break;
  }
  text.resize(length);
  return text;
}

}  // namespace tmpl::detail
