#pragma once
// The route table: every path the site answers, with its handler, the label its requests
// are counted under and the lane its handler runs in, declared together.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "csrf/csrf.hpp"
#include "http/handler.hpp"
#include "http/server.hpp"
#include "router/router.hpp"

namespace app {

struct Context;

// The routes' labels in tarvo_http_requests_total, a small fixed set; other: no route took
// the request (the not-found redirect, a path cleaned first, a refusal before routing).
enum class RouteLabel : std::size_t { home, send, captcha, staticFiles, files, other };
inline constexpr std::size_t routeLabelCount = static_cast<std::size_t>(RouteLabel::other) + 1;
std::string_view metricsLabel(RouteLabel label);

struct Route {
  std::vector<std::string> methods;  // empty: every method
  std::string pattern;               // the router's path template
  http::Handler handler;
  RouteLabel label;
  http::Lane lane;  // where its handler runs for GET and HEAD
};

// The routes in the order they are tried, behind one router, and what the route a request
// takes says of it.
class SiteRoutes {
 public:
  SiteRoutes(std::vector<Route> routes, http::Handler notFound);

  void operator()(http::Request& request, http::Response& response) const { router_(request, response); }
  RouteLabel label(const http::Request& request) const;
  // A request with a body runs in the blocking lane, whatever its route: the CSRF layer in
  // front reads its form, which may be large, and no I/O thread waits for that.
  http::Lane lane(const http::Request& request) const;

 private:
  struct Entry {
    RouteLabel label;
    http::Lane lane;
  };
  std::vector<Entry> entries_;  // the routes' in order, as the router finds them
  router::Router router_;
};

// The handlers share context, which must outlive the routes. cwd: the working directory,
// absolute, without a trailing "/"; staticDir ends in "/".
SiteRoutes route(Context& context, const std::string& cwd, const std::string& staticDir);

// The site's CSRF layer under key: the cookie and form field "tarvo", the header "X-CSRF-Token";
// secureCookie marks the cookie Secure.
csrf::Options csrfOptions(std::string key, bool secureCookie = false);

}  // namespace app
