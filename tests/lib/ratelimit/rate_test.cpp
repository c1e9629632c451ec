/*
 * Checks that parseRate and formatRate are inverses for well-formed text, and that malformed text
 * is refused with a message quoting it.
 */
#include <gtest/gtest.h>

#include "ratelimit/rate.hpp"

namespace ratelimit {
namespace {

using namespace std::chrono_literals;

TEST(ParseRate, CountSlashDuration) {
  // Durations may join units or carry a fraction: 1h30m is 90min and 1.5s is 1500ms, and each is
  // written back in the same form.
  const std::pair<const char*, Rate> cases[] = {
      {"30/10m", {30, 10min}}, {"1/1s", {1, 1s}}, {"5/1h30m", {5, 90min}}, {"2/1.5s", {2, 1500ms}}};
  for (const auto& [text, rate] : cases) {
    const auto parsed = parseRate(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, rate) << text;
    EXPECT_EQ(formatRate(*parsed), text);
  }
}

TEST(ParseRate, RefusesAnythingElseNamingTheText) {
  // Signs, stray spaces, zero counts or durations, a missing unit and a count beyond 32 bits are
  // all refused.
  for (const char* text : {"", "30", "30/", "/10m", "0/10m", "-1/10m", "+3/10m", "3/0s", "3/-1m", "3/10", "3/10x",
                           "3 /10m", "3/10m ", "x/10m", "99999999999/1m", "3/10m/1s", "off"}) {
    const auto parsed = parseRate(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message, "invalid rate \"" + std::string(text) + "\": write COUNT/DURATION, as 30/10m");
  }
}

TEST(FormatRate, DropsZeroUnits) {
  EXPECT_EQ(formatRate({20, 10min}), "20/10m");
  EXPECT_EQ(formatRate({20, 2h}), "20/2h");
  EXPECT_EQ(formatRate({20, 61min}), "20/1h1m");
  EXPECT_EQ(formatRate({20, 61s}), "20/1m1s");
  EXPECT_EQ(formatRate({3, 500ms}), "3/500ms");
}

}  // namespace
}  // namespace ratelimit
