#include "random.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/secure_random.hpp"
#include "base/splitmix.hpp"

namespace captcha {
namespace {

// Without a working secure source no identifier may be handed out; there is no safe fallback.
void secureBytes(unsigned char* out, std::size_t size) {
  if (auto drawn = base::secureRandom({out, size}); !drawn) {
    std::fprintf(stderr, "captcha: %s\n", drawn.error().message.c_str());
    std::abort();
  }
}

}  // namespace

void SecureRandom::draw(std::span<unsigned char> out, unsigned bound) {
  const unsigned limit = 256 - 256 % bound;  // largest multiple of bound that fits a byte
  secureBytes(out.data(), out.size());
  for (auto& value : out) {
    while (value >= limit) secureBytes(&value, 1);
    value = static_cast<unsigned char>(value % bound);
  }
}

FastRandom::FastRandom() {
  std::uint64_t seed;
  secureBytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed);
  *this = FastRandom(seed);
}

FastRandom::FastRandom(std::uint64_t seed) {
  for (auto& word : state_) word = base::splitMix(seed);
}

}  // namespace captcha
