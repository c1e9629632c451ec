#include "base/splitmix.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// The reference implementation's first values from seed 0, and that the state moves by the gamma.
TEST(SplitMix, FollowsTheReferenceSequence) {
  std::uint64_t state = 0;
  const std::uint64_t expected[] = {0xE220A8397B1DCDAFu, 0x6E789E6AA1B965F4u, 0x06C45D188009454Fu};
  for (std::uint64_t value : expected) EXPECT_EQ(base::splitMix(state), value);
  EXPECT_EQ(state, 3 * base::kSplitMixGamma);
  EXPECT_EQ(base::splitMixValue(base::kSplitMixGamma), expected[0]);
  static_assert(base::splitMixValue(0) == 0);
}

}  // namespace
