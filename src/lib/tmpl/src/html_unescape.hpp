#pragma once
// Character references in attribute values, decoded as a browser's HTML tokenizer decodes
// them, so that the escaper judges the text the browser will act on.

#include <string>
#include <string_view>

namespace tmpl::detail {

// The attribute value text with its references decoded: every named reference of the HTML
// table (the longest name that matches; without ';' only the legacy names, and not when '='
// or a letter or digit follows), and numeric references with the browser's replacements.
std::string htmlUnescape(std::string_view value);

}  // namespace tmpl::detail
