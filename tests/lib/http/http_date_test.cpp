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

// The three forms HTTP/1.1 accepts, each of the same moment.
TEST(HttpDateTest, ParsesTheThreeForms) {
  const struct {
    const char* text;
    std::time_t seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},   // RFC 1123
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},  // RFC 850
      {"Sunday, 06-Nov-94 08:49:37 UTC", 784111777},  // any zone name is UTC
      {"Sun Nov  6 08:49:37 1994", 784111777},        // asctime
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},           {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Tuesday, 29-Feb-00 00:00:00 GMT", 951782400},  // a two-digit year below 69 is 20xx
      {"Tue Feb 29 00:00:00 2000", 951782400},
  };
  for (const auto& c : cases) {
    const auto parsed = http::parseHttpDate(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.seconds) << c.text;
  }
}

TEST(HttpDateTest, RefusesOtherText) {
  for (const char* text :
       {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 GMT trailing", "Sun, 06 Nov 1994 08:49:37",
        "Sunday, 06-Nov-94 08:49:37", "Sunday, 06-Nov-94 08:49:37 +0100", "Sun, 06 Nov 1994 25:49:37 GMT",
        "Sun, 32 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z", "Sun Nov  6 08:49:37 1994 GMT"}) {
    EXPECT_FALSE(http::parseHttpDate(text).has_value()) << text;
  }
}

// What the formatter writes, the parser reads back.
TEST(HttpDateTest, ReadsBackWhatItWrites) {
  for (std::time_t t = 0; t < 4102444800; t += 86400 * 37 + 4271)
    ASSERT_EQ(http::parseHttpDate(http::formatHttpDate(t)), t) << t;
}

}  // namespace
