/*
 * Makes identifiers and digit strings, and checks those that come in. newId and newDigits draw
 * small numbers from one shared secure source and map them to characters; plausibleId and
 * solutionDigits judge the text alone, without looking anything up.
 */
#include "captcha/keeper.hpp"

#include <algorithm>
#include <array>

#include "random.hpp"

namespace captcha {
namespace {

constexpr std::size_t kIdLength = 20;
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

SecureRandom& secureRandom() {
  static SecureRandom random;
  return random;
}

}  // namespace

std::string newId() {
  std::array<unsigned char, kIdLength> indices{};
  // The bound is the alphabet's size, so each index drawn is valid below.
  secureRandom().draw(indices, kAlphabet.size());
  std::string id(kIdLength, ' ');
  std::ranges::transform(indices, id.begin(), [](unsigned char i) { return kAlphabet[i]; });
  return id;
}

bool plausibleId(std::string_view text) {
  return text.size() == kIdLength &&
         std::ranges::all_of(text, [](char c) { return kAlphabet.find(c) != std::string_view::npos; });
}

std::string newDigits(std::size_t count) {
  std::array<unsigned char, Store::kMaxDigits> drawn{};
  // The cut to kMaxDigits keeps the span inside drawn; a count of 0 gives an empty string.
  const auto digits = std::span(drawn).first(std::min(count, Store::kMaxDigits));
  secureRandom().draw(digits, 10);
  std::string text;
  for (unsigned char d : digits) text += static_cast<char>('0' + d);
  return text;
}

std::optional<std::string> solutionDigits(std::string_view solution) {
  std::string digits;
  for (char c : solution) {
    if (c == ' ' || c == ',') continue;
    // One foreign character refuses the whole solution: "1, 2" gives "12", but "12a" gives
    // nothing.
    if (c < '0' || c > '9') return std::nullopt;
    digits += c;
  }
  if (digits.empty()) return std::nullopt;
  return digits;
}

}  // namespace captcha
