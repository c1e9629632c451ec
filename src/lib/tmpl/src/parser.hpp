#pragma once
// Builds parse trees from template text: the body of the main template and
// one tree per define or block.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "arena.hpp"
#include "ast.hpp"
#include "base/error.hpp"

namespace tmpl::detail {

using TreeMap = std::map<std::string, std::shared_ptr<Tree>, std::less<>>;

// Parses text; the text outside any define becomes the tree mainName.
// parseName names the text in error messages. The trees view text and live in
// arena: both must outlive them.
base::Result<TreeMap> parseTemplates(std::string_view mainName, std::string_view text, std::string_view parseName,
                                     Arena& arena);

// The built-in function of this name, if there is one.
bool lookupFunction(std::string_view name, Func* out);

}  // namespace tmpl::detail
