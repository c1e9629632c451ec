#include "http_date.hpp"

#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <string>

namespace {

std::string viaLibc(std::time_t seconds) {
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::array<char, 64> text{};
  return {text.data(), std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc)};
}

TEST(HttpDateTest, KnownMoments) {
  EXPECT_EQ(http::formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http::formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http::formatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(http::formatHttpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  EXPECT_EQ(http::formatHttpDate(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
}

// Leap years, month ends and times of day over four centuries, against the C library.
TEST(HttpDateTest, AgreesWithTheCLibrary) {
  for (std::time_t t = -2208988800; t < 10413792000; t += 86400 * 7 + 3671)
    ASSERT_EQ(http::formatHttpDate(t), viaLibc(t)) << t;
}

}  // namespace
