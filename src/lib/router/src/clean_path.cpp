#include "clean_path.hpp"

#include <algorithm>

#include "base/path.hpp"

namespace router {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // Declared outside the branch because path views it afterwards.
  std::string rooted;
  if (path.front() != '/') {
    rooted.reserve(path.size() + 1);
    rooted += '/';
    rooted += path;
    path = rooted;
  }
  std::string clean = base::cleanPath(path);
  if (path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

bool isClean(std::string_view path) {
  if (!path.starts_with('/')) return false;
  // Each segment after a "/": none empty but the last (a trailing "/", or the root), none "." or "..".
  for (std::size_t start = 1; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == ".." || (segment.empty() && end != path.size())) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace router
