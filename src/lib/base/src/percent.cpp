/*
 * Escapes text for a URL query: unreserved characters stay, a space becomes "+", and other bytes
 * are escaped singly, multi-byte UTF-8 included.
 */
#include "base/percent.hpp"

namespace base {

std::string queryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercentEscape(out, c);
    }
  }
  return out;
}

}  // namespace base
