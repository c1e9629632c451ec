#pragma once
// Local-time texts of the page and the start-up log.

#include <chrono>
#include <string>

namespace app {

// "Mon Jan 2 15:04:05 2006"
std::string formatClock(std::chrono::system_clock::time_point t);
// "2006-01-02 15:04:05.123456789 +0100 CET", fraction without trailing zeros
std::string formatInstant(std::chrono::system_clock::time_point t);

}  // namespace app
