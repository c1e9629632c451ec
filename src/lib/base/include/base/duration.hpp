#pragma once
// Durations in the reference platform's notation ("1h30m0.25s", "512.5ms", "0s").

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

using Duration = std::chrono::nanoseconds;

// Error text: time: invalid duration "x" (or: time: unknown unit "u" in duration "x",
// time: missing unit in duration "x"), the text quoted as the reference does.
Result<Duration> parseDuration(std::string_view text);
std::string formatDuration(Duration d);

}  // namespace base
