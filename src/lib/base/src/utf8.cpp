/*
 * Converts between UTF-8 and code points. decodeRune reads one rune from the front of the text and
 * returns an empty result for empty, cut-off or malformed input. appendRune writes one rune,
 * putting U+FFFD in place of surrogates and values past the Unicode range.
 */
#include "base/utf8.hpp"

namespace base {

DecodedRune decodeRune(std::string_view s) {
  if (s.empty()) return {};
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t width;
  char32_t rune;
  // The second byte's range excludes overlong forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2, rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3, rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4, rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  if (s.size() < width) return {};
  for (std::size_t i = 1; i < width; ++i) {
    const unsigned char b = byte(i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return {};
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, width};
}

void appendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) r = 0xFFFD;
  const auto put = [&out](char32_t bits) { out += static_cast<char>(bits); };
  if (r < 0x80) {
    put(r);
  } else if (r < 0x800) {
    // U+00E9 becomes C3 A9: its top bits are 3, its low six 0x29.
    put(0xC0 | r >> 6);
    put(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    put(0xE0 | r >> 12);
    put(0x80 | (r >> 6 & 0x3F));
    put(0x80 | (r & 0x3F));
  } else {
    put(0xF0 | r >> 18);
    put(0x80 | (r >> 12 & 0x3F));
    put(0x80 | (r >> 6 & 0x3F));
    put(0x80 | (r & 0x3F));
  }
}

}  // namespace base
