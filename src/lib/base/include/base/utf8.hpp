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

// Calls each(decoded, bytes) for each rune of text in order, bytes being its UTF-8 form; a byte
// that starts no valid UTF-8 comes alone, with width 0.
template <class Each>
void forEachRune(std::string_view text, Each&& each) {
  while (!text.empty()) {
    const DecodedRune decoded = decodeRune(text);
    const std::size_t take = decoded.width == 0 ? 1 : decoded.width;
    each(decoded, text.substr(0, take));
    text.remove_prefix(take);
  }
}

// Appends the UTF-8 form of rune; a surrogate or a value past U+10FFFF becomes U+FFFD, as
// the reference platform's utf8.AppendRune writes it.
void appendRune(std::string& out, char32_t rune);

// Control characters (Unicode category Cc: C0, DEL, C1).
constexpr bool isControlRune(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// What ends a line somewhere: the controls, and Unicode's line and paragraph separators.
constexpr bool breaksLine(char32_t r) { return isControlRune(r) || r == 0x2028 || r == 0x2029; }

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
