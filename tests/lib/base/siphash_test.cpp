/*
 * Checks the keyed hash against published vectors and the process-wide key for being one stable
 * object that is not all zero.
 */
#include "base/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The reference vectors: key 00 01 ... 0f, message 00 01 ... (length - 1).
TEST(SipHash, MatchesTheReferenceVectors) {
  // Key bytes 00 to 0f as two little-endian words: byte 00 is the lowest of the first.
  const base::SipKey key{0x0706050403020100, 0x0f0e0d0c0b0a0908};
  auto message = [](std::size_t length) {
    std::string m;
    for (std::size_t i = 0; i < length; ++i) m += static_cast<char>(i);
    return m;
  };
  EXPECT_EQ(base::sipHash24(key, message(0)), 0x726fdb47dd0e0e31u);
  EXPECT_EQ(base::sipHash24(key, message(8)), 0x93f5f5799a932462u);
  EXPECT_EQ(base::sipHash24(key, message(15)), 0xa129ca6149be45e5u);
}

TEST(SipHash, TheProcessKeyIsDrawnOnce) {
  const base::SipKey& key = base::processSipKey();
  EXPECT_EQ(&key, &base::processSipKey());
  EXPECT_NE(key, (base::SipKey{0, 0}));
}

}  // namespace
