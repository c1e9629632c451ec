/*
 * Caches open descriptors by path under one mutex, handing one out only while the caller's stat
 * matches the identity stored with it.
 */
#include "open_files.hpp"

#include "answer.hpp"

namespace http::detail {

bool OpenFiles::keeps(const struct stat& info) {
  return S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) <= kSmallFile;
}

std::shared_ptr<const base::UniqueFd> OpenFiles::find(const std::string& path, const struct stat& info) const {
  const std::lock_guard lock(mutex_);
  const auto it = kept_.find(path);
  if (it == kept_.end() || it->second.identity != base::FileIdentity::of(info)) return nullptr;
  // The shared pointer keeps the descriptor open for its holder even if the entry is then replaced
  // or dropped.
  return it->second.fd;
}

void OpenFiles::keep(const std::string& path, const struct stat& info, std::shared_ptr<const base::UniqueFd> fd) {
  const std::lock_guard lock(mutex_);
  // Replacing a path already held needs no room.
  if (kept_.size() >= kCapacity && !kept_.contains(path)) kept_.erase(kept_.begin());
  kept_.insert_or_assign(path, Kept{base::FileIdentity::of(info), std::move(fd)});
}

void OpenFiles::forget(const std::string& path) {
  const std::lock_guard lock(mutex_);
  kept_.erase(path);
}

}  // namespace http::detail
