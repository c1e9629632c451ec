#pragma once
// Random sources: the system's secure one for identifiers and digits, a fast one for drawing.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace captcha {

// Values from the kernel's secure source through base::secureRandom. Thread-safe. A source
// that fails ends the process: no identifier or digit is ever drawn without it.
class SecureRandom {
 public:
  // Fills out with values uniform in [0, bound), bound in 1..256, by rejection (no modulo bias).
  void draw(std::span<unsigned char> out, unsigned bound);
};

// xoshiro256**: fast, seeded from the secure source; for noise and distortion only.
class FastRandom {
 public:
  FastRandom();  // fresh secure seed
  explicit FastRandom(std::uint64_t seed);

  std::uint64_t next() {
    auto& s = state_;
    const std::uint64_t result = std::rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
  }
  double unit() { return double(next() >> 11) * 0x1p-53; }  // [0, 1)
  double uniform(double low, double high) { return low + (high - low) * unit(); }
  unsigned below(unsigned bound) { return unsigned((next() >> 32) * bound >> 32); }

 private:
  std::array<std::uint64_t, 4> state_;
};

}  // namespace captcha
