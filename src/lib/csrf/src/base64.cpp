/*
 * Turns bytes into base64 text and back, in either the standard or the URL-safe alphabet. Both
 * directions pass through a 24-bit number: three bytes in, four 6-bit characters out, or the
 * reverse. The decoding tables are built at compile time from the same character strings the
 * encoder indexes, so the two directions cannot drift apart. Encoding cannot reject its input,
 * while decoding returns nullopt for malformed text.
 */
#include "base64.hpp"

#include <array>
#include <cstdint>

namespace csrf {
namespace {

constexpr std::string_view standardChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view urlSafeChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view charsOf(Alphabet alphabet) { return alphabet == Alphabet::standard ? standardChars : urlSafeChars; }

// Each byte's value in the alphabet, or -1: one look-up per character of a cookie.
using Values = std::array<int, 256>;

constexpr Values valuesOf(std::string_view chars) {
  Values values{};
  values.fill(-1);
  for (std::size_t i = 0; i < chars.size(); ++i) values[static_cast<unsigned char>(chars[i])] = static_cast<int>(i);
  return values;
}

constexpr Values standardValues = valuesOf(standardChars);
constexpr Values urlSafeValues = valuesOf(urlSafeChars);

}  // namespace

std::string base64Encode(std::string_view bytes, Alphabet alphabet) {
  const auto chars = charsOf(alphabet);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t keep bytes above 127 from sign-extending over their neighbours' bits.
    std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                      std::uint8_t(bytes[i + 2]);
    out += {chars[(n >> 18) & 63], chars[(n >> 12) & 63], chars[(n >> 6) & 63], chars[n & 63]};
  }
  // One or two bytes remain, padded to a full group: the single byte 0x4D gives indices 19 and 16,
  // so "TQ==" in either alphabet.
  if (auto left = bytes.size() - i; left > 0) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (left == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += {chars[(n >> 18) & 63], chars[(n >> 12) & 63], left == 2 ? chars[(n >> 6) & 63] : '=', '='};
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text, Alphabet alphabet) {
  const Values& values = alphabet == Alphabet::standard ? standardValues : urlSafeValues;
  // Line breaks are skipped; most texts have none and are read in place.
  std::string stripped;
  // May come to point into stripped, which therefore has to outlive the loop below.
  std::string_view clean = text;
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    stripped.reserve(text.size());
    for (char c : text)
      if (c != '\r' && c != '\n') stripped.push_back(c);
    clean = stripped;
  }
  // Padding is required, not optional; empty text passes and decodes to an empty string.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    std::array<int, 4> v{};
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      // Anywhere else "=" falls through to the table, where it is -1, and the text is refused.
      if (c == '=' && last && k >= 2) {
        ++padding;
        v[k] = 0;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after "="
      v[k] = values[static_cast<unsigned char>(c)];
      if (v[k] < 0) return std::nullopt;
    }
    std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    // Each "=" stands for one byte fewer: "TQ==" yields only 0x4D.
    if (padding < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

}  // namespace csrf
