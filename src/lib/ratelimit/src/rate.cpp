/*
 * Converts rates between their text form and Rate, leaving the duration part to base; each failure
 * in parsing gives the same error, which quotes the whole text.
 */
#include "ratelimit/rate.hpp"

#include <charconv>

#include "base/duration.hpp"

namespace ratelimit {

base::Result<Rate> parseRate(std::string_view text) {
  auto invalid = [&] {
    return base::fail("invalid rate \"" + std::string(text) + "\": write COUNT/DURATION, as 30/10m");
  };
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return invalid();
  const std::string_view count = text.substr(0, slash);
  Rate rate;
  const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), rate.count);
  // Refuses a count that overflows 32 bits (5000000000), has a sign or trailing characters
  // ("30x"), or is zero, by which the interval of a rate could not be divided.
  if (error != std::errc() || end != count.data() + count.size() || rate.count == 0) return invalid();
  const auto window = base::parseDuration(text.substr(slash + 1));
  if (!window || *window <= std::chrono::nanoseconds::zero()) return invalid();
  rate.window = *window;
  return rate;
}

std::string formatRate(const Rate& rate) {
  // "10m0s" reads "10m", "1h0m0s" reads "1h".
  std::string window = base::formatDuration(rate.window);
  if (window.ends_with("m0s")) window.resize(window.size() - 2);
  // Runs second because "h0m" ends the text only once "0s" is gone. The "h" in the test keeps
  // "1h10m" whole.
  if (window.ends_with("h0m")) window.resize(window.size() - 2);
  return std::to_string(rate.count) + "/" + window;
}

}  // namespace ratelimit
