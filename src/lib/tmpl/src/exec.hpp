#pragma once
// Runs an (escaped) template tree against data, appending the text it makes.

#include <string>

#include "ast.hpp"
#include "base/error.hpp"
#include "parser.hpp"

namespace tmpl::detail {

// How deep {{template}} calls may nest before execution fails.
inline constexpr int kMaxTemplateDepth = 1000;

base::Result<void> executeTree(const TreeMap& trees, const Tree& tree, const Value& data, std::string& out);

}  // namespace tmpl::detail
