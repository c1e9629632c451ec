#pragma once
// The route table.

#include <string>

#include "csrf/csrf.hpp"
#include "handlers.hpp"
#include "router/router.hpp"

namespace app {

// What the routes hand their handlers, all of which must outlive the router, and the files
// they serve.
struct RouteParts {
  HomeParts home;
  SendParts send;
  ClientGate views;       // page views and CAPTCHA pictures and sounds
  std::string cwd;        // the working directory, absolute, without a trailing "/"
  std::string staticDir;  // ends in "/"; empty: no files are served
  std::string customExtension;
};

router::Router route(const RouteParts& parts);

// The site's CSRF layer under key: the cookie and form field "tarvo", the header "X-CSRF-Token";
// secureCookie marks the cookie Secure.
csrf::Options csrfOptions(std::string key, bool secureCookie = false);

}  // namespace app
