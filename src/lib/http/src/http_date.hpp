#pragma once
// HTTP dates: "Sun, 06 Nov 1994 08:49:37 GMT" written, and the three forms HTTP/1.1 accepts read.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// Calendar arithmetic only: gmtime(3) takes the C library's time zone lock,
// which every thread answering a file would queue for.
std::string formatHttpDate(std::time_t seconds);

// RFC 1123 ("Sun, 06 Nov 1994 08:49:37 GMT"), RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT", any
// zone name taken as UTC) or asctime ("Sun Nov  6 08:49:37 1994"); nothing else, nothing after.
std::optional<std::time_t> parseHttpDate(std::string_view value);

}  // namespace http
