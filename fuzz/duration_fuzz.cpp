// Durations: parsing never crashes, and what formats parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/duration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = base::parseDuration(text);
  if (!parsed) return 0;
  auto again = base::parseDuration(base::formatDuration(*parsed));
  if (!again || *again != *parsed) std::abort();
  return 0;
}
