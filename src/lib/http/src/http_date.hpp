#pragma once
// The HTTP date form, "Sun, 06 Nov 1994 08:49:37 GMT".

#include <ctime>
#include <string>

namespace http {

// Calendar arithmetic only: gmtime(3) takes the C library's time zone lock,
// which every thread answering a file would queue for.
std::string formatHttpDate(std::time_t seconds);

}  // namespace http
