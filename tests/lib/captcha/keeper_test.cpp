/*
 * Covers the rules for typed solutions, identifiers and digit counts, then drives a store through
 * the keeper in front of it.
 */
#include "captcha/keeper.hpp"

#include <gtest/gtest.h>

#include <set>

namespace captcha {
namespace {

TEST(KeeperRules, SolutionDigits) {
  EXPECT_EQ(solutionDigits("1234"), "1234");
  EXPECT_EQ(solutionDigits(" 1, 2 3,4 "), "1234");
  EXPECT_EQ(solutionDigits("0123456789012345678"), "0123456789012345678");
  // One bad character refuses the whole text, and separators alone are no solution. The last case
  // holds digits outside ASCII.
  for (const char* refused : {"", " ", ",, ", "12a4", "12-4", "١٢٣"})
    EXPECT_EQ(solutionDigits(refused), std::nullopt) << refused;
}

TEST(KeeperRules, IdentifiersAndDigits) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    const std::string id = newId();
    EXPECT_TRUE(plausibleId(id)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_FALSE(plausibleId("short"));
  EXPECT_FALSE(plausibleId("AAAAAAAAAAAAAAAAAAA/"));
  EXPECT_EQ(newDigits(4).size(), 4u);
  // Asking for 40 digits is cut down to the limit, not refused.
  EXPECT_EQ(newDigits(40).size(), Store::kMaxDigits);
  EXPECT_EQ(newDigits(15).find_first_not_of("0123456789"), std::string::npos);
}

TEST(MemoryKeeper, FollowsItsStore) {
  Store store;
  MemoryKeeper keeper(store);
  const std::string id = keeper.create(4).value();
  // The outer value is the keeper's own result; the inner one is empty when the captcha is gone.
  const Digits digits = keeper.digits(id).value().value();
  std::string answer;
  for (unsigned char d : digits) answer += static_cast<char>('0' + d);
  EXPECT_TRUE(keeper.reload("unknown"));
  // "x" is not a solution, so the captcha survives it and the right answer still works, once.
  EXPECT_EQ(keeper.verify(id, "x"), false);
  EXPECT_EQ(keeper.verify(id, answer), true);
  EXPECT_EQ(keeper.verify(id, answer), false);
  EXPECT_EQ(keeper.digits(id).value(), std::nullopt);

  const std::string spent = keeper.create(3).value();
  EXPECT_TRUE(keeper.discard(spent));
  EXPECT_EQ(keeper.digits(spent).value(), std::nullopt);
  EXPECT_TRUE(keeper.discard("unknown"));
}

}  // namespace
}  // namespace captcha
