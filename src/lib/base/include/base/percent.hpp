#pragma once
// Percent-encoding (RFC 3986) for the escapers of every layer: the byte as "%" and two
// upper-case digits, and the form encoding that query strings and form bodies use.

#include <string>
#include <string_view>

#include "base/hex.hpp"

namespace base {

// Appends "%XX".
inline void appendPercentEscape(std::string& out, unsigned char byte, HexCase letters = HexCase::upper) {
  out += '%';
  appendHex(out, byte, letters);
}

// application/x-www-form-urlencoded: letters, digits and -_.~ stay, a space is "+", every
// other byte is %XX.
std::string queryEscape(std::string_view text);

}  // namespace base
