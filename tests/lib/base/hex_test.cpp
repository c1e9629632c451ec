/*
 * Compares hexValue and isHexDigit with a simple model that lowers A to F and looks the character
 * up in a digit string.
 */
#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// Every byte: the 22 digits have their values, all else is -1.
TEST(Hex, ValueOfEveryByte) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    // Where char is signed, bytes from 128 up become negative here.
    const char c = static_cast<char>(b);
    const char lower = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    const auto at = kDigits.find(lower);
    const int expected = at == std::string_view::npos ? -1 : static_cast<int>(at);
    EXPECT_EQ(base::hexValue(c), expected) << b;
    EXPECT_EQ(base::isHexDigit(c), expected >= 0) << b;
  }
}

}  // namespace
