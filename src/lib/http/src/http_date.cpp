/*
 * Turns a time in seconds into HTTP date text and back. Writing derives the calendar fields with
 * chrono and takes the names from fixed English tables; reading tries one strptime layout after
 * another and accepts the first that uses up the whole text.
 */
#include "http_date.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

namespace http {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Collects the digits from the right, then writes them out reversed. The minus sign counts towards
// the width, so -5 at width 4 gives "-005"; a longer number is not cut.
void appendDigits(std::string& out, long long value, int width) {
  std::array<char, 24> digits{};
  int n = 0;
  const bool negative = value < 0;
  // Negating in unsigned arithmetic keeps the smallest long long from overflowing.
  unsigned long long rest = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
  do {
    digits[static_cast<std::size_t>(n++)] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  if (negative) out += '-';
  for (int pad = n + (negative ? 1 : 0); pad < width; ++pad) out += '0';
  while (n > 0) out += digits[static_cast<std::size_t>(--n)];
}

}  // namespace

std::string formatHttpDate(std::time_t seconds) {
  using namespace std::chrono;
  const sys_seconds moment{std::chrono::seconds(seconds)};
  // Rounding down rather than towards zero keeps the time of day non-negative before 1970: -1
  // becomes 31 Dec 1969, 23:59:59.
  const sys_days day = floor<days>(moment);
  const year_month_day date(day);
  const hh_mm_ss time(moment - day);

  std::string out;
  out.reserve(32);
  out += kDays[weekday(day).c_encoding()];
  out += ", ";
  appendDigits(out, static_cast<unsigned>(date.day()), 2);
  out += ' ';
  out += kMonths[static_cast<unsigned>(date.month()) - 1];
  out += ' ';
  appendDigits(out, static_cast<int>(date.year()), 4);
  out += ' ';
  appendDigits(out, time.hours().count(), 2);
  out += ':';
  appendDigits(out, time.minutes().count(), 2);
  out += ':';
  appendDigits(out, time.seconds().count(), 2);
  out += " GMT";
  return out;
}

std::optional<std::time_t> parseHttpDate(std::string_view value) {
  const std::string text(value);
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S ", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), layout, &tm);
    if (end == nullptr) continue;
    // RFC 850 dates end in a zone name, taken as UTC.
    if (layout[1] == 'A') {
      // The zone must be one or more letters. Stepping over it lets the end-of-text check below
      // serve all three layouts.
      std::string_view zone(end);
      if (zone.empty() || !std::ranges::all_of(zone, [](unsigned char c) { return std::isalpha(c) != 0; })) continue;
      end += zone.size();
    }
    if (*end != '\0') continue;
    // Reads the fields as UTC, where mktime would apply the local time zone.
    return timegm(&tm);
  }
  return std::nullopt;
}

}  // namespace http
