/*
 * Reads a whole file or descriptor into a string under a size limit, and writes a whole text to a
 * descriptor, repeating calls that a signal interrupts or that move only part of the data.
 * readFile opens the file and passes its stat data to readAll, which uses it to choose between
 * positioned reads of a known size and sequential reads into a growing buffer.
 */
#include "base/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/unique_fd.hpp"

namespace base {
namespace {

// Linux reads at most this much in one call, so a shorter read says nothing about the end.
constexpr std::size_t kOneRead = 0x7ffff000;
// A file that is no regular file is read in pieces of this size to begin with.
constexpr std::size_t kFirstPiece = 16384;

Error tooLarge(const std::string& path, std::size_t limit) {
  return Error{"read " + path + ": file is larger than " + sizeText(limit)};
}

}  // namespace

int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // No progress was made, so an error ends a loop that could otherwise spin.
    if (n == 0) return EIO;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Result<std::string> readAll(int fd, const struct stat& info, const std::string& path, std::size_t limit) {
  const bool regular = S_ISREG(info.st_mode);
  const auto size = static_cast<std::size_t>(info.st_size);
  if (regular && size > limit) return std::unexpected(tooLarge(path, limit));
  // The extra byte lets one short read prove that a regular file has ended. For other inputs,
  // limit + 1 leaves room to notice an overrun.
  std::string text(regular ? size + 1 : std::min(kFirstPiece, limit == kNoLimit ? limit : limit + 1), '\0');
  std::size_t length = 0;
  for (;;) {
    if (length == text.size()) text.resize(text.size() * 2);
    // pread names its offset, so the descriptor's own position is neither used nor moved; pipes
    // cannot seek and need read.
    const ssize_t n = regular ? ::pread(fd, text.data() + length, text.size() - length, static_cast<off_t>(length))
                              : ::read(fd, text.data() + length, text.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(pathError("read", path, errno));
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
    if (length > limit) return std::unexpected(tooLarge(path, limit));
    // Beyond kOneRead a short read proves nothing, so the loop goes on until a read returns 0.
    if (regular && length < text.size() && text.size() <= kOneRead) break;
  }
  text.resize(length);
  return text;
}

Result<std::string> readFile(const std::string& path, std::size_t limit) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(pathError("open", path, errno));
  struct stat info {};
  // Zeroed data does not count as a regular file, so a failed fstat leads to the growing reads.
  if (::fstat(fd.get(), &info) != 0) info = {};
  return readAll(fd.get(), info, path, limit);
}

std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kib = 1024, mib = kib * kib;
  // Only exact multiples get a larger unit: 1048576 gives "1 MiB", 1536 gives "1536 bytes".
  if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
  if (bytes >= kib && bytes % kib == 0) return std::to_string(bytes / kib) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace base
