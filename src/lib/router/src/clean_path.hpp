#pragma once
// The router's path cleaning: lexical, keeping a trailing "/".

#include <string>
#include <string_view>

namespace router {

// Empty becomes "/", a leading "/" is added, "." and ".." segments and repeated
// "/" are resolved; a trailing "/" is kept, except for the root itself.
std::string cleanPath(std::string_view path);

// Whether cleanPath(path) == path, without making the clean path.
bool isClean(std::string_view path);

}  // namespace router
