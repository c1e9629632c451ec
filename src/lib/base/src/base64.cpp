/*
 * Converts bytes to padded Base64 text and back, in a standard or a URL-safe alphabet. Encoding
 * indexes an alphabet string with six-bit groups; decoding looks characters up in reverse tables
 * built at compile time from the same strings, so the two directions cannot drift apart. The
 * decoder drops line breaks, insists on whole quads of characters, and handles the last quad apart
 * because only that one may hold padding.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr std::string_view standardChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view urlSafeChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view charsOf(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::standard ? standardChars : urlSafeChars;
}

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

std::string base64Encode(std::string_view bytes, Base64Alphabet alphabet) {
  const auto chars = charsOf(alphabet);
  // Three bytes make four characters, rounded up: 4 bytes give (4 + 2) / 3 * 4 = 8. The "="
  // prefill means a short last group needs no padding step.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* to = out.data();
  // n holds 24 bits with the first byte highest, so k = 0 to 3 shifts by 18, 12, 6 and 0.
  auto put = [&](std::uint32_t n, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) to[k] = chars[(n >> (18 - 6 * k)) & 63];
    to += 4;
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    put((std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
            std::uint8_t(bytes[i + 2]),
        4);
  }
  if (auto left = bytes.size() - i; left > 0) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (left == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    // One byte left over needs two characters, two bytes need three.
    put(n, left + 1);  // the rest stays "=" fill
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text, Base64Alphabet alphabet) {
  const Values& values = alphabet == Base64Alphabet::standard ? standardValues : urlSafeValues;
  // Line breaks are skipped; most texts have none and are read in place.
  std::string stripped;
  std::string_view clean = text;
  if (clean.find('\r') != std::string_view::npos || clean.find('\n') != std::string_view::npos) {
    stripped.reserve(text.size());
    for (char c : text)
      if (c != '\r' && c != '\n') stripped.push_back(c);
    clean = stripped;
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  std::size_t length = 0;
  // Without the empty case the unsigned subtraction would wrap round.
  const std::size_t body = clean.empty() ? 0 : clean.size() - 4;
  // Every quad but the last is four alphabet characters: one test for all four.
  for (std::size_t i = 0; i < body; i += 4) {
    const int a = values[static_cast<unsigned char>(clean[i])], b = values[static_cast<unsigned char>(clean[i + 1])],
              c = values[static_cast<unsigned char>(clean[i + 2])],
              d = values[static_cast<unsigned char>(clean[i + 3])];
    // -1 has its sign bit set and OR keeps it, so a single bad character, "=" included, makes the
    // result negative. The test has to come before the shifts.
    if ((a | b | c | d) < 0) return std::nullopt;
    const auto n = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    out[length++] = static_cast<char>(n >> 16);
    out[length++] = static_cast<char>((n >> 8) & 0xFF);
    out[length++] = static_cast<char>(n & 0xFF);
  }
  if (!clean.empty()) {
    std::uint32_t n = 0;
    int padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = clean[body + k];
      // In the first two places "=" falls through to the table and fails there. Padding still
      // shifts n, so the bytes keep their places: "QQ==" gives n = 0x410000, and n >> 16 is "A".
      if (c == '=' && k >= 2) {
        ++padding;
        n <<= 6;
        continue;
      }
      const int value = values[static_cast<unsigned char>(c)];
      if (value < 0 || padding > 0) return std::nullopt;  // not in the alphabet, or data after "="
      n = (n << 6) | static_cast<std::uint32_t>(value);
    }
    out[length++] = static_cast<char>(n >> 16);
    if (padding < 2) out[length++] = static_cast<char>((n >> 8) & 0xFF);
    if (padding < 1) out[length++] = static_cast<char>(n & 0xFF);
  }
  out.resize(length);
  return out;
}

}  // namespace base
