/*
 * Turns the quoted strings, characters and numbers of template text into values, and floats back
 * into text. Apart from backquoted text, unquoting goes through unquoteOne, which moves the
 * caller's index past one character or escape per call. parseNumber picks integer or float from
 * the characters it finds and then calls parseInt or parseFloat. For shortest output formatFloat
 * has shortestDigits split the value into digits and exponent, which expForm or fixedForm lay out.
 * Nothing is kept between calls.
 */
#include "strconv.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/hex.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"

namespace tmpl::detail {
namespace {

std::unexpected<base::Error> invalidSyntax() { return base::fail("invalid syntax"); }

// One character or escape of an interpreted literal, starting at s[i].
base::Result<std::uint32_t> unquoteOne(std::string_view s, std::size_t& i, char quote, bool* isByte) {
  *isByte = false;
  if (s[i] != '\\') {
    std::size_t w = 0;
    std::uint32_t r = decodeUtf8(s, i, &w);
    // An unescaped single quote cannot stand inside a character literal; unquoteGo refuses an
    // unescaped double quote itself, before it calls.
    if (s[i] == quote && quote == '\'') return invalidSyntax();
    i += w;
    return r;
  }
  if (++i >= s.size()) return invalidSyntax();
  char c = s[i++];
  switch (c) {
    case 'a': return 7u;
    case 'b': return 8u;
    case 'f': return 12u;
    case 'n': return 10u;
    case 'r': return 13u;
    case 't': return 9u;
    case 'v': return 11u;
    case '\\': return static_cast<std::uint32_t>('\\');
    case '\'':
    case '"':
      // Only the literal's own quote may be escaped: \" is refused inside '…' and \' inside "…".
      if (c != quote) return invalidSyntax();
      return static_cast<std::uint32_t>(c);
    case 'x':
    case 'u':
    case 'U': {
      std::size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (i + n > s.size()) return invalidSyntax();
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < n; ++k) {
        int h = base::hexValue(s[i + k]);
        if (h < 0) return invalidSyntax();
        v = v * 16 + static_cast<std::uint32_t>(h);
      }
      i += n;
      if (c == 'x') {
        *isByte = true;
        return v;
      }
      // Surrogates and values past U+10FFFF are not characters. Eight hex digits just fill 32
      // bits, so v cannot wrap before this test.
      if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return invalidSyntax();
      return v;
    }
    default:
      if (c >= '0' && c <= '7') {
        // The first octal digit is already consumed and exactly two more must follow: \101 gives
        // (1 * 8 + 0) * 8 + 1 = 65, an "A".
        if (i + 2 > s.size()) return invalidSyntax();
        std::uint32_t v = static_cast<std::uint32_t>(c - '0');
        for (int k = 0; k < 2; ++k) {
          char d = s[i++];
          if (d < '0' || d > '7') return invalidSyntax();
          v = v * 8 + static_cast<std::uint32_t>(d - '0');
        }
        // Three octal digits can reach 511, but the result must fit a byte, so \400 (256) is
        // refused.
        if (v > 255) return invalidSyntax();
        *isByte = true;
        return v;
      }
      return invalidSyntax();
  }
}

// Digits of a Go integer literal without sign and with base prefix handled;
// underscores may only separate digits.
bool stripUnderscores(std::string_view digits, bool hasPrefix, std::string& out) {
  char prev = hasPrefix ? '_' : '\0';
  bool sawDigit = false;
  for (char c : digits) {
    if (c == '_') {
      if (prev == '_' && !(hasPrefix && !sawDigit)) return false;
      if (!hasPrefix && !sawDigit) return false;
    } else {
      out += c;
      sawDigit = true;
    }
    prev = c;
  }
  // Empty digits pass, so that parseInt can recognise a plain "0", whose one digit it has taken
  // off as the prefix.
  return digits.empty() || digits.back() != '_';
}

// ok without fits means well-formed text whose value is out of range, which parseNumber reports
// differently from bad syntax.
struct ParsedInt {
  bool ok = false;
  bool fits = false;  // fits in int64
  std::int64_t value = 0;
};

ParsedInt parseInt(std::string_view text) {
  ParsedInt r;
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  bool prefix = false;
  if (text.size() >= 2 && text[0] == '0') {
    char p = static_cast<char>(text[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      text.remove_prefix(2);
      prefix = true;
    } else {
      // A leading zero without a letter also means octal: "017" leaves "17" in base 8, which is
      // 15.
      base = 8;
      text.remove_prefix(1);
      prefix = true;
    }
  }
  std::string digits;
  if (!stripUnderscores(text, prefix, digits)) return r;
  if (digits.empty()) {
    if (base == 8 && prefix && text.empty())
      digits = "0";  // plain "0"
    else
      return r;
  }
  unsigned __int128 v = 0;
  for (char c : digits) {
    int d = base::hexValue(c);
    if (d < 0 || d >= base) return r;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // Clamping at 2^64 keeps a long literal from wrapping the 128 bits; the clamped value still
    // exceeds both limits below, so it counts as not fitting.
    if (v > (static_cast<unsigned __int128>(1) << 64)) v = static_cast<unsigned __int128>(1) << 64;
  }
  r.ok = true;
  // The negative range reaches one further: -9223372036854775808 fits, 9223372036854775808 does
  // not.
  unsigned __int128 limit =
      neg ? (static_cast<unsigned __int128>(1) << 63) : (static_cast<unsigned __int128>(1) << 63) - 1;
  r.fits = v <= limit;
  // Negated in 128 bits, because 2^63 itself has no int64 form.
  if (r.fits) r.value = neg ? static_cast<std::int64_t>(-static_cast<__int128>(v)) : static_cast<std::int64_t>(v);
  return r;
}

bool parseFloat(std::string_view text, double* out) {
  std::string clean;
  for (char c : text)
    if (c != '_') clean += c;
  // For empty text strtod would leave end at the start, which is also the end, and the comparison
  // below would take that for success.
  if (clean.empty()) return false;
  char* end = nullptr;
  *out = std::strtod(clean.c_str(), &end);
  return end == clean.c_str() + clean.size();
}

// Shortest scientific digits of v: "d.ddd" digits without the point, and the exponent.
void shortestDigits(double v, std::string& digits, int& exp) {
  char buf[64];
  // Without a precision to_chars writes the fewest digits that read back as v: 1234.5 becomes
  // "1.2345e+03", so digits is "12345" and exp 3. v must be finite, or there is no "e" to find,
  // and not negative, or its sign would land in digits.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  exp = std::atoi(std::string(s.substr(e + 1)).c_str());
}

std::string expForm(const std::string& digits, int exp) {
  std::string out(1, digits[0]);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char buf[16];
  // The exponent has a sign and at least two digits: 1e+06, 1.5e-07, 1e+100.
  std::snprintf(buf, sizeof buf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
  return out + buf;
}

std::string fixedForm(const std::string& digits, int exp) {
  // With digits "15", exp -3 puts pointAt at -2 and gives "0.0015", while exp 3 puts it at 4 and
  // gives "1500". Digits "1525" with exp 1 are split after two: "15.25".
  int pointAt = exp + 1;  // digits before the point
  std::string out;
  if (pointAt <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-pointAt), '0') + digits;
  } else if (static_cast<std::size_t>(pointAt) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(pointAt) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(pointAt)) + "." + digits.substr(static_cast<std::size_t>(pointAt));
  }
  return out;
}

}  // namespace

