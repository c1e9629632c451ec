#pragma once
// The escaping functions: each turns the values of an action into text safe
// for one context, honouring Trusted values of the matching kind.

#include <span>
#include <string>
#include <string_view>

#include "ast.hpp"
#include "tmpl/template.hpp"

namespace tmpl::detail {

using Args = std::span<const Value* const>;

// Runs one of the Esc* functions, appending its text to out.
void runEscaper(Func f, Args args, std::string& out);
// The same for a plain string's text, as an escaper takes what the one before it made.
void runEscaper(Func f, std::string_view text, std::string& out);

// The template language's own html, js and urlquery functions.
std::string htmlEscapeString(std::string_view s);
std::string jsEscapeString(std::string_view s);
std::string queryEscape(std::string_view s);
// The argument text the html, js and urlquery functions work on.
std::string evalArgs(Args args);

// What an escaper does with text of the given trust (for the attribute-type
// heuristics shared with the context machine).
enum class ContentType { Plain, CSS, HTML, HTMLAttr, JS, JSStr, URL, Srcset, Unsafe };
ContentType attrType(std::string_view lowerName);
// attrType for a name the caller knows to hold no ':', so has no namespace to look for.
ContentType attrTypeWithoutColon(std::string_view lowerName);

// Reports whether a URL's scheme is harmless (http, https, mailto or none).
bool isSafeURL(std::string_view s);

}  // namespace tmpl::detail
