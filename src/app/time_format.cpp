/*
 * Turns a system clock time into local-time text in two forms: one to the second, which each
 * thread keeps and reuses until asked for another second, and one with fraction and zone offset,
 * built anew on each call.
 */
#include "time_format.hpp"

#include <fmt/format.h>

#include <ctime>

#include "base/date.hpp"

namespace app {

namespace {

std::tm localTime(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  return tm;
}

}  // namespace

// Made once a second per thread: localtime_r takes the C library's time zone
// lock, which every thread showing the page would otherwise queue for.
std::string formatClock(std::chrono::system_clock::time_point t) {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  const std::time_t second = std::chrono::system_clock::to_time_t(t);
  // The empty test covers a thread's first call, where a time one second before the epoch would
  // equal the initial -1.
  if (second != cachedSecond || cached.empty()) {
    const base::CivilTime c = base::localTime(t);
    cached = fmt::format("{} {} {} {:02}:{:02}:{:02} {}", base::weekdayName(c.weekday), base::monthName(c.month), c.day,
                         c.hour, c.minute, c.second, c.year);
    cachedSecond = second;
  }
  return cached;
}

std::string formatInstant(std::chrono::system_clock::time_point t) {
  std::tm tm = localTime(t);
  auto sinceEpoch = t.time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   sinceEpoch - std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch))
                   .count();
  if (nanos < 0) nanos += 1'000'000'000;
  std::string fraction;
  // 120000000 gives ".120000000", trimmed to ".12"; a whole second gets no fraction, not even the
  // point.
  if (nanos != 0) {
    fraction = fmt::format(".{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
  }
  // Minutes east of UTC: -12600 seconds gives -210, printed as "-0330". The sign is taken first,
  // since dividing a negative offset would put a minus in both fields.
  long offset = tm.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {}{:02}{:02} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction, sign, offset / 60, offset % 60,
                     tm.tm_zone ? tm.tm_zone : "");
}

}  // namespace app
