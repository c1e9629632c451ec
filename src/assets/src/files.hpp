#pragma once
// The few file-system writes a restore needs, with errors worded as the
// reference platform words them ("mkdir x: not a directory").

#include <sys/types.h>
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace assets::files {

// Creates path and every missing ancestor with mode (less the umask); existing directories are fine.
base::Result<void> mkdirAll(const std::string& path, mode_t mode);
// Creates path with mode (less the umask), or truncates it keeping its bits, and writes content.
base::Result<void> writeFile(const std::string& path, std::string_view content, mode_t mode);
// Sets both the access and the modification time of path.
base::Result<void> chtimes(const std::string& path, std::chrono::sys_seconds time);

}  // namespace assets::files
