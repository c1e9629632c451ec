// libFuzzer entry for the armor reader: any bytes are found and decoded without crashing,
// and a decoded block survives being armored again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "armor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto block = mbox::armor::find(text);
  if (!block) return 0;
  const auto bytes = mbox::armor::decode(*block);
  if (!bytes) return 0;
  const std::string again = mbox::armor::encode(block->type, *bytes);
  const auto reread = mbox::armor::find(again);
  if (!reread || reread->type != block->type) std::abort();
  const auto roundTrip = mbox::armor::decode(*reread);
  if (!roundTrip || *roundTrip != *bytes) std::abort();
  return 0;
}
