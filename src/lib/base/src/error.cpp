#include "base/error.hpp"

#include <cctype>
#include <cstring>

namespace base {

std::string errorText(int err) {
  char buffer[256];
  // The GNU strerror_r returns its text, not always in buffer.
  std::string text = ::strerror_r(err, buffer, sizeof buffer);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += errorText(err);
  return Error(std::move(text));
}

}  // namespace base
