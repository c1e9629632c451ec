#pragma once
// SplitMix64 (Steele, Lea and Flood): a 64-bit state advanced by a fixed odd gamma, each point
// mixed into a value. Fast and not cryptographic: for seeding and for ordinary draws.

#include <cstdint>

namespace base {

inline constexpr std::uint64_t kSplitMixGamma = 0x9E3779B97F4A7C15u;

// The value of the sequence at state point z.
constexpr std::uint64_t splitMixValue(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// Advances state by the gamma and gives the value there.
constexpr std::uint64_t splitMix(std::uint64_t& state) { return splitMixValue(state += kSplitMixGamma); }

}  // namespace base
