#include "random.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/secure_random.hpp"

namespace captcha {
namespace {

// Without a working secure source no identifier may be handed out; there is no safe fallback.
void secureBytes(unsigned char* out, std::size_t size) {
  if (auto drawn = base::secureRandom({out, size}); !drawn) {
    std::fprintf(stderr, "captcha: %s\n", drawn.error().message.c_str());
    std::abort();
  }
}

std::uint64_t splitmix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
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
  for (auto& word : state_) word = splitmix(seed);
}

}  // namespace captcha
