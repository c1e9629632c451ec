// libFuzzer entry point: multipart bodies. The first line of the input is the
// Content-Type, the rest the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  auto boundary = http::multipartBoundary(input.substr(0, newline));
  if (boundary) (void)http::parseMultipartForm(input.substr(newline + 1), *boundary);
  return 0;
}