// The width is at least 1 even where decodeRune reports 0, so a loop that steps by it keeps
// moving.
std::uint32_t decodeUtf8(std::string_view s, std::size_t i, std::size_t* width) {
  const base::DecodedRune d = base::decodeRune(s.substr(i));
  *width = d.width == 0 ? 1 : d.width;
  return d.width == 0 ? 0xFFFD : d.rune;
}

base::Result<std::string> unquoteGo(std::string_view q) {
  if (q.size() < 2 || q.front() != q.back()) return invalidSyntax();
  char quote = q.front();
  std::string_view body = q.substr(1, q.size() - 2);
  std::string out;
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) return invalidSyntax();
    for (char c : body)
      if (c != '\r') out += c;
    return out;
  }
  if (quote != '"' && quote != '\'') return invalidSyntax();
  if (quote == '\'') {
    auto r = unquoteChar(q);
    if (!r) return std::unexpected(r.error());
    // The byte flag plays no part here: '\xff' becomes the UTF-8 text of U+00FF, not a single
    // byte.
    base::appendRune(out, *r);
    return out;
  }
  for (std::size_t i = 0; i < body.size();) {
    // i stands at the start of a character or escape here, so the quote in \" does not trip this
    // test.
    if (body[i] == '"' || body[i] == '\n') return invalidSyntax();
    bool isByte = false;
    auto r = unquoteOne(body, i, quote, &isByte);
    if (!r) return std::unexpected(r.error());
    if (isByte)
      out += static_cast<char>(*r);
    else
      base::appendRune(out, *r);
  }
  return out;
}

