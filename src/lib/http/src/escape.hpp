#pragma once
// Percent-decoding with the reference platform's error texts.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace http {

// A query component: "+" is a space; a bad escape fails with
// invalid URL escape "%zz" (the escape quoted, at most three bytes).
base::Result<std::string> unescapeQuery(std::string_view text);

// A path: "+" stays; the same errors.
base::Result<std::string> unescapePath(std::string_view text);

// Bytes 0x80 and above as %xx (lower-case hex), everything else unchanged.
std::string hexEscapeNonAscii(std::string_view text);

}  // namespace http
