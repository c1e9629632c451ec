/*
 * Compares the quoting functions with literal expected text. A parameter table drives base::quote
 * over plain, escaped, malformed and unprintable input; the map form and the log form then show
 * the same escapes in their own settings, the log form without surrounding quotes.
 */
#include "base/quote.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct QuoteCase {
  std::string_view in;
  std::string_view out;
  // GoogleTest finds this by argument-dependent lookup and describes a case by its quoted input,
  // so raw control bytes stay out of the report.
  friend void PrintTo(const QuoteCase& c, std::ostream* os) { *os << base::quote(c.in); }
};

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, MatchesReference) { EXPECT_EQ(base::quote(GetParam().in), GetParam().out); }

using namespace std::string_view_literals;

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTest,
    testing::Values(QuoteCase{"", R"("")"}, QuoteCase{"abc", R"("abc")"}, QuoteCase{"a\"b\\c", R"("a\"b\\c")"},
                    QuoteCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
                    QuoteCase{"\x00\x1f\x7f"sv, R"("\x00\x1f\x7f")"}, QuoteCase{"h\u00e9llo", "\"h\u00e9llo\""},
                    QuoteCase{"\u65e5\u672c\u8a9e", "\"\u65e5\u672c\u8a9e\""},
                    // invalid UTF-8: lone, truncated, surrogate, overlong, too large
                    QuoteCase{"\xff", R"("\xff")"}, QuoteCase{"a\xc3", R"("a\xc3")"},
                    QuoteCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"}, QuoteCase{"\xc0\xaf", R"("\xc0\xaf")"},
                    QuoteCase{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
                    // spaces other than U+0020, format and unassigned code points
                    QuoteCase{"\u00a0", R"("\u00a0")"}, QuoteCase{"\u00ad", R"("\u00ad")"},
                    QuoteCase{"\u200b", R"("\u200b")"}, QuoteCase{"\ufeff", R"("\ufeff")"},
                    QuoteCase{"\u2028", R"("\u2028")"}, QuoteCase{"\u0378", R"("\u0378")"},
                    QuoteCase{"\U000E0001", R"("\U000e0001")"}, QuoteCase{"\U0010FFFF", R"("\U0010ffff")"},
                    // a well-formed replacement character and an emoji stay
                    QuoteCase{"\ufffd", "\"\ufffd\""}, QuoteCase{"\U0001F600", "\"\U0001F600\""}));

TEST(QuoteValues, SortsKeysByBytesAndQuotesEverything) {
  // std::string compares as unsigned bytes: B is 0x42, a is 0x61, the accented letter starts with
  // 0xC3, and 0xff comes last.
  std::map<std::string, std::vector<std::string>> values{
      {"b", {""}}, {"a", {"x", "y"}}, {"\xff", {"z"}}, {"B", {}}, {"\u00e9", {"\n"}}};
  EXPECT_EQ(base::quoteValues(values),
            "map[\"B\":[] \"a\":[\"x\" \"y\"] \"b\":[\"\"] \"\u00e9\":[\"\\n\"] \"\\xff\":[\"z\"]]");
}

TEST(QuoteValues, EmptyMap) { EXPECT_EQ(base::quoteValues({}), "map[]"); }

}  // namespace

// A visitor's field in a log line: one line whatever it holds, and plain text untouched.
TEST(LogSafe, EscapesWhatCouldBreakALineAndKeepsTheRest) {
  // Backslashes are doubled so that a typed backslash and n can't be read as an escaped line feed.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Mozilla/5.0 (X11; Linux) \"quoted\"", "Mozilla/5.0 (X11; Linux) \"quoted\""},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x01\x1b[31m\x7f", "\\x01\\x1b[31m\\x7f"},
      {"next\u0085line\u2028sep\u2029para", "next\\u0085line\\u2028sep\\u2029para"},
      {"bad \xff\xc3 utf-8", "bad \\xff\\xc3 utf-8"},
      {"Ютуб 日本 😀", "Ютуб 日本 😀"},
      {"back\\slash \\n", "back\\\\slash \\\\n"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fmt::format("{}", base::LogSafe{in}), out) << base::quote(in);
}
