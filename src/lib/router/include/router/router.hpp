#pragma once
// A URL router with path templates ("/static/{dir}/{name:[a-z]+}.css"), method
// lists and a not-found handler. Paths are cleaned first; an unclean path is
// redirected (301) to its clean form. The first route whose methods and template
// fit handles the request; its variables are left in the request, for variable().

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"

namespace router {

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  void setNotFound(http::Handler handler);
  // An empty method list accepts every method. An invalid template leaves the route inert.
  void handle(std::vector<std::string> methods, std::string_view pathTemplate, http::Handler handler);

  void operator()(http::Request& request, http::Response& response) const;

  // The route that would handle request, by its place in the order of handle() calls (inert
  // routes count); none when its path is redirected to the clean form or no route fits.
  // Binds nothing.
  std::optional<std::size_t> find(const http::Request& request) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The value of the variable name in the path of the route that handles request, or empty text.
std::string_view variable(const http::Request& request, std::string_view name);

}  // namespace router
