#pragma once
// Calendar dates in the English forms that mail, HTTP and the logs write.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// A moment as a calendar shows it in one zone.
struct CivilTime {
  int year = 1970;
  unsigned month = 1;    // 1 to 12
  unsigned day = 1;      // 1 to 31
  unsigned weekday = 4;  // 0 is Sunday
  unsigned hour = 0, minute = 0, second = 0;
  long offset = 0;  // seconds east of UTC
};

// By calendar arithmetic only: gmtime(3) takes the C library's time zone lock. In seconds, so
// that every year time_t can hold fits.
CivilTime utcTime(std::chrono::sys_seconds t);
// In the process's time zone (localtime_r(3)).
CivilTime localTime(std::chrono::system_clock::time_point t);

// "Sun" to "Sat" for 0 to 6; "Jan" to "Dec" for 1 to 12.
std::string_view weekdayName(unsigned weekday);
std::string_view monthName(unsigned month);
// 1 to 12 for "Jan" to "Dec" (that case only).
std::optional<unsigned> monthNumber(std::string_view name);

enum class Zone { numeric, gmt };

// "Mon, 04 Jan 2027 18:29:57 +0100" (RFC 5322's date, day and time zero-padded), or with
// Zone::gmt "Mon, 04 Jan 2027 18:29:57 GMT" (HTTP's, for a UTC time).
std::string formatDate(const CivilTime& t, Zone zone = Zone::numeric);

}  // namespace base
