/*
 * Normalises slash-separated paths purely as text; join and dir both finish in clean, so its rules
 * shape each non-empty result.
 */
#include "path.hpp"

#include <vector>

namespace assets::path {

std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // The bound is <= because a trailing slash leaves start equal to size(); that last empty segment
  // is skipped and the loop then ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == ".") {
      // nothing
    } else if (segment == "..") {
      // "a/../../b" gives "../b", while in a rooted path the surplus ".." is dropped, so "/../a"
      // gives "/a".
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!rooted) {
        segments.push_back(segment);  // a relative path may climb above its start
      }
    } else {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  return out.empty() ? "." : out;
}

std::string join(std::span<const std::string> elements) {
  std::string joined;
  for (const auto& element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  return joined.empty() ? "" : clean(joined);
}

std::string dir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // Keeping the slash makes "/a" give "/"; an empty prefix would give ".".
  return clean(slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1));
}

}  // namespace assets::path