base::Result<std::uint32_t> unquoteChar(std::string_view q) {
  if (q.size() < 3 || q.front() != '\'' || q.back() != '\'') return invalidSyntax();
  std::string_view body = q.substr(1, q.size() - 2);
  std::size_t i = 0;
  bool isByte = false;
  auto r = unquoteOne(body, i, '\'', &isByte);
  if (!r) return r;
  // Something left over means more than one character, as in 'ab', where i stops at 1 of 2.
  if (i != body.size()) return base::fail("malformed character constant: " + std::string(q));
  return r;
}

base::Result<NumberConstant> parseNumber(std::string_view text) {
  NumberConstant n;
  // In hex an "e" is a digit, so 0x1E is the integer 30; a "p" still marks a float, and 0x1p4 is
  // 16.
  bool hexInt = text.size() > 2 && text[0] == '0' && (text[1] | 0x20) == 'x' &&
                text.find_first_of("pP") == std::string_view::npos;
  bool floatSyntax = !hexInt && text.find_first_of(".eEpP") != std::string_view::npos;
  if (!floatSyntax) {
    ParsedInt i = parseInt(text);
    if (i.ok) {
      // A constant that is too large is not an error at this point: value keeps its default and
      // overflow carries the message for the caller.
      if (i.fits)
        n.value = Value(i.value);
      else
        n.overflow = std::string(text) + " overflows int";
      return n;
    }
    double f = 0;
    if (parseFloat(text, &f)) return base::fail("integer overflow: " + goQuoteString(text));
    return base::fail("illegal number syntax: " + goQuoteString(text));
  }
  double f = 0;
  if (!parseFloat(text, &f)) return base::fail("illegal number syntax: " + goQuoteString(text));
  n.value = Value(f);
  return n;
}

std::string goQuoteString(std::string_view s) { return base::quote(s); }

std::string formatFloat(double v, char fmt, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (prec >= 0) {
    char format[8] = {'%', '.', '*', fmt, 0};
    char buf[512];
    std::snprintf(buf, sizeof buf, format, prec, v);
    return buf;
  }
  // signbit also sees the sign of negative zero, which prints as "-0".
  std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) {
    if (fmt == 'e') return sign + "0e+00";
    return sign + "0";
  }
  std::string digits;
  int exp = 0;
  shortestDigits(std::fabs(v), digits, exp);
  if (fmt == 'e') return sign + expForm(digits, exp);
  if (fmt == 'f') return sign + fixedForm(digits, exp);
  // What is left is 'g', with plain digits for exponents -4 to 5: 100000 stays "100000", 1234567
  // becomes "1.234567e+06" and 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= 6) return sign + expForm(digits, exp);
  return sign + fixedForm(digits, exp);
}

std::string formatJSONFloat(double v) {
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = formatFloat(v, 'e', -1);
    std::size_t n = s.size();
    // Drops the padding zero of a small negative exponent: "1e-07" becomes "1e-7", while "1e-10"
    // stays.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  return formatFloat(v, 'f', -1);
}

}  // namespace tmpl::detail
