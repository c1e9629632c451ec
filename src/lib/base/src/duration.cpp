/*
 * Parses duration text such as "1h30m" or "-1.5s" into nanoseconds, and writes nanoseconds back in
 * the same notation. Both directions work on an unsigned magnitude and keep the sign apart,
 * because -2^63 has no positive signed counterpart. The parser takes number-and-unit terms off the
 * front of the text and sums them; the formatter fills a buffer from its right end, lowest digits
 * first.
 */
#include "base/duration.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include "base/hex.hpp"

namespace base {
namespace {

// 2^63 is the magnitude of the lowest 64-bit signed count and one more than the highest, so the
// sign decides at the end of parseDuration whether it fits.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
constexpr std::uint64_t kMicro = 1000, kMilli = 1000'000, kSecond = 1000'000'000;

// Durations quote their text byte by byte: non-ASCII and control bytes as \xNN.
std::string quoteBytes(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      appendHex(out, c);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out + '"';
}

std::optional<std::uint64_t> unitOf(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign (U+00B5) and the Greek letter mu (U+03BC) look alike, so both are taken;
  // formatDuration writes the first.
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return kMicro;
  if (u == "ms") return kMilli;
  if (u == "s") return kSecond;
  if (u == "m") return 60 * kSecond;
  if (u == "h") return 3600 * kSecond;
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Leading [0-9]*; nullopt when the value passes 2^63.
std::optional<std::uint64_t> leadingInt(std::string_view& s) {
  std::uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Tested before the multiplication, so that x * 10 plus a digit cannot wrap round 64 bits.
    if (x > kLimit / 10) return std::nullopt;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kLimit) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Leading [0-9]* of a fraction: stops gaining precision instead of overflowing.
void leadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Digits past the limit are still consumed, so that the unit is found after them, but x and
    // scale both stay put and x / scale remains right.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Writes the fraction v / 10^prec without trailing zeros (and without the point
// when it is zero) in front of *w, and returns v / 10^prec.
std::uint64_t formatFraction(char*& w, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    // Digits come lowest first, and zeros are dropped until one is not zero: v = 1500 with prec 3
    // writes ".5" and returns 1.
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return v;
}

void formatInt(char*& w, std::uint64_t v) {
  do {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

Result<Duration> parseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return fail("time: invalid duration " + quoteBytes(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero, with or without a sign, is the one number that needs no unit.
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    std::size_t before = s.size();
    auto whole = leadingInt(s);
    if (!whole) return invalid();
    std::uint64_t v = *whole;
    bool pre = before != s.size();

    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t start = s.size();
      leadingFraction(s, f, scale);
      post = start != s.size();
    }
    // "5.s" and ".5s" both pass, but a point with no digit on either side is no number.
    if (!pre && !post) return invalid();

    std::size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || isDigit(s[i]))) ++i;
    if (i == 0) return fail("time: missing unit in duration " + quoteBytes(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    auto unit = unitOf(u);
    if (!unit) return fail("time: unknown unit " + quoteBytes(u) + " in duration " + quoteBytes(orig));

    // Dividing the limit tests the product without computing it, since the product itself could
    // wrap.
    if (v > kLimit / *unit) return invalid();
    v *= *unit;
    // For "1.5h", f is 5 and scale is 10, so half of the hour's 3600 * 10^9 nanoseconds is added
    // to v.
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // Returns before the test below because a magnitude of exactly 2^63 fits only as a negative
  // count; the unsigned subtraction gives its bit pattern.
  if (neg) return Duration{static_cast<std::int64_t>(0 - total)};
  if (total > kLimit - 1) return invalid();
  return Duration{static_cast<std::int64_t>(total)};
}

std::string formatDuration(Duration d) {
  // The longest text is "-2562047h47m16.854775808s".
  std::array<char, 32> buffer;
  char* const end = buffer.data() + buffer.size();
  char* w = end;
  const std::int64_t count = d.count();
  const bool neg = count < 0;
  std::uint64_t u = static_cast<std::uint64_t>(count);
  // Negated as unsigned because -2^63 cannot be negated as a signed value.
  if (neg) u = 0 - u;

  // Below a second a smaller unit is chosen so that the whole part is not zero: 1500 gives "1.5"
  // microseconds. prec is the number of decimal digits between that unit and a nanosecond.
  if (u < kSecond) {
    *--w = 's';
    int prec;
    if (u == 0) {
      return "0s";
    } else if (u < kMicro) {
      prec = 0;
      *--w = 'n';
    } else if (u < kMilli) {
      // The sign's two UTF-8 bytes go in last one first, as the buffer fills backwards.
      prec = 3;
      *--w = '\xb5';  // U+00B5 MICRO SIGN in UTF-8
      *--w = '\xc2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    u = formatFraction(w, u, prec);
    formatInt(w, u);
  } else {
    *--w = 's';
    u = formatFraction(w, u, 9);
    formatInt(w, u % 60);
    u /= 60;
    // Larger units appear only when needed, but the smaller ones then stay even at zero: 5400
    // seconds give "1h30m0s".
    if (u > 0) {
      *--w = 'm';
      formatInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        formatInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

}  // namespace base
