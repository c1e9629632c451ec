/*
 * Pins the conversion between duration text and signed 64-bit nanoseconds in both directions.
 * Three tables drive it: texts that parse, texts that fail with an exact message, and counts with
 * their printed form. Both ends of the integer range appear in the tables, since overflow is where
 * parsing and printing are easiest to break.
 */
#include "base/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>

#include "base/quote.hpp"

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Its magnitude is one more than kMax, so it can neither be parsed as a positive number first nor
// negated in 64 signed bits.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct ParseCase {
  std::string_view in;
  std::int64_t nanoseconds;
  // Quoting keeps control characters and odd bytes readable in the test output.
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << base::quote(c.in); }
};

class ParseDurationTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseDurationTest, Parses) {
  auto d = base::parseDuration(GetParam().in);
  // Stops here on failure, because the next line reads the value.
  ASSERT_TRUE(d) << d.error().what();
  EXPECT_EQ(d->count(), GetParam().nanoseconds);
}

// A sign covers the whole text, so "-1m30s" is -90 s. Both Unicode micro signs are accepted.
// Digits finer than a nanosecond are cut off: 12.3456789012... s gives 12'345'678'901. The exact
// product of 0.3333333333333333333 and 3600 s is a hair below 1200 s, yet 1200 s is expected, so
// cutting off an exact product would fail that case.
INSTANTIATE_TEST_SUITE_P(Cases, ParseDurationTest,
                         testing::Values(ParseCase{"0", 0}, ParseCase{"+0", 0}, ParseCase{"-0", 0}, ParseCase{"0s", 0},
                                         ParseCase{"1h30m", 5'400'000'000'000}, ParseCase{"1.5h", 5'400'000'000'000},
                                         ParseCase{"90s", 90'000'000'000}, ParseCase{"42m", 2'520'000'000'000},
                                         ParseCase{".5s", 500'000'000}, ParseCase{"5.s", 5'000'000'000},
                                         ParseCase{"1.5\u00b5s", 1500}, ParseCase{"1.5\u03bcs", 1500},
                                         ParseCase{"1us", 1000}, ParseCase{"3ns", 3},
                                         ParseCase{"-1m30s", -90'000'000'000}, ParseCase{"9223372036854775807ns", kMax},
                                         ParseCase{"-9223372036854775808ns", kMin},
                                         ParseCase{"2562047h47m16.854775807s", kMax},
                                         ParseCase{"0.3333333333333333333h", 1'200'000'000'000},
                                         ParseCase{"1.00000000000000000000000000001s", 1'000'000'000},
                                         ParseCase{"12.345678901234567890123456789s", 12'345'678'901}));

struct ErrorCase {
  std::string_view in;
  std::string_view message;
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << base::quote(c.in); }
};

class ParseDurationErrorTest : public testing::TestWithParam<ErrorCase> {};

// Compares the whole message, including how the input is quoted inside it.
TEST_P(ParseDurationErrorTest, FailsWithReferenceText) {
  auto d = base::parseDuration(GetParam().in);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().what(), GetParam().message);
}

// A bare "0" needs no unit, but "00" and "0.0" do. A unit runs on to the next digit or dot, so
// "1h-1m" reports "h-" and "1m 30s" reports "m " with its space. Bytes outside ASCII appear in
// messages as \x escapes, which the raw strings spell out literally. The range cases lie just past
// the limits: 2562047h47m16.854775808s is one nanosecond above kMax.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDurationErrorTest,
    testing::Values(ErrorCase{"", R"(time: invalid duration "")"}, ErrorCase{"+", R"(time: invalid duration "+")"},
                    ErrorCase{"-", R"(time: invalid duration "-")"}, ErrorCase{".s", R"(time: invalid duration ".s")"},
                    ErrorCase{"-.s", R"(time: invalid duration "-.s")"},
                    ErrorCase{"s", R"(time: invalid duration "s")"},
                    ErrorCase{"1", R"(time: missing unit in duration "1")"},
                    ErrorCase{"00", R"(time: missing unit in duration "00")"},
                    ErrorCase{"0.0", R"(time: missing unit in duration "0.0")"},
                    ErrorCase{"1h1", R"(time: missing unit in duration "1h1")"},
                    ErrorCase{"1x", R"(time: unknown unit "x" in duration "1x")"},
                    ErrorCase{"1h-1m", R"(time: unknown unit "h-" in duration "1h-1m")"},
                    ErrorCase{"1m 30s", R"(time: unknown unit "m " in duration "1m 30s")"},
                    ErrorCase{"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
                    ErrorCase{"1\x01", R"(time: unknown unit "\x01" in duration "1\x01")"},
                    ErrorCase{"\"1\"x", R"(time: invalid duration "\"1\"x")"},
                    ErrorCase{"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
                    ErrorCase{"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
                    ErrorCase{"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
                    ErrorCase{"2562048h", R"(time: invalid duration "2562048h")"},
                    ErrorCase{"100000000000000000000ns", R"(time: invalid duration "100000000000000000000ns")"}));

struct FormatCase {
  std::int64_t nanoseconds;
  std::string_view out;
  friend void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.nanoseconds; }
};

class FormatDurationTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatDurationTest, Formats) {
  EXPECT_EQ(base::formatDuration(base::Duration{GetParam().nanoseconds}), GetParam().out);
}

// Once minutes or hours appear, the smaller units are printed even when zero, as in "1h0m0s".
// Below one second a single unit with a fraction is used, and trailing zeros are dropped:
// 512'500'000 gives "512.5ms". For example, 5'400'250'000'000 is 5400.25 s, so 1h30m and 0.25 s
// remain.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatDurationTest,
    testing::Values(FormatCase{0, "0s"}, FormatCase{1, "1ns"}, FormatCase{999, "999ns"}, FormatCase{1000, "1\u00b5s"},
                    FormatCase{1500, "1.5\u00b5s"}, FormatCase{1'100'000, "1.1ms"}, FormatCase{512'500'000, "512.5ms"},
                    FormatCase{-90'000'000'000, "-1m30s"}, FormatCase{5'400'250'000'000, "1h30m0.25s"},
                    FormatCase{3'600'000'000'000, "1h0m0s"}, FormatCase{60'000'000'001, "1m0.000000001s"},
                    FormatCase{kMax, "2562047h47m16.854775807s"}, FormatCase{kMin, "-2562047h47m16.854775808s"}));

}  // namespace
