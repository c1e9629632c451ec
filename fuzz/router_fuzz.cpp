// libFuzzer entry point for the router: the input is a path template, a line
// feed and a request path. Any template must compile or stay inert, and any
// path must be routed or redirected to a Location free of control bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "router/router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;

  router::Router router;
  router.setNotFound([](http::Request&, http::Response& response) { response.status = 404; });
  router.handle({}, input.substr(0, newline), [](http::Request&, http::Response& response) { response.status = 200; });
  router.handle({"GET"}, "/static/{dir}/{whatever}.css",
                [](http::Request&, http::Response& response) { response.status = 202; });

  http::Request request;
  request.method = "GET";
  request.path = std::string(input.substr(newline + 1));
  request.rawQuery = request.path;  // the same hostile bytes in the query
  http::Response response;
  router(request, response);

  if (response.status == 301) {
    auto location = response.headers.get("Location");
    if (location.empty() || location.front() != '/') std::abort();
    for (unsigned char c : location) {
      if (c < 0x20 || c == 0x7f) std::abort();
    }
  }
  return 0;
}
