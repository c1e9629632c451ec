#pragma once
// System error texts in the reference platform's wording: "open x: no such file or directory".

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

// strerror's text with its first letter in lower case ("permission denied").
std::string errnoText(int err);
// pathError, declared in error.hpp, words its reason with errnoText.

}  // namespace base
