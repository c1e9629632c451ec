#include "http/request.hpp"

namespace http {

std::string_view Request::header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return {};
  return {it->value().data(), it->value().size()};
}

std::string_view Request::host() const {
  if (!authority.empty()) return authority;
  return header("Host");
}

}  // namespace http
