#pragma once
// Percent-encoding and -decoding of URL parts, and HTML escaping of text.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace http {

// A query component: "+" is a space; a bad escape fails with
// invalid URL escape "%zz" (the escape quoted, at most three bytes).
base::Result<std::string> unescapeQuery(std::string_view text);

// A path: "+" stays; the same errors.
base::Result<std::string> unescapePath(std::string_view text);

// Each of these escapes its own set (base::queryEscape is the form encoding): a Location
// already escaped stays as it is, a path keeps its sub-delimiters, a header keeps all but
// what could end its line.

// Bytes 0x80 and above as %xx (lower-case hex), everything else unchanged.
std::string hexEscapeNonAscii(std::string_view text);

// A URL path: letters, digits and -_.~$&+,/:;=@ stay, every other byte is %XX.
std::string escapePath(std::string_view path);

// Text with control characters, spaces and non-ASCII bytes as %XX, so that it
// can never break out of a header line.
std::string escapeControls(std::string_view text);

// & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string htmlEscape(std::string_view text);

}  // namespace http
