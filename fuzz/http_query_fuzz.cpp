// libFuzzer entry point: url-encoded text and media type parameters. The values read again
// from the text must be the ones counted when it was parsed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/form_values.hpp"
#include "http/media_type.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parsed = http::parseQuery(input);
  for (const auto& [name, values] : parsed.values) {
    const auto all = values.all();
    if (all.size() != values.size() || all.empty() || all.front() != values.front()) std::abort();
    if (parsed.values.first(name) != values.front()) std::abort();
  }
  (void)http::parseMediaType(input);
  return 0;
}
