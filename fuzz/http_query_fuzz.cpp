// libFuzzer entry point: url-encoded text and media type parameters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/form_values.hpp"
#include "http/media_type.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)http::parseQuery(input);
  (void)http::parseMediaType(input);
  return 0;
}
