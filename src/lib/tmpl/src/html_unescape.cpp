#include "html_unescape.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "bytes.hpp"
#include "strconv.hpp"

namespace tmpl::detail {
namespace {

struct NamedReference {
  std::string_view name;  // as after '&', with its ';' when it has one
  std::string_view text;  // UTF-8
};

#include "html_entities.inc"

int digitValue(char c, bool hex) {
  if (hex) return base::hexValue(c);
  return c >= '0' && c <= '9' ? c - '0' : -1;
}

const NamedReference* lookUp(std::string_view name) {
  auto it = std::ranges::lower_bound(kNamedReferences, name, {}, &NamedReference::name);
  return it != kNamedReferences.end() && it->name == name ? &*it : nullptr;
}

struct Decoded {
  std::size_t length;  // of the reference's text after '&'
  std::string_view text;
};

// The longest name in the table that s starts with. Names are letters and digits, with or
// without a final ';', so only the run of those and one ';' after it need be tried.
std::optional<Decoded> namedReference(std::string_view s) {
  std::size_t run = 0;
  while (run < s.size() && run < kLongestName && isAsciiAlnum(s[run])) ++run;
  if (run < s.size() && s[run] == ';')
    if (const auto* ref = lookUp(s.substr(0, run + 1))) return Decoded{run + 1, ref->text};
  for (std::size_t length = std::min(run, kLongestLegacyName); length > 0; --length)
    if (const auto* ref = lookUp(s.substr(0, length))) return Decoded{length, ref->text};
  return std::nullopt;
}

// What a numeric reference's number stands for.
char32_t referencedCodePoint(std::uint32_t n) {
  if (n == 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return 0xFFFD;
  if (n >= 0x80 && n <= 0x9F) return kWindows1252[n - 0x80];
  return n;
}

// s follows "&#": the reference's length after '&' and its code point, unless no digit follows.
std::optional<std::pair<std::size_t, char32_t>> numericReference(std::string_view s) {
  std::size_t i = 1;
  const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
  if (hex) ++i;
  const std::size_t digits = i;
  std::uint32_t n = 0;
  for (int d; i < s.size() && (d = digitValue(s[i], hex)) >= 0; ++i)
    n = std::min<std::uint32_t>(n * (hex ? 16 : 10) + static_cast<std::uint32_t>(d), 0x110000);
  if (i == digits) return std::nullopt;
  if (i < s.size() && s[i] == ';') ++i;
  return std::pair{i, referencedCodePoint(n)};
}

}  // namespace

std::string htmlUnescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    const std::size_t amp = value.find('&', i);
    out.append(value.substr(i, amp - i));
    if (amp == std::string_view::npos) break;
    const std::string_view rest = value.substr(amp + 1);
    i = amp + 1;
    if (rest.starts_with('#')) {
      if (auto numeric = numericReference(rest)) {
        base::appendRune(out, numeric->second);
        i += numeric->first;
        continue;
      }
    } else if (auto named = namedReference(rest)) {
      // For old pages' sake a legacy name followed by '=' or a letter or digit is text.
      const std::size_t after = named->length;
      const bool legacyBeforeText =
          rest[after - 1] != ';' && after < rest.size() && (rest[after] == '=' || isAsciiAlnum(rest[after]));
      if (!legacyBeforeText) {
        out.append(named->text);
        i += after;
        continue;
      }
    }
    out += '&';
  }
  return out;
}

}  // namespace tmpl::detail
