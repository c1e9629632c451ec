#pragma once
// The route table: every path the site answers, with its handler, the label its requests
// are counted under and the lane its handler runs in, declared together.

#include <string>
#include <vector>

#include "csrf/csrf.hpp"
#include "handlers.hpp"
#include "http/handler.hpp"
#include "http/server.hpp"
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
  bool fleet = false;  // the site's state is in Redis, so page views wait on it
};

// One row of the table.
struct Route {
  std::vector<std::string> methods;  // empty: every method
  std::string pattern;               // the router's path template
  http::Handler handler;
  RouteLabel label;  // what its requests are counted under
  http::Lane lane;   // where its handler runs for GET and HEAD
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

// The site's table: "/", "/{{whatever}}/send", the static files, "/files/" and the CAPTCHA
// media, in the order they are tried.
SiteRoutes route(const RouteParts& parts);

// The site's CSRF layer under key: the cookie and form field "tarvo", the header "X-CSRF-Token";
// secureCookie marks the cookie Secure.
csrf::Options csrfOptions(std::string key, bool secureCookie = false);

}  // namespace app
