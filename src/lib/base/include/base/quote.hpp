#pragma once
// Double-quoted, backslash-escaped text as the reference platform's %q prints it.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// strconv.Quote: printable runes kept, \a \b \f \n \r \t \v \\ \" escaped,
// other non-printables as \xNN, \uNNNN or \UNNNNNNNN; invalid UTF-8 bytes as \xNN.
std::string quote(std::string_view text);

// %q of a map of text lists: map["a":["x" "y"] "b":[""]], keys in byte order.
std::string quoteValues(const std::map<std::string, std::vector<std::string>>& values);

// A visitor's text (a User-Agent, a Host, a target) for a log line, as it stands but that
// control characters, U+0085, U+2028, U+2029, other non-printables and invalid UTF-8 are
// escaped as quote escapes them, and so is the backslash: a log line stays one line in
// every viewer, and what a visitor wrote cannot pass for an escape. Format it with {}.
struct LogSafe {
  std::string_view text;
};
void appendLogSafe(std::string& out, std::string_view text);

}  // namespace base

template <>
struct fmt::formatter<base::LogSafe> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(base::LogSafe field, FormatContext& ctx) const {
    // Most fields are plain ASCII: those are copied as they are.
    const bool plain = std::ranges::all_of(field.text, [](char c) { return c >= 0x20 && c < 0x7f && c != '\\'; });
    if (plain) return fmt::formatter<std::string_view>::format(field.text, ctx);
    std::string out;
    base::appendLogSafe(out, field.text);
    return fmt::formatter<std::string_view>::format(out, ctx);
  }
};
