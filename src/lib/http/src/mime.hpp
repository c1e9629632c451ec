#pragma once
// Media types by file name extension: the reference platform's built-in table,
// then the system's /etc/mime.types for what the table lacks.

#include <string_view>

namespace http {

// The type for an extension with its dot (".css"), looked up case-insensitively;
// empty text when none is known. The system file is read once, on first use.
std::string_view typeByExtension(std::string_view extension);

}  // namespace http
