/*
 * Draws random bytes in various sizes and across a fork, to catch unfilled output and repeated
 * state.
 */
#include "base/secure_random.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <vector>

namespace {

std::vector<unsigned char> draw(std::size_t n) {
  std::vector<unsigned char> out(n);
  EXPECT_TRUE(base::secureRandom(out));
  return out;
}

// Sizes that end inside, exactly at and far beyond the per-thread block.
TEST(SecureRandom, FillsEveryByteAcrossRefills) {
  for (std::size_t size : {1u, 31u, 4095u, 4096u, 4097u, 20000u}) {
    auto a = draw(size);
    auto b = draw(size);
    std::bitset<256> seen;
    for (auto byte : a) seen.set(byte);
    // With 4096 random bytes, the chance that some value is missing is about 1 in 36,000. Shorter
    // draws cannot promise all 256.
    if (size >= 4096) {
      EXPECT_EQ(seen.count(), 256u) << size;
    }
    if (size >= 31) {
      EXPECT_NE(a, b) << size;
    }
  }
}

TEST(SecureRandom, ChildAfterForkDoesNotRepeatItsParent) {
  draw(16);  // leaves most of this thread's block unused
  std::array<int, 2> pipe{};
  ASSERT_EQ(::pipe(pipe.data()), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto bytes = draw(32);
    // _exit keeps the child from running the test program's own exit handlers.
    _exit(::write(pipe[1], bytes.data(), bytes.size()) == 32 ? 0 : 1);
  }
  std::vector<unsigned char> fromChild(32);
  ASSERT_EQ(::read(pipe[0], fromChild.data(), fromChild.size()), 32);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipe[0]);
  ::close(pipe[1]);
  // The parent's next bytes, which would equal the child's if both went on from the same block.
  EXPECT_NE(draw(32), fromChild);
}

}  // namespace
