#pragma once
// Printing values the way the reference platform's fmt package does: %v,
// Sprint, Sprintln and Sprintf, plus the language's truth rule.

#include <span>
#include <string>
#include <string_view>

#include "tmpl/template.hpp"

namespace tmpl::detail {

// The value's type as the reference platform names it in messages.
std::string typeName(const Value& v);
// %v.
void appendValue(std::string& out, const Value& v);
std::string toString(const Value& v);
// Empty, zero, nil and false values are false.
bool isTrue(const Value& v);

std::string sprint(std::span<const Value* const> args);
std::string sprintln(std::span<const Value* const> args);
std::string sprintf(std::string_view format, std::span<const Value* const> args);

}  // namespace tmpl::detail
