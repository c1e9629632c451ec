#pragma once
// The rules of identifiers, digits and typed solutions: the Store's and every other keeper's.

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "captcha/store.hpp"
#include "random.hpp"

namespace captcha {

inline constexpr std::size_t kIdLength = 20;
inline constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
static_assert(kAlphabet.size() == 62);

// A fresh identifier: kIdLength characters of kAlphabet.
inline std::string drawId(SecureRandom& random) {
  std::array<unsigned char, kIdLength> indices{};
  random.draw(indices, kAlphabet.size());
  std::string id(kIdLength, '\0');
  std::ranges::transform(indices, id.begin(), [](unsigned char i) { return kAlphabet[i]; });
  return id;
}

// count fresh digits (at most Store::kMaxDigits) as values 0 to 9, in the front of room.
inline std::span<unsigned char> drawDigits(SecureRandom& random, std::size_t count,
                                           std::array<unsigned char, Store::kMaxDigits>& room) {
  const auto digits = std::span(room).first(std::min(count, Store::kMaxDigits));
  random.draw(digits, 10);
  return digits;
}

// Calls each(value) for the digits of a typed solution in order. False when it is no attempt:
// anything but digits, spaces and commas, or no digit at all.
template <class Each>
bool forEachSolutionDigit(std::string_view solution, Each&& each) {
  bool any = false;
  for (char c : solution) {
    if (c == ' ' || c == ',') continue;
    if (c < '0' || c > '9') return false;
    any = true;
    each(static_cast<unsigned char>(c - '0'));
  }
  return any;
}

}  // namespace captcha
