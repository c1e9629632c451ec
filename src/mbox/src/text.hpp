#pragma once
// Text helpers in the reference platform's terms (its lower case and its white space), and
// the few changes a visitor's text gets on its way into a message.

#include <locale.h>
#include <wctype.h>

#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace mbox {

// Lower case as strings.ToLower, rune by rune: "EMAİL" is "email"; bytes that are not UTF-8 become U+FFFD.
inline std::string toLower(std::string_view text) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto [rune, width] = base::decodeRune(text);
    if (width == 0) {
      out += "\uFFFD";
      text.remove_prefix(1);
      continue;
    }
    char32_t lower = rune;
    if (rune < 0x80)
      lower = rune >= 'A' && rune <= 'Z' ? rune - 'A' + 'a' : rune;
    else if (utf8 != locale_t{})
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(rune), utf8));
    base::appendRune(out, lower);
    text.remove_prefix(width);
  }
  return out;
}

// Control characters (Unicode category Cc: C0, DEL, C1).
inline bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// What ends a line somewhere: the controls, and Unicode's line and paragraph separators.
inline bool breaksLine(char32_t r) { return isControl(r) || r == 0x2028 || r == 0x2029; }

// The text with every control character and line separator a space, so that it stays on
// the one header line it is written on. Bytes that are not UTF-8 pass as they are.
inline std::string controlsAsSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto [rune, width] = base::decodeRune(text);
    const std::size_t take = width == 0 ? 1 : width;
    if (width != 0 && breaksLine(rune))
      out += ' ';
    else
      out += text.substr(0, take);
    text.remove_prefix(take);
  }
  return out;
}

// The visitor's text as written, but for what plain-text mail cannot carry: NUL removed,
// CR LF and a lone CR as LF.
inline std::string asWritten(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') continue;
    if (c != '\r') {
      out += c;
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

// The text as written, on one line: each line break and control character a space.
inline std::string oneLine(std::string_view text) { return controlsAsSpaces(asWritten(text)); }

// Text without leading and trailing white space, as strings.TrimSpace.
inline std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    const auto [rune, width] = base::decodeRune(text);
    if (width == 0 || !base::isSpaceRune(rune)) break;
    text.remove_prefix(width);
  }
  while (!text.empty()) {
    // Step back to the start of the last rune (at most four bytes).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto [rune, width] = base::decodeRune(text.substr(start));
    if (width != text.size() - start || !base::isSpaceRune(rune)) break;
    text.remove_suffix(width);
  }
  return text;
}

}  // namespace mbox
