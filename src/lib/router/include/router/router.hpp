#pragma once
// A URL router with path templates ("/static/{dir}/{name:[a-z]+}.css"), method
// lists and a not-found handler. Paths are cleaned first; an unclean path is
// redirected (301) to its clean form. The first route whose methods and template
// fit handles the request; its variables are left in Request::context under
// "route:<name>".

#include <memory>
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

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace router
