/*
 * Cleans slash-separated paths purely as text, without asking the file system. cleanPath rewrites
 * its input in one pass; joinPath and dirPath build a string or a slice and hand it over, so their
 * non-empty results keep the same form: no doubled slashes, and ".." only at the start of a
 * relative path.
 */
#include "base/path.hpp"

namespace base {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  // r reads path; out never shrinks below dotdot (the root, or leading ".." of a relative path).
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  const std::size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Drops the last element with its slash: "a/b" shrinks to "a", while "/a" stops at the
        // root slash.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::span<const std::string> elements) {
  std::string joined;
  for (const auto& element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  return joined.empty() ? "" : cleanPath(joined);
}

std::string dirPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // Keeping the slash in the slice makes "/a" give "/" instead of ".".
  return cleanPath(slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1));
}

}  // namespace base
