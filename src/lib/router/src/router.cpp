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
  std::vector<std::string> keys;     // where each variable is left in the request
  http::Handler handler;

  bool allows(std::string_view method) const {
    return methods.empty() || std::ranges::find(methods, method) != methods.end();
  }
};

std::string variableKey(std::string_view name) { return "route:" + std::string(name); }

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

  // The method is allowed and the literal ends of the template fit (which settles a template
  // without variables).
  static bool admits(const Route& route, const http::Request& request) {
    return route.pathTemplate.regex && route.pathTemplate.fits(request.path) && route.allows(request.method);
  }

  // Whether the route takes the request, binding nothing.
  static bool takes(const Route& route, const http::Request& request) {
    const auto& compiled = route.pathTemplate;
    if (!admits(route, request)) return false;
    // Without submatches RE2 stays on its fast path.
    return compiled.names.empty() ||
           compiled.regex->Match(request.path, 0, request.path.size(), RE2::ANCHOR_BOTH, nullptr, 0);
  }

  // Binds the route's variables into the request when it matches.
  static bool match(const Route& route, http::Request& request) {
    if (!admits(route, request)) return false;
    const auto& compiled = route.pathTemplate;
    if (compiled.names.empty()) return true;
    // The literal ends fit, so the path most likely matches: one run, with the submatches.
    std::vector<re2::StringPiece> captures(static_cast<std::size_t>(compiled.groups.back()) + 1);
    if (!compiled.regex->Match(request.path, 0, request.path.size(), RE2::ANCHOR_BOTH, captures.data(),
                               static_cast<int>(captures.size())))
      return false;
    for (std::size_t i = 0; i < compiled.names.size(); ++i) {
      const auto& value = captures[static_cast<std::size_t>(compiled.groups[i])];
      request.context.insert_or_assign(route.keys[i], std::string(value.data(), value.size()));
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
  Route route{std::move(methods), compiled ? std::move(*compiled) : PathTemplate{}, {}, std::move(handler)};
  for (const auto& name : route.pathTemplate.names) route.keys.push_back(variableKey(name));
  impl_->routes.push_back(std::move(route));
}

void Router::operator()(http::Request& request, http::Response& response) const {
  if (!isClean(request.path)) {
    response.status = 301;
    response.set("Location", cleanLocation(request, cleanPath(request.path)));
    return;
  }
  for (const auto& route : impl_->routes) {
    if (Impl::match(route, request)) {
      route.handler(request, response);
      return;
    }
  }
  impl_->notFound(request, response);
}

std::optional<std::size_t> Router::find(const http::Request& request) const {
  if (!isClean(request.path)) return std::nullopt;
  const auto& routes = impl_->routes;
  for (std::size_t i = 0; i < routes.size(); ++i)
    if (Impl::takes(routes[i], request)) return i;
  return std::nullopt;
}

std::string_view variable(const http::Request& request, std::string_view name) {
  auto found = request.context.find(variableKey(name));
  return found == request.context.end() ? std::string_view() : std::string_view(found->second);
}

}  // namespace router
