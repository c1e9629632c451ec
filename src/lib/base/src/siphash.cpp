/*
 * Computes SipHash-2-4, a keyed 64-bit hash, and holds one key for the process. sipHash24 mixes
 * the key into four state words, compresses the data eight bytes at a time and finishes with four
 * more rounds. Hashes made with processSipKey agree within one process only, so they must not be
 * stored or sent elsewhere.
 */
#include "base/siphash.hpp"

#include <bit>
#include <chrono>
#include <cstring>

#include "base/secure_random.hpp"

namespace base {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

// The little-endian word of up to eight bytes.
std::uint64_t word(std::string_view bytes) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) m |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  return m;
}

}  // namespace

std::uint64_t sipHash24(const SipKey& key, std::string_view data) {
  State s{key[0] ^ 0x736f6d6570736575, key[1] ^ 0x646f72616e646f6d, key[0] ^ 0x6c7967656e657261,
          key[1] ^ 0x7465646279746573};
  const std::uint64_t length = data.size();
  for (; data.size() >= 8; data.remove_prefix(8)) s.compress(word(data.substr(0, 8)));
  // The last word holds the 0 to 7 bytes left over and, in its top byte, the length modulo 256. It
  // is compressed even when nothing is left over.
  s.compress(word(data) | length << 56);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

const SipKey& processSipKey() {
  // A static local is initialised once, and threads arriving meanwhile wait for it.
  static const SipKey key = [] {
    std::array<unsigned char, sizeof(SipKey)> bytes{};
    if (!secureRandom(bytes)) {
      // The kernel refused: the moment of start-up is still unknown to clients.
      const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      std::memcpy(bytes.data(), &now, sizeof now);
    }
    SipKey k{};
    std::memcpy(k.data(), bytes.data(), sizeof k);
    return k;
  }();
  return key;
}

}  // namespace base
