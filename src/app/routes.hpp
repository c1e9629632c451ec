#pragma once
// The route table.

#include <string>

#include "csrf/csrf.hpp"
#include "router/router.hpp"

namespace app {

struct Context;

// The handlers share context, which must outlive the router. cwd: the working directory,
// absolute, without a trailing "/"; staticDir ends in "/".
router::Router route(Context& context, const std::string& cwd, const std::string& staticDir);

// The site's CSRF layer under key: the cookie and form field "tarvo", the header "X-CSRF-Token";
// secureCookie marks the cookie Secure.
csrf::Options csrfOptions(std::string key, bool secureCookie = false);

}  // namespace app
