#include "http/response.hpp"

#include <unistd.h>

#include <utility>

namespace http {

Response::Response(Response&& other) noexcept
    : status(other.status),
      headers(std::move(other.headers)),
      body(std::move(other.body)),
      file(std::exchange(other.file, std::nullopt)) {}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    if (file) ::close(file->fd);
    status = other.status;
    headers = std::move(other.headers);
    body = std::move(other.body);
    file = std::exchange(other.file, std::nullopt);
  }
  return *this;
}

Response::~Response() {
  if (file) ::close(file->fd);
}

void Response::set(std::string_view name, std::string_view value) { headers.set(name, value); }
void Response::add(std::string_view name, std::string_view value) { headers.add(name, value); }

}  // namespace http
