#pragma once
// The route table.

#include <string>

#include "router/router.hpp"

namespace app {

// cwd: the working directory, absolute, without a trailing "/"; staticDir ends in "/".
router::Router route(const std::string& cwd, const std::string& staticDir);

}  // namespace app
