/*
 * Pins the exact text that hex encoding and query escaping produce, in both digit cases and for
 * reserved, control and non-ASCII bytes.
 */
#include "base/percent.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Percent, HexDigitsOfEitherCase) {
  const unsigned char bytes[] = {0x00, 0x09, 0x0a, 0x7f, 0xab, 0xff};
  EXPECT_EQ(base::hexEncode(bytes), "00090a7fabff");
  std::string upper;
  for (unsigned char b : bytes) base::appendHex(upper, b, base::HexCase::upper);
  EXPECT_EQ(upper, "00090A7FABFF");
  EXPECT_EQ(base::hexEncode({}), "");
}

TEST(Percent, QueryEscapeKeepsUnreservedBytesAndWritesSpaceAsPlus) {
  struct Case {
    std::string in, out;
  };
  // The explicit length 3 keeps the NUL at the start of that input; built from a plain literal,
  // the string would be empty.
  const Case cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"a+b=c&d", "a%2Bb%3Dc%26d"},
      {"v@example.com", "v%40example.com"},
      {"%/?#!*'()", "%25%2F%3F%23%21%2A%27%28%29"},
      {std::string("\0\n\x7f", 3), "%00%0A%7F"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::queryEscape(c.in), c.out) << c.in;
}

}  // namespace
