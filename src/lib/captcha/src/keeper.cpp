/*
 * Supplies identifiers, digits and solution parsing as text, with identifiers and digits drawn
 * from one random source that is created on first use.
 */
#include "captcha/keeper.hpp"

#include "id_table.hpp"
#include "random.hpp"
#include "rules.hpp"

namespace captcha {
namespace {

SecureRandom& secureRandom() {
  static SecureRandom random;
  return random;
}

}  // namespace

std::string newId() { return drawId(secureRandom()); }

bool plausibleId(std::string_view text) { return toKey(text).has_value(); }

std::string newDigits(std::size_t count) {
  std::array<unsigned char, Store::kMaxDigits> room{};
  std::string text;
  for (unsigned char d : drawDigits(secureRandom(), count, room)) text += static_cast<char>('0' + d);
  return text;
}

std::optional<std::string> solutionDigits(std::string_view solution) {
  std::string digits;
  // Digits may already be appended when a later character disqualifies the solution, so the
  // partial string is dropped.
  if (!forEachSolutionDigit(solution, [&](unsigned char d) { digits += static_cast<char>('0' + d); }))
    return std::nullopt;
  return digits;
}

}  // namespace captcha
