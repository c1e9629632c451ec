#pragma once
// A template file kept open between reads (a whole file once is base::readFile).

#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/file_identity.hpp"
#include "base/unique_fd.hpp"

namespace tmpl::detail {

// A file kept open between reads, with what stat said of it when it was opened.
struct KeptFile {
  std::string path;
  base::FileIdentity identity;
  base::UniqueFd fd;
};

// What a read through a kept file gave.
struct KeptRead {
  // The file's text; nothing when known was given and the file still holds
  // exactly those bytes: an unchanged page is compared in a buffer on the
  // stack, and never copied.
  std::optional<std::string> text;
  // The file opened afresh for this read, to keep for the next ones; null when
  // kept still names the file, or the file is no regular file.
  std::shared_ptr<const KeptFile> reopened;
};

// Reads the file at path through kept (which may be null) while stat finds the
// same file there, with the same owner and mode: a read costs a stat and a
// pread rather than open, fstat, read and close. A file replaced, removed or
// given other rights is opened afresh, so every read sees what the path holds
// now, and errors read as base::readFile's. Only known bytes are compared, and only
// through a kept file: a file opened afresh always gives its text. The caller
// keeps kept alive and shares it as it likes: nothing here changes it.
base::Result<KeptRead> readKept(const std::string& path, const KeptFile* kept, const std::string* known);

}  // namespace tmpl::detail
