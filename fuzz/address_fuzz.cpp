// Mailboxes: parsing never crashes, and an accepted address always holds its "@".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rfc5322/address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = rfc5322::parseAddress(text);
  if (parsed && parsed->address.find('@') == std::string::npos) std::abort();
  return 0;
}
