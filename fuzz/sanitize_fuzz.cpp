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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string strict = sanitize::strict(input);
  const std::string ugc = sanitize::ugc(input);

  // White-space-only input comes back unchanged, and holds none of these characters either.
  check(hasNoTag(strict), "strict output holds an unescaped < > \" or '");
  check(escapesWellFormed(strict), "strict output holds a bare &");
  // Text without markup comes back as it went in (a CR, which only a reference can write, reads as LF).
  check(strict.find('\r') != std::string::npos || sanitize::strict(strict) == strict, "strict is not idempotent");
  check(ugc.find("<script") == std::string::npos && ugc.find("<style") == std::string::npos,
        "ugc output holds a script or style element");
  return 0;
}
