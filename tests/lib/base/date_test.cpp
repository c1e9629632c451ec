/*
 * Checks the step from a point in time to calendar fields, and from those fields to the date text
 * used in mail and HTTP. The expected fields come from gmtime_r and localtime_r, so the local test
 * holds in whatever zone the machine is set to.
 */
#include "base/date.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>

namespace {

using std::chrono::system_clock;

// Calendar arithmetic agrees with the C library's, across leap days, centuries and before 1970.
TEST(Date, UtcTimeAgreesWithGmtime) {
  // The value -1 must round down to the last second of 1969, not towards zero into 1970. 951782400
  // and 951868799 lie 86399 seconds apart, the first and last second of 29 February 2000.
  for (time_t s : {time_t{0}, time_t{-1}, time_t{951782400}, time_t{951868799}, time_t{1798848000}, time_t{-2208988800},
                   time_t{253402300799}, time_t{1709251199}}) {
    struct tm tm {};
    ASSERT_NE(gmtime_r(&s, &tm), nullptr);
    const base::CivilTime c = base::utcTime(std::chrono::sys_seconds(std::chrono::seconds(s)));
    // struct tm counts years from 1900 and months from 0, while CivilTime holds the full year and
    // months from 1.
    EXPECT_EQ(c.year, tm.tm_year + 1900) << s;
    EXPECT_EQ(c.month, static_cast<unsigned>(tm.tm_mon + 1)) << s;
    EXPECT_EQ(c.day, static_cast<unsigned>(tm.tm_mday)) << s;
    EXPECT_EQ(c.weekday, static_cast<unsigned>(tm.tm_wday)) << s;
    EXPECT_EQ(c.hour * 3600 + c.minute * 60 + c.second,
              static_cast<unsigned>(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec))
        << s;
    EXPECT_EQ(c.offset, 0);
  }
}

TEST(Date, LocalTimeIsLocaltime) {
  const time_t s = 1798848000;
  struct tm tm {};
  ASSERT_NE(localtime_r(&s, &tm), nullptr);
  const base::CivilTime c = base::localTime(system_clock::from_time_t(s));
  EXPECT_EQ(c.year, tm.tm_year + 1900);
  EXPECT_EQ(c.day, static_cast<unsigned>(tm.tm_mday));
  EXPECT_EQ(c.hour, static_cast<unsigned>(tm.tm_hour));
  EXPECT_EQ(c.offset, tm.tm_gmtoff);
}

TEST(Date, FormatsTheMailAndHttpDate) {
  const auto utc = base::utcTime(std::chrono::sys_seconds(std::chrono::seconds(784111777)));
  EXPECT_EQ(base::formatDate(utc, base::Zone::gmt), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Without a zone argument the offset is written in digits, even when it is zero.
  EXPECT_EQ(base::formatDate(utc), "Sun, 06 Nov 1994 08:49:37 +0000");
  struct Case {
    long offset;
    const char* zone;
  };
  // Offsets are in seconds east of UTC: -12600 is three and a half hours west, "-0330". With -59
  // the part below a minute is dropped but the sign stays, giving "-0000".
  for (const Case& c : {Case{3600, "+0100"}, Case{-12600, "-0330"}, Case{50400, "+1400"}, Case{-59, "-0000"}}) {
    base::CivilTime t{.year = 7, .month = 12, .day = 31, .weekday = 1, .hour = 23, .minute = 5, .second = 9};
    t.offset = c.offset;
    EXPECT_EQ(base::formatDate(t), std::string("Mon, 31 Dec 0007 23:05:09 ") + c.zone);
  }
}

TEST(Date, NamesAndMonthNumbers) {
  EXPECT_EQ(base::weekdayName(0), "Sun");
  EXPECT_EQ(base::weekdayName(6), "Sat");
  EXPECT_EQ(base::monthName(1), "Jan");
  EXPECT_EQ(base::monthName(12), "Dec");
  for (unsigned m = 1; m <= 12; ++m) EXPECT_EQ(base::monthNumber(base::monthName(m)), m);
  // A month name must match exactly, in case and in length.
  for (const char* bad : {"", "jan", "JAN", "Janu", "Ja"}) EXPECT_FALSE(base::monthNumber(bad)) << bad;
}

}  // namespace
