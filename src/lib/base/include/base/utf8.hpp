#pragma once
// Strict UTF-8 decoding: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <string_view>

namespace base {

struct DecodedRune {
  char32_t rune = 0;
  std::size_t width = 0;  // 0: the text is empty or does not start with valid UTF-8
};

DecodedRune decodeRune(std::string_view text);

}  // namespace base
