/*
 * Closes an owned descriptor on replacement or request; a negative value means none is held.
 */
#include "base/unique_fd.hpp"

#include <unistd.h>

namespace base {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  const int fd = release();
  return fd < 0 ? 0 : ::close(fd);
}

}  // namespace base
