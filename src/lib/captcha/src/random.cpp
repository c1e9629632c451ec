#include "random.hpp"

#include <openssl/rand.h>

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>

namespace captcha {
namespace {

// Without a working secure source no identifier may be handed out; there is no safe fallback.
void secureBytes(unsigned char* out, std::size_t size) {
  if (RAND_bytes(out, int(size)) != 1) {
    std::fputs("captcha: the secure random source failed\n", stderr);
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

namespace {

// Each thread keeps its own block of secure bytes, so page views on many threads
// never queue for one lock to draw an identifier.
struct SecureBuffer {
  std::array<unsigned char, 4096> bytes{};
  std::size_t used = bytes.size();

  unsigned char next() {
    if (used == bytes.size()) {
      secureBytes(bytes.data(), bytes.size());
      used = 0;
    }
    return bytes[used++];
  }
};

thread_local SecureBuffer secureBuffer;

}  // namespace

void SecureRandom::draw(std::span<unsigned char> out, unsigned bound) {
  const unsigned limit = 256 - 256 % bound;  // largest multiple of bound that fits a byte
  for (auto& value : out) {
    unsigned byte;
    do byte = secureBuffer.next();
    while (byte >= limit);
    value = static_cast<unsigned char>(byte % bound);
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
