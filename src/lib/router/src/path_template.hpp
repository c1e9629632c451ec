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
};

// Fails for unbalanced braces, an empty name or pattern, or an invalid pattern.
base::Result<PathTemplate> compileTemplate(std::string_view text);

}  // namespace router
