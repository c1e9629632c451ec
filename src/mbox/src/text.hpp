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
  base::forEachRune(text, [&](base::DecodedRune decoded, std::string_view) {
    const char32_t rune = decoded.rune;
    if (decoded.width == 0) {
      out += "\uFFFD";
    } else if (rune < 0x80) {
      out += static_cast<char>(rune >= 'A' && rune <= 'Z' ? rune - 'A' + 'a' : rune);
    } else {
      base::appendRune(out,
                       utf8 != locale_t{} ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(rune), utf8)) : rune);
    }
  });
  return out;
}

// The text with every control character and line separator a space, so that it stays on
// the one header line it is written on. Bytes that are not UTF-8 pass as they are.
inline std::string controlsAsSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  base::forEachRune(text, [&](base::DecodedRune decoded, std::string_view bytes) {
    if (decoded.width != 0 && base::breaksLine(decoded.rune))
      out += ' ';
    else
      out += bytes;
  });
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
