#pragma once
// Lexical path cleaning and the escaping of a redirect target.

#include <string>
#include <string_view>

namespace router {

// Empty becomes "/", a leading "/" is added, "." and ".." segments and repeated
// "/" are resolved; a trailing "/" is kept, except for the root itself.
std::string cleanPath(std::string_view path);

// The path percent-encoded for a URL: every byte but letters, digits and
// -_.~$&+,/:;=@ is escaped.
std::string escapePath(std::string_view path);

// Text with control characters, spaces and non-ASCII bytes percent-encoded, so
// that it can never break out of a header line.
std::string escapeControls(std::string_view text);

}  // namespace router
