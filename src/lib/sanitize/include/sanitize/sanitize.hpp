#pragma once
// HTML sanitising policies over a real HTML5 fragment parser.

#include <string>
#include <string_view>

namespace sanitize {

// No element and no attribute survive; text is decoded, then re-escaped.
std::string strict(std::string_view html);
// Simple formatting and http/https/mailto links (rel="nofollow") survive.
std::string ugc(std::string_view html);

}  // namespace sanitize
