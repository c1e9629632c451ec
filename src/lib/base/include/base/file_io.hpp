#pragma once
// Whole files read and written with plain system calls: a stream would take the C library's
// global stream lock, which every thread serving a page would queue for.

#include <sys/stat.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// Writes all of text, again after a signal or a short write. 0, or the errno that stopped it
// (EIO for a write that took nothing).
int writeAll(int fd, std::string_view text);

// All of fd from its start; info is its fstat, whose size sizes the buffer of a regular file
// one byte over, so that a short read shows the end and the usual file costs one read. Fails
// with "read <path>: <reason>", or "read <path>: file is larger than <limit>".
Result<std::string> readAll(int fd, const struct stat& info, const std::string& path, std::size_t limit = kNoLimit);

// path opened and read whole: readAll's errors, or "open <path>: <reason>".
Result<std::string> readFile(const std::string& path, std::size_t limit = kNoLimit);

// "1 MiB", "4 KiB", "100 bytes".
std::string sizeText(std::size_t bytes);

}  // namespace base
