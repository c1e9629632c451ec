#pragma once
// A template file's whole text.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/file_identity.hpp"
#include "base/unique_fd.hpp"

namespace tmpl::detail {

// Reads with plain system calls; errors name the path ("open <path>: ...").
base::Result<std::string> readFile(const std::string& path);

// Reads a file again and again, keeping it open between reads: while stat finds
// the same file there, with the same owner and mode, a read costs a stat and a
// pread rather than open, fstat, read and close. A file replaced, removed or
// given other rights is opened afresh, so every read sees what the path holds
// now, and errors read as readFile's. Safe to share between threads.
class KeptFile {
 public:
  // The file's text; or, when known is given and the file holds exactly those
  // bytes, nothing: an unchanged page is compared in a buffer on the stack, and
  // never copied.
  base::Result<std::optional<std::string>> read(const std::string& path, const std::string* known = nullptr);

 private:
  struct Open {
    std::string path;
    base::FileIdentity identity;
    base::UniqueFd fd;
  };

  std::mutex mutex_;  // guards open_, swapped whole; a reader keeps its copy alive
  std::shared_ptr<const Open> open_;
};

}  // namespace tmpl::detail
