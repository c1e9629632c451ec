#pragma once
// Compiles a path template ("/static/{dir}/{name:[a-z]+}.css") into one
// regular expression anchored at both ends.

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace router {

struct PathTemplate {
  std::unique_ptr<RE2> regex;
  std::vector<std::string> names;  // one per variable, in template order
  std::vector<int> groups;         // the capture group of each variable
  // The literal text before the first variable and after the last (without variables, the
  // whole template is prefix): a path that lacks either is refused without the regex.
  std::string prefix;
  std::string suffix;

  // Whether path may match: the literal ends are there. Without variables, whether it matches.
  bool fits(std::string_view path) const {
    if (names.empty()) return path == prefix;
    return path.size() >= prefix.size() + suffix.size() && path.starts_with(prefix) && path.ends_with(suffix);
  }
};

// Fails for unbalanced braces, an empty name or pattern, or an invalid pattern.
base::Result<PathTemplate> compileTemplate(std::string_view text);

}  // namespace router
