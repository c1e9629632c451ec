/*
 * Breaks a moment into calendar fields, in UTC by chrono arithmetic or in local time through the C
 * library, and writes such fields as date text with English names whatever the locale. formatDate
 * lays out the fields it is given and converts nothing between zones, so a caller asking for
 * Zone::gmt must pass UTC fields.
 */
#include "base/date.hpp"

#include <time.h>

#include <array>
#include <cstdlib>

namespace base {
namespace {

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Written by hand: a file's Date header is made for every answer, and fmt costs more.
void appendDigits(std::string& out, long long value, int width) {
  std::array<char, 24> digits{};
  int n = 0;
  const bool negative = value < 0;
  // Negating as unsigned is defined even for the lowest long long.
  unsigned long long rest = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
  do {
    digits[static_cast<std::size_t>(n++)] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  if (negative) out += '-';
  // The sign counts towards the width: -5 at width 4 gives "-005".
  for (int pad = n + (negative ? 1 : 0); pad < width; ++pad) out += '0';
  while (n > 0) out += digits[static_cast<std::size_t>(--n)];
}

}  // namespace

CivilTime utcTime(std::chrono::sys_seconds moment) {
  using namespace std::chrono;
  // floor rounds towards the past, so one second before the epoch falls on 31 December 1969 and
  // the time of day stays positive, at 23:59:59.
  const sys_days day = floor<days>(moment);
  const year_month_day date(day);
  const hh_mm_ss time(moment - day);
  return {.year = static_cast<int>(date.year()),
          .month = static_cast<unsigned>(date.month()),
          .day = static_cast<unsigned>(date.day()),
          .weekday = weekday(day).c_encoding(),
          .hour = static_cast<unsigned>(time.hours().count()),
          .minute = static_cast<unsigned>(time.minutes().count()),
          .second = static_cast<unsigned>(time.seconds().count()),
          .offset = 0};
}

CivilTime localTime(std::chrono::system_clock::time_point t) {
  const time_t seconds = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&seconds, &tm);
  return {.year = tm.tm_year + 1900,
          .month = static_cast<unsigned>(tm.tm_mon + 1),
          .day = static_cast<unsigned>(tm.tm_mday),
          .weekday = static_cast<unsigned>(tm.tm_wday),
          .hour = static_cast<unsigned>(tm.tm_hour),
          .minute = static_cast<unsigned>(tm.tm_min),
          .second = static_cast<unsigned>(tm.tm_sec),
          .offset = tm.tm_gmtoff};
}

std::string_view weekdayName(unsigned weekday) { return kWeekdays[weekday % 7]; }
// Months count from 1: January gives (1 + 11) % 12 = 0. The modulo also keeps an out-of-range
// number inside the table.
std::string_view monthName(unsigned month) { return kMonths[(month + 11) % 12]; }

std::optional<unsigned> monthNumber(std::string_view name) {
  for (unsigned i = 0; i < kMonths.size(); ++i)
    if (kMonths[i] == name) return i + 1;
  return std::nullopt;
}

std::string formatDate(const CivilTime& t, Zone zone) {
  std::string out;
  // With a four-digit year the text takes 29 characters with " GMT" and 31 with an offset, so it
  // never has to grow.
  out.reserve(32);
  out += weekdayName(t.weekday);
  out += ", ";
  appendDigits(out, t.day, 2);
  out += ' ';
  out += monthName(t.month);
  out += ' ';
  appendDigits(out, t.year, 4);
  out += ' ';
  appendDigits(out, t.hour, 2);
  out += ':';
  appendDigits(out, t.minute, 2);
  out += ':';
  appendDigits(out, t.second, 2);
  if (zone == Zone::gmt) {
    out += " GMT";
    return out;
  }
  // The sign is written apart, so the digits come from the absolute offset: -12600 seconds are 210
  // minutes, written " -0330".
  const long minutes = std::labs(t.offset) / 60;
  out += t.offset < 0 ? " -" : " +";
  appendDigits(out, minutes / 60, 2);
  appendDigits(out, minutes % 60, 2);
  return out;
}

}  // namespace base
