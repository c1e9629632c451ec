/*
 * Roots a path, cleans it lexically and puts back the trailing slash that cleaning drops, so
 * "a//b/" becomes "/a/b/".
 */
#include "clean_path.hpp"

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

}  // namespace router
