/*
 * Checks UTF-8 encoding and decoding at the limits of each sequence length, then a walk over mixed
 * text, then which runes break a line. A decoded width of 0 is the sign of bad input, both from
 * the decoder and in the walk's callback.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(Utf8, AppendRuneWritesEachWidth) {
  const struct {
    char32_t rune;
    // A std::string and not a pointer, so that the NUL case has a length of one.
    std::string bytes;
  } cases[] = {
      {U'\0', std::string(1, '\0')},
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that earlier text is kept.
    std::string out = "x";
    base::appendRune(out, c.rune);
    EXPECT_EQ(out, "x" + c.bytes) << static_cast<unsigned>(c.rune);
    const auto decoded = base::decodeRune(c.bytes);
    EXPECT_EQ(static_cast<unsigned>(decoded.rune), static_cast<unsigned>(c.rune));
    EXPECT_EQ(decoded.width, c.bytes.size());
  }
}

// What UTF-8 cannot hold is written as U+FFFD.
TEST(Utf8, AppendRuneReplacesSurrogatesAndValuesPastTheEnd) {
  // The first and last surrogate, the first value past U+10FFFF, and the largest 32-bit value.
  for (char32_t rune : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::string out;
    base::appendRune(out, rune);
    EXPECT_EQ(out, "\xEF\xBF\xBD") << static_cast<unsigned>(rune);
  }
}

TEST(Utf8, DecodeRuneRefusesWhatIsNotUtf8) {
  // In order: empty, a lone continuation byte, an overlong pair, a truncated pair, an overlong
  // triple, a surrogate, an overlong quadruple, a value past U+10FFFF, an impossible lead byte,
  // and a second byte that continues nothing.
  for (const char* bad : {"", "\x80", "\xC0\xA0", "\xC2", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF",
                          "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xE2\x28\xA1"}) {
    EXPECT_EQ(base::decodeRune(bad).width, 0u) << static_cast<unsigned>(base::decodeRune(bad).rune);
  }
}

// Runes in order, each with its bytes; a byte that is not UTF-8 alone, with width 0.
TEST(Utf8, ForEachRuneWalksRunesAndLoneBadBytes) {
  std::vector<std::pair<unsigned, std::string>> seen;
  // A hex escape swallows any hex digits after it; z is not one, so \xFF ends where it should.
  base::forEachRune(
      "a\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\xC3\x80\xFFz", [&](base::DecodedRune decoded, std::string_view bytes) {
        seen.emplace_back(decoded.width == 0 ? 0xBADu : static_cast<unsigned>(decoded.rune), std::string(bytes));
      });
  const std::vector<std::pair<unsigned, std::string>> expected{
      {'a', "a"},      {0xE9, "\xC3\xA9"}, {0x2028, "\xE2\x80\xA8"}, {0x1F600, "\xF0\x9F\x98\x80"}, {0xC0, "\xC3\x80"},
      {0xBAD, "\xFF"}, {'z', "z"}};
  EXPECT_EQ(seen, expected);
  int calls = 0;
  base::forEachRune("", [&](base::DecodedRune, std::string_view) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(Utf8, LineBreakingRunes) {
  // Ends of the control ranges 0 to 0x1F and 0x7F to 0x9F, and the two separators; the second list
  // holds their near neighbours.
  for (char32_t r : {char32_t{0}, char32_t{'\n'}, char32_t{0x1F}, char32_t{0x7F}, char32_t{0x85}, char32_t{0x9F},
                     char32_t{0x2028}, char32_t{0x2029}})
    EXPECT_TRUE(base::breaksLine(r)) << static_cast<unsigned>(r);
  for (char32_t r : {char32_t{' '}, char32_t{'~'}, char32_t{0xA0}, char32_t{0x2027}, char32_t{0x202A}})
    EXPECT_FALSE(base::breaksLine(r)) << static_cast<unsigned>(r);
  EXPECT_TRUE(base::isControlRune(0x80));
  EXPECT_FALSE(base::isControlRune(0x2028));
}

}  // namespace
