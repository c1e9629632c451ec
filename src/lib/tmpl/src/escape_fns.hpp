#pragma once
// The escaping functions: each turns the values of an action into text safe
// for one context, honouring Trusted values of the matching kind.

#include <span>
#include <string>
#include <string_view>

#include "ast.hpp"
#include "attr.hpp"
#include "tmpl/template.hpp"

namespace tmpl::detail {

using Args = std::span<const Value* const>;

// Runs one of the Esc* functions, appending its text to out.
void runEscaper(Func f, Args args, std::string& out);
// The same for a plain string's text, as an escaper takes what the one before it made.
void runEscaper(Func f, std::string_view text, std::string& out);

// The template language's own html and js functions (urlquery's is base::queryEscape).
std::string htmlEscapeString(std::string_view s);
std::string jsEscapeString(std::string_view s);
// The argument text the html, js and urlquery functions work on.
std::string evalArgs(Args args);

// Reports whether a URL's scheme is harmless (http, https, mailto or none).
bool isSafeURL(std::string_view s);

}  // namespace tmpl::detail
