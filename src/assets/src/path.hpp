#pragma once
// Lexical path handling of the reference platform (slash-separated, no file system access).

#include <span>
#include <string>
#include <string_view>

namespace assets::path {

// The shortest equivalent path: repeated "/" collapsed, "." dropped, ".." resolved
// against the preceding segment, no trailing "/"; "" becomes ".".
std::string clean(std::string_view path);
// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string join(std::span<const std::string> elements);
// Everything before the last "/", cleaned ("." when there is no "/").
std::string dir(std::string_view path);

}  // namespace assets::path
