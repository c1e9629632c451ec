/*
 * Renders arbitrary bytes as printable text, inside double quotes or bare for logs. One loop
 * decodes a rune at a time and appends to the caller's string: printable runes keep their original
 * bytes, the others become backslash escapes. Bytes that do not decode are escaped singly, so no
 * input is rejected.
 */
#include "base/quote.hpp"

#include <algorithm>
#include <cstdint>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace base {
namespace {

struct Range {
  char32_t lo;
  char32_t hi;
};

constexpr Range kPrintable[] = {
#include "printable_ranges.inc"
};

bool isPrint(char32_t r) {
  // The search finds the first range starting after r, so only the one before it can hold r; this
  // needs the table sorted by lo, without overlaps.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const Range& range) { return v < range.lo; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

void appendHex(std::string& out, char prefix, std::uint32_t value, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hexDigit(value >> shift);
}

void appendEscaped(std::string& out, char32_t r, std::string_view raw, bool quoted = true) {
  if ((r == '"' && quoted) || r == '\\') {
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

void appendEscapedText(std::string& out, std::string_view text, bool quoted) {
  while (!text.empty()) {
    DecodedRune d = decodeRune(text);
    if (d.width == 0) {
      appendHex(out, 'x', static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    appendEscaped(out, d.rune, text.substr(0, d.width), quoted);
    text.remove_prefix(d.width);
  }
}

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  appendEscapedText(out, text, true);
  out += '"';
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(out, text);
  return out;
}

// Double quotes stay bare here, but backslashes are still doubled, so a literal \n in the text
// differs from an escaped newline.
void appendLogSafe(std::string& out, std::string_view text) { appendEscapedText(out, text, false); }

// Name a with values x and y gives map["a":["x" "y"]]; names come in the map's sorted order.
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
