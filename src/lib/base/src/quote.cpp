#include "base/quote.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace base {
namespace {

struct Range {
  char32_t lo;
  char32_t hi;
};

constexpr Range kPrintable[] = {
#include "printable_ranges.inc"
};

constexpr char kHex[] = "0123456789abcdef";

bool isPrint(char32_t r) {
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const Range& range) { return v < range.lo; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

struct Decoded {
  char32_t rune;
  std::size_t width;  // 0 means the byte at the start is not valid UTF-8
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
Decoded decodeRune(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t width;
  char32_t rune;
  unsigned char lo = 0x80, hi = 0xBF;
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
    return {0, 0};
  }
  if (s.size() < width) return {0, 0};
  for (std::size_t i = 1; i < width; ++i) {
    unsigned char b = byte(i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return {0, 0};
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, width};
}

void appendHex(std::string& out, char prefix, std::uint32_t value, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void appendEscaped(std::string& out, char32_t r, std::string_view raw) {
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrint(r)) {
    out += raw;
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    appendHex(out, 'x', r, 2);
  } else if (r < 0x10000) {
    appendHex(out, 'u', r, 4);
  } else {
    appendHex(out, 'U', r, 8);
  }
}

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    Decoded d = decodeRune(text);
    if (d.width == 0) {
      appendHex(out, 'x', static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    appendEscaped(out, d.rune, text.substr(0, d.width));
    text.remove_prefix(d.width);
  }
  out += '"';
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(out, text);
  return out;
}

std::string quoteValues(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out = "map[";
  bool firstEntry = true;
  for (const auto& [name, list] : values) {
    if (!firstEntry) out += ' ';
    firstEntry = false;
    appendQuoted(out, name);
    out += ":[";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ' ';
      appendQuoted(out, list[i]);
    }
    out += ']';
  }
  out += ']';
  return out;
}

}  // namespace base
