/*
 * Runs all 256 byte values through hexValue and isHexDigit and holds both to one table, so the two
 * cannot disagree about what a digit is.
 */
#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

// Every byte: the 22 digits have the values written here, all else is -1.
TEST(Hex, ValueOfEveryByte) {
  const std::map<char, int> digits{
      {'0', 0},  {'1', 1},  {'2', 2},  {'3', 3},  {'4', 4},  {'5', 5},  {'6', 6},  {'7', 7},
      {'8', 8},  {'9', 9},  {'a', 10}, {'b', 11}, {'c', 12}, {'d', 13}, {'e', 14}, {'f', 15},
      {'A', 10}, {'B', 11}, {'C', 12}, {'D', 13}, {'E', 14}, {'F', 15},
  };
  for (int b = 0; b < 256; ++b) {
    // Values from 128 up become negative where char is signed, and must still give -1.
    const char c = static_cast<char>(b);
    const auto it = digits.find(c);
    const int expected = it == digits.end() ? -1 : it->second;
    EXPECT_EQ(base::hexValue(c), expected) << b;
    EXPECT_EQ(base::isHexDigit(c), expected >= 0) << b;
  }
}

}  // namespace
