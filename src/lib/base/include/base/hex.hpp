#pragma once
// Hexadecimal digits, as every escape syntax the server reads writes them.

#include <span>
#include <string>

namespace base {

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool isHexDigit(char c) { return hexValue(c) >= 0; }

enum class HexCase { lower, upper };

// The digit for value (0 to 15).
constexpr char hexDigit(unsigned value, HexCase letters = HexCase::lower) {
  return (letters == HexCase::lower ? "0123456789abcdef" : "0123456789ABCDEF")[value & 0xF];
}

// Appends byte as two digits, the high one first.
inline void appendHex(std::string& out, unsigned char byte, HexCase letters = HexCase::lower) {
  out += hexDigit(byte >> 4, letters);
  out += hexDigit(byte, letters);
}

// The bytes as two lower-case digits each.
inline std::string hexEncode(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) appendHex(out, byte);
  return out;
}

}  // namespace base
