#pragma once
// Small regular files kept open between the requests for them, so that such a
// file costs a stat and a read rather than open, fstat, read and close. A kept
// descriptor serves only while stat finds the same file at its path with the
// same owner and mode; its bytes are read anew at every request, so an edit
// shows at the next one. Safe to share between threads.

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/file_identity.hpp"
#include "base/unique_fd.hpp"

namespace http::detail {

class OpenFiles {
 public:
  // Whether a file of this kind and size is worth keeping open.
  static bool keeps(const struct stat& info);

  // The descriptor kept for path, if it was opened on the file info describes.
  std::shared_ptr<const base::UniqueFd> find(const std::string& path, const struct stat& info) const;
  // Keeps fd, opened at path on the file info describes, in place of any other.
  void keep(const std::string& path, const struct stat& info, std::shared_ptr<const base::UniqueFd> fd);
  void forget(const std::string& path);

 private:
  // Bounds the descriptors held; past it, an arbitrary one makes room.
  static constexpr std::size_t kCapacity = 256;

  struct Kept {
    base::FileIdentity identity;
    std::shared_ptr<const base::UniqueFd> fd;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Kept> kept_;
};

}  // namespace http::detail
