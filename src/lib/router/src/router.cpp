/*
 * Dispatches a request by cleaning its path, then walking the routes in the order they were added
 * until one accepts both method and path. Templates are compiled when added; match runs the
 * compiled expression and stores the captured variables before the handler is called. Nothing here
 * locks the route list, so routes and the not-found handler have to be set before requests run in
 * parallel.
 */
#include "router/router.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "clean_path.hpp"
#include "http/escape.hpp"
#include "path_template.hpp"

namespace router {
namespace {

struct Route {
  std::vector<std::string> methods;  // empty: every method
  PathTemplate pathTemplate;         // no regex: the route is inert
  http::Handler handler;

  bool allows(std::string_view method) const {
    return methods.empty() || std::ranges::find(methods, method) != methods.end();
  }
};

void notFound(http::Request&, http::Response& response) { http::error(response, "404 page not found", 404); }

// The request's URL with its path replaced by the clean one.
std::string cleanLocation(const http::Request& request, std::string_view clean) {
  std::string location;
  // Without a scheme the location is just the path and query.
  if (!request.scheme.empty()) {
    location = http::escapeControls(request.scheme) + "://" + http::escapeControls(request.authority);
  }
  location += http::escapePath(clean);
  if (!request.rawQuery.empty()) {
    location += '?';
    location += http::escapeControls(request.rawQuery);
  }
  return location;
}

}  // namespace

struct Router::Impl {
  // Qualified because the member hides the free function of the same name.
  http::Handler notFound = router::notFound;
  std::vector<Route> routes;

  // Binds the route's variables into the request when it matches.
  static bool match(const Route& route, http::Request& request) {
    const auto& compiled = route.pathTemplate;
    if (!compiled.regex) return false;
    // Rejecting needs no submatches, which keeps the common case on RE2's fast path.
    if (!compiled.regex->Match(request.path, 0, request.path.size(), RE2::ANCHOR_BOTH, nullptr, 0)) return false;
    if (compiled.names.empty()) return true;
    // Group numbers grow along the template, so the last is the highest, and slot 0 is the whole
    // match. "/{a:(x)(y)}/{b}" has its variables in groups 1 and 4, which takes five slots.
    std::vector<re2::StringPiece> captures(static_cast<std::size_t>(compiled.groups.back()) + 1);
    compiled.regex->Match(request.path, 0, request.path.size(), RE2::ANCHOR_BOTH, captures.data(),
                          static_cast<int>(captures.size()));
    for (std::size_t i = 0; i < compiled.names.size(); ++i) {
      const auto& value = captures[static_cast<std::size_t>(compiled.groups[i])];
      // Copied into a string because a capture is a view into the request's path.
      request.context["route:" + compiled.names[i]] = std::string(value.data(), value.size());
    }
    return true;
  }
};

Router::Router() : impl_(std::make_shared<Impl>()) {}
Router::~Router() = default;
// Moving leaves the source without an Impl, so it must be assigned a new router before further
// use.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::setNotFound(http::Handler handler) { impl_->notFound = std::move(handler); }

void Router::handle(std::vector<std::string> methods, std::string_view pathTemplate, http::Handler handler) {
  // An invalid template still takes its place in the order, but never matches.
  auto compiled = compileTemplate(pathTemplate);
  impl_->routes.push_back({std::move(methods), compiled ? std::move(*compiled) : PathTemplate{}, std::move(handler)});
}

void Router::operator()(http::Request& request, http::Response& response) const {
  std::string clean = cleanPath(request.path);
  // Returns before routing, so templates see clean paths and no handler runs for an unclean one.
  if (clean != request.path) {
    response.status = 301;
    response.set("Location", cleanLocation(request, clean));
    return;
  }
  for (const auto& route : impl_->routes) {
    // The method is tested first, so a route refused for its method binds no variables. A path
    // that fits only under other methods ends at the not-found handler.
    if (route.allows(request.method) && Impl::match(route, request)) {
      route.handler(request, response);
      return;
    }
  }
  impl_->notFound(request, response);
}

}  // namespace router
