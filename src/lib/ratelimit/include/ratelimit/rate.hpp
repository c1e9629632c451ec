#pragma once
// A rate: at most `count` events in any `window`, written "30/10m".

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ratelimit {

struct Rate {
  std::uint32_t count = 1;
  std::chrono::nanoseconds window{1};

  friend bool operator==(const Rate&, const Rate&) = default;
};

// "COUNT/DURATION": a count from 1 and a positive duration in the notation of
// base::parseDuration ("30/10m", "5/1h30m", "2/2s"). The error names the text.
base::Result<Rate> parseRate(std::string_view text);
// The text parseRate reads back, without zero units: "30/10m", "5/1h30m", "2/1.5s".
std::string formatRate(const Rate& rate);

}  // namespace ratelimit
