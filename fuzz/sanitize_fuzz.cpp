// libFuzzer entry point for the sanitiser: checks properties that hold for every input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sanitize/sanitize.hpp"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

// Every '&' in the output begins one of the five escapes the sanitiser writes.
bool escapesWellFormed(std::string_view out) {
  static constexpr std::string_view kEscapes[] = {"&amp;", "&#39;", "&lt;", "&gt;", "&#34;"};
  for (std::size_t at = out.find('&'); at != std::string_view::npos; at = out.find('&', at + 1)) {
    bool known = false;
    for (std::string_view e : kEscapes) known = known || out.substr(at).starts_with(e);
    if (!known) return false;
  }
  return true;
}

bool hasNoTag(std::string_view out) { return out.find_first_of("<>\"'") == std::string_view::npos; }

// Characters that HTML input streams replace with U+FFFD when typed literally (C0 and C1
// controls but tab, LF, FF and CR; DEL; noncharacters); character references may produce them.
bool hasReplacedInInput(std::string_view out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    const auto next = [&](std::size_t k) { return i + k < out.size() ? static_cast<unsigned char>(out[i + k]) : 0; };
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\f') || c == 0x7F) return true;
    if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) return true;
    if (c == 0xEF && next(1) == 0xB7 && next(2) >= 0x90 && next(2) <= 0xAF) return true;
    if (c == 0xEF && next(1) == 0xBF && next(2) >= 0xBE) return true;                              // U+FFFE, U+FFFF
    if (c >= 0xF0 && (next(1) & 0x0F) == 0x0F && next(2) == 0xBF && next(3) >= 0xBE) return true;  // U+xFFFE, U+xFFFF
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string strict = sanitize::strict(input);
  const std::string ugc = sanitize::ugc(input);

  // White-space-only input comes back unchanged, and holds none of these characters either.
  check(hasNoTag(strict), "strict output holds an unescaped < > \" or '");
  check(escapesWellFormed(strict), "strict output holds a bare &");
  // Text without markup comes back as it went in.
  check(hasReplacedInInput(strict) || sanitize::strict(strict) == strict, "strict is not idempotent");
  check(ugc.find("<script") == std::string::npos && ugc.find("<style") == std::string::npos,
        "ugc output holds a script or style element");
  return 0;
}
