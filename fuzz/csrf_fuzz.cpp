// libFuzzer entry point: the CSRF layer with an arbitrary cookie and token.
// The input's first line is the cookie value, the rest the submitted token.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "csrf/csrf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const http::Handler layer = csrf::protect(csrf::Options{"fuzzing key", "tarvo", "tarvo", "X-CSRF-Token"},
                                                   [](http::Request&, http::Response&) {});
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto newline = input.find('\n');
  http::Request request;
  request.method = "POST";
  request.headers.set("Cookie", "tarvo=" + std::string(input.substr(0, newline)));
  if (newline != std::string_view::npos) request.headers.set("X-CSRF-Token", std::string(input.substr(newline + 1)));
  http::Response response;
  layer(request, response);
  return 0;
}
