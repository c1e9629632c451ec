#pragma once
// Strict UTF-8 decoding (no overlong forms, no surrogates, nothing above U+10FFFF), encoding,
// and rune classes.

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

struct DecodedRune {
  char32_t rune = 0;
  std::size_t width = 0;  // 0: the text is empty or does not start with valid UTF-8
};

DecodedRune decodeRune(std::string_view text);

// Appends the UTF-8 form of rune; a surrogate or a value past U+10FFFF becomes U+FFFD, as
// the reference platform's utf8.AppendRune writes it.
void appendRune(std::string& out, char32_t rune);

// White space as the reference platform's unicode.IsSpace knows it.
constexpr bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace base
