#pragma once
// Double-quoted, backslash-escaped text as the reference platform's %q prints it.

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

}  // namespace base
