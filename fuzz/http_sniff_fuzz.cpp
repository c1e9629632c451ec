// libFuzzer entry point: content sniffing never reads past its input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/sniff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)http::detectContentType(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
