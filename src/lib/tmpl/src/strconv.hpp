#pragma once
// The literal syntax of the template language: quoted strings, characters and
// numbers as the reference platform reads them, and its number formatting.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "tmpl/template.hpp"

namespace tmpl::detail {

// "…", `…` or '…' → the text it denotes.
base::Result<std::string> unquoteGo(std::string_view quoted);
// '…' → the character's code point.
base::Result<std::uint32_t> unquoteChar(std::string_view quoted);

struct NumberConstant {
  Value value;           // an integer or a float
  std::string overflow;  // set when the constant does not fit an int
};
base::Result<NumberConstant> parseNumber(std::string_view text);

// Go-quoted text, as %q prints it.
std::string goQuoteString(std::string_view s);

// A float in one of the reference platform's formats: 'g' / 'e' / 'f' with
// prec < 0 meaning the shortest text that reads back the same value.
std::string formatFloat(double v, char fmt, int prec);
// The JSON text of a float (shortest; exponent form outside 1e-6..1e21).
std::string formatJSONFloat(double v);

// Decodes one UTF-8 sequence; an invalid byte decodes as U+FFFD of width 1.
std::uint32_t decodeUtf8(std::string_view s, std::size_t i, std::size_t* width);

}  // namespace tmpl::detail
