/*
 * Writes and reads HTTP dates in UTC, trying each accepted layout in turn until one fits the text.
 */
#include "http_date.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

#include "base/date.hpp"

namespace http {
std::string formatHttpDate(std::time_t seconds) {
  return base::formatDate(base::utcTime(std::chrono::sys_seconds(std::chrono::seconds(seconds))), base::Zone::gmt);
}

std::optional<std::time_t> parseHttpDate(std::string_view value) {
  const std::string text(value);
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S ", "%a %b %e %H:%M:%S %Y"}) {
    // Cleared for each layout, so that fields set by a failed attempt do not leak into the next.
    std::tm tm{};
    const char* end = strptime(text.c_str(), layout, &tm);
    if (end == nullptr) continue;
    // RFC 850 dates end in a zone name, taken as UTC.
    if (layout[1] == 'A') {
      std::string_view zone(end);
      if (zone.empty() || !std::ranges::all_of(zone, [](unsigned char c) { return std::isalpha(c) != 0; })) continue;
      end += zone.size();
    }
    if (*end != '\0') continue;
    // timegm takes the fields as UTC, where mktime would apply the machine's own time zone.
    return timegm(&tm);
  }
  return std::nullopt;
}

}  // namespace http
