#pragma once
// Slash-separated paths handled lexically, as the reference platform's path package does.

#include <span>
#include <string>
#include <string_view>

namespace base {

// The shortest equivalent path: repeated "/" folded, "." dropped, ".." resolved
// against the segment before it (never above the root of a rooted path), no
// trailing "/"; the empty path becomes ".".
std::string cleanPath(std::string_view path);
// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string joinPath(std::span<const std::string> elements);
// Everything before the last "/", cleaned ("." when there is no "/").
std::string dirPath(std::string_view path);

}  // namespace base
