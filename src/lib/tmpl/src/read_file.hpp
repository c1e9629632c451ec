#pragma once
// A template file's whole text.

#include <string>

#include "base/error.hpp"

namespace tmpl::detail {

// Reads with plain system calls; errors name the path ("open <path>: ...").
base::Result<std::string> readFile(const std::string& path);

}  // namespace tmpl::detail
