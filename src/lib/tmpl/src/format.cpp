/*
 * Turns values into text, either plainly or under a format with flags, width and precision.
 * sprintf parses a directive into a Spec and hands it with the next argument to formatOne, which
 * picks a formatter by the value's kind; lists and maps come back to formatOne for their elements.
 * The scalar formatters build a body first and pad then fits it into the field. A mismatch is not
 * an error here: a wrong verb or a wrong number of arguments leaves a note starting with "%!" in
 * the text. sprint and sprintln go through appendValue, which prints as a bare %v does.
 */
#include "format.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "base/utf8.hpp"
#include "strconv.hpp"

namespace tmpl::detail {
namespace {

// Joins several lambdas into one visitor for std::visit. The using declaration brings their call
// operators into one scope, since without it a call would be ambiguous between the bases.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// clang before 17 does not deduce aggregate template arguments by itself.
template <class... F>
Overload(F...) -> Overload<F...>;

const char* trustName(Trust t) {
  switch (t) {
    case Trust::HTML: return "template.HTML";
    case Trust::HTMLAttr: return "template.HTMLAttr";
    case Trust::URL: return "template.URL";
    case Trust::JS: return "template.JS";
    case Trust::JSStr: return "template.JSStr";
    case Trust::CSS: return "template.CSS";
    case Trust::Srcset: return "template.Srcset";
  }
  // Reached only if t holds a number outside the enumerators, as the switch returns for those it
  // lists.
  return "template.HTML";
}

// The text of a plain or trusted string, or null for other kinds. The pointer leads into v, so it
// must not outlive it.
const std::string* textOf(const Value& v) {
  if (auto s = std::get_if<std::string>(&v.get())) return s;
  if (auto t = std::get_if<Trusted>(&v.get())) return &t->text;
  return nullptr;
}

// One parsed directive. The defaults describe a bare %v, which is why appendValue can pass Spec{}.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  // -1 means not given. A precision of 0 is a real one: "%.0s" prints nothing, while "%s" prints
  // the whole text.
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

// Writes body filled up to the width; an absent width of -1 is below any size, so body then goes
// out as it is. The minus flag is tested before zero because a negative '*' width sets minus
// without clearing zero.
void pad(std::string& out, const std::string& body, const Spec& s, bool numeric) {
  int n = static_cast<int>(body.size());
  if (s.width <= n) {
    out += body;
    return;
  }
  std::size_t fill = static_cast<std::size_t>(s.width - n);
  if (s.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (s.zero && numeric) {
    // Zeros go between the sign and the digits: "-42" in a width of 6 becomes "-00042", with the
    // sign first, then three zeros, then "42".
    std::size_t signLen = !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
    out += body.substr(0, signLen);
    out.append(fill, '0');
    out += body.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Notes a verb that does not suit the value, with its type and plain text: %d on the string x
// gives "%!d(string=x)". The value is printed with %v, which every kind accepts, so this cannot
// call itself again.
void badVerb(std::string& out, char verb, const Value& v) {
  out += "%!";
  out += verb;
  out += '(';
  if (std::holds_alternative<std::monostate>(v.get())) {
    out += "<nil>";
  } else {
    out += typeName(v) + "=";
    appendValue(out, v);
  }
  out += ')';
}

// Builds sign, base prefix and digits from right to left, so the steps must keep their order. With
// %#x, -255 gives "ff", then "0xff", then "-0xff".
std::string integer(std::int64_t i, const Spec& s) {
  bool neg = i < 0;
  // Negating in unsigned arithmetic gives the right magnitude even for the smallest int64, whose
  // positive counterpart does not fit the signed type.
  unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(i) : static_cast<unsigned long long>(i);
  std::string digits;
  int base = s.verb == 'x' || s.verb == 'X' ? 16 : s.verb == 'o' ? 8 : s.verb == 'b' ? 2 : 10;
  const char* set = s.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  // The test comes last so that zero still yields one digit.
  do {
    digits.insert(digits.begin(), set[u % static_cast<unsigned>(base)]);
    u /= static_cast<unsigned>(base);
  } while (u);
  // Precision is the least number of digits: %.5d of 42 gives "00042". It is applied before the
  // prefix, so the "0x" is not counted as digits.
  if (s.prec >= 0 && static_cast<int>(digits.size()) < s.prec)
    digits.insert(0, static_cast<std::size_t>(s.prec) - digits.size(), '0');
  if (s.sharp) {
    if (base == 16) digits.insert(0, s.verb == 'X' ? "0X" : "0x");
    // Octal gets its leading 0 only when the digits, perhaps filled up by the precision, do not
    // start with one already.
    if (base == 8 && digits[0] != '0') digits.insert(0, "0");
    if (base == 2) digits.insert(0, "0b");
  }
  return (neg ? "-" : s.plus ? "+" : s.space ? " " : "") + digits;
}

// Makes a quoted character out of the string quoting: the double quotes are cut off and single
// ones put round the rest.
std::string quoteRune(std::int64_t r) {
  std::string text;
  base::appendRune(text, static_cast<std::uint32_t>(r));
  std::string q = goQuoteString(text);
  std::string body = q.substr(1, q.size() - 2);
  // The two quote marks swap roles. Inside single quotes a double quote needs no backslash, and a
  // single quote, which string quoting leaves bare, does.
  if (body == "\\\"") body = "\"";
  if (body == "'") body = "\\'";
  return "'" + body + "'";
}

// Declared ahead because lists and maps hold values that need it again.
void formatOne(std::string& out, const Spec& s, const Value& v);

// The Spec applies to each element and not to the list as a whole, so %3d of the list 1, 2 gives
// "[  1   2]".
void formatList(std::string& out, const Spec& s, const List& l) {
  out += '[';
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i) out += ' ';
    formatOne(out, s, l[i]);
  }
  out += ']';
}

// Keys are printed under the same verb as the values, so %d of a map from a to 1 gives
// "map[%!d(string=a):1]".
void formatMap(std::string& out, const Spec& s, const Map& m) {
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    formatOne(out, s, Value(k));
    out += ':';
    formatOne(out, s, v);
  }
  out += ']';
}

// Serves both plain and trusted strings. text is what gets printed; v comes along so that badVerb
// can name the real type.
void formatString(std::string& out, const Spec& s, const Value& v, std::string_view text) {
  switch (s.verb) {
    case 'v':
    case 's': {
      std::string_view t = text;
      if (s.prec >= 0 && static_cast<std::size_t>(s.prec) < t.size()) t = t.substr(0, static_cast<std::size_t>(s.prec));
      pad(out, std::string(t), s, false);
      return;
    }
    case 'q': pad(out, goQuoteString(text), s, false); return;
    case 'x':
    case 'X': {
      std::string h;
      char buf[4];
      for (std::size_t i = 0; i < text.size(); ++i) {
        // The space flag sets the bytes apart: "% x" of "hi" gives "68 69".
        if (s.space && i) h += ' ';
        // The cast to unsigned char keeps a byte of 0x80 or more from turning into a negative int,
        // which would print as more than two digits.
        std::snprintf(buf, sizeof buf, s.verb == 'x' ? "%02x" : "%02X", static_cast<unsigned char>(text[i]));
        h += buf;
      }
      pad(out, h, s, false);
      return;
    }
    default: badVerb(out, s.verb, v);
  }
}

// The centre of the formatting: each kind accepts its own verbs and sends the others to badVerb.
// Lists and maps take whatever verb they get and leave the judgement to their elements.
void formatOne(std::string& out, const Spec& s, const Value& v) {
  std::visit(Overload{
                 [&](std::monostate) {
                   if (s.verb == 'v')
                     pad(out, "<nil>", s, false);
                   else
                     badVerb(out, s.verb, v);
                 },
                 [&](bool b) {
                   if (s.verb == 'v' || s.verb == 't')
                     pad(out, b ? "true" : "false", s, false);
                   else
                     badVerb(out, s.verb, v);
                 },
                 [&](std::int64_t i) {
                   switch (s.verb) {
                     case 'v':
                     case 'd':
                     case 'x':
                     case 'X':
                     case 'o':
                     case 'b': {
                       Spec d = s;
                       if (d.verb == 'v') d.verb = 'd';
                       // A given precision already sets the number of digits, so it turns zero
                       // filling off: "%05.3d" of 7 gives two blanks and "007".
                       pad(out, integer(i, d), s, s.prec < 0);
                       return;
                     }
                     case 'c': {
                       std::string c;
                       base::appendRune(c, static_cast<std::uint32_t>(i));
                       pad(out, c, s, false);
                       return;
                     }
                     case 'q': pad(out, quoteRune(i), s, false); return;
                     case 'U': {
                       char buf[32];
                       // At least four hex digits, so 233 gives "U+00E9".
                       std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(i));
                       pad(out, buf, s, false);
                       return;
                     }
                     default: badVerb(out, s.verb, v);
                   }
                 },
                 [&](double d) {
                   switch (s.verb) {
                     case 'v':
                     case 'g':
                     case 'G':
                     case 'e':
                     case 'E':
                     case 'f':
                     case 'F': {
                       char f = s.verb == 'v' ? 'g' : s.verb == 'F' ? 'f' : s.verb;
                       int prec = s.prec;
                       // The e and f forms default to six decimals. For g, and so for v, the -1 is
                       // passed on to formatFloat.
                       if (prec < 0 && (f == 'e' || f == 'E' || f == 'f')) prec = 6;
                       // Setting bit 0x20 lowers an ASCII letter, so formatFloat is asked for 'e'
                       // or 'g' even under E or G; the result is put in capitals afterwards.
                       std::string body = formatFloat(d, static_cast<char>(f | 0x20), prec);
                       if (f == 'E' || f == 'G')
                         for (char& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                       if (s.plus && body[0] != '-' && body[0] != '+')
                         body = "+" + body;
                       else if (s.space && body[0] != '-')
                         body = " " + body;
                       if (!s.plus && body[0] == '+') body.erase(0, 1);
                       pad(out, body, s, true);
                       return;
                     }
                     default: badVerb(out, s.verb, v);
                   }
                 },
                 [&](const std::string& str) { formatString(out, s, v, str); },
                 [&](const Trusted& t) { formatString(out, s, v, t.text); },
                 [&](const List& l) { formatList(out, s, l); },
                 [&](const Map& m) { formatMap(out, s, m); },
             },
             v.get());
}

// Trusted text counts as a string here too, which decides where sprint puts blanks.
bool isStringValue(const Value* v) { return textOf(*v) != nullptr; }

}  // namespace

std::string typeName(const Value& v) {
  return std::visit(Overload{
                        [](std::monostate) -> std::string { return "<nil>"; },
                        [](bool) -> std::string { return "bool"; },
                        [](std::int64_t) -> std::string { return "int"; },
                        [](double) -> std::string { return "float64"; },
                        [](const std::string&) -> std::string { return "string"; },
                        [](const Trusted& t) -> std::string { return trustName(t.kind); },
                        [](const List&) -> std::string { return "[]interface {}"; },
                        [](const Map&) -> std::string { return "map[string]interface {}"; },
                    },
                    v.get());
}

// Strings and integers are written directly, without a Spec or a temporary body; the text is the
// same as formatOne gives for a bare %v.
void appendValue(std::string& out, const Value& v) {
  if (const std::string* s = textOf(v)) {
    out += *s;
    return;
  }
  if (const auto* i = std::get_if<std::int64_t>(&v.get())) {  // counters and sizes on pages
    // The longest int64 takes 20 characters with its sign, so to_chars cannot run out of room. It
    // writes no final NUL, hence the append up to the returned pointer.
    char digits[24];
    out.append(digits, std::to_chars(digits, std::end(digits), *i).ptr);
    return;
  }
  formatOne(out, Spec{}, v);
}

std::string toString(const Value& v) {
  std::string s;
  appendValue(s, v);
  return s;
}

// Containers are judged by their size alone: a list holding a single nil is true.
bool isTrue(const Value& v) {
  return std::visit(Overload{
                        [](std::monostate) { return false; },
                        [](bool b) { return b; },
                        [](std::int64_t i) { return i != 0; },
                        [](double d) { return d != 0; },
                        [](const std::string& s) { return !s.empty(); },
                        [](const Trusted& t) { return !t.text.empty(); },
                        [](const List& l) { return !l.empty(); },
                        [](const Map& m) { return !m.empty(); },
                    },
                    v.get());
}

// Prints 1, 2, "a", 3 as "1 2a3": only the first pair has no string in it.
std::string sprint(std::span<const Value* const> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A blank goes between operands when neither is a string.
    if (i > 0 && !isStringValue(args[i]) && !isStringValue(args[i - 1])) out += ' ';
    appendValue(out, *args[i]);
  }
  return out;
}

// Unlike sprint, this puts a blank between all operands, strings included, and ends the line even
// when there are none.
std::string sprintln(std::span<const Value* const> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    appendValue(out, *args[i]);
  }
  return out + "\n";
}

// Reads a directive as flags, width, precision and verb, in that order. argi is the next unused
// argument; a '*' takes one before the value does, so "%*d" with 6 and 42 prints 42 in a field of
// six.
std::string sprintf(std::string_view f, std::span<const Value* const> args) {
  std::string out;
  std::size_t argi = 0;
  for (std::size_t i = 0; i < f.size();) {
    if (f[i] != '%') {
      std::size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out += f.substr(i, j - i);
      i = j;
      continue;
    }
    ++i;
    Spec s;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-') {
        s.minus = true;
        // Left justification beats zero filling whichever flag comes first, so "%-05d" and "%0-5d"
        // mean the same.
        s.zero = false;
      } else if (c == '+')
        s.plus = true;
      else if (c == '#')
        s.sharp = true;
      else if (c == ' ')
        s.space = true;
      else if (c == '0')
        s.zero = !s.minus;
      else
        break;
    }
    // Reads a width or a precision, from the digits or from an argument, and leaves target alone
    // when neither is there.
    auto number = [&](int& target) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (argi < args.size()) {
          if (auto n = std::get_if<std::int64_t>(&args[argi]->get()))
            target = static_cast<int>(*n);
          else
            out += "%!(BADWIDTH)";
          ++argi;
        } else {
          out += "%!(BADWIDTH)";
        }
        if (target < 0) {
          // A negative width argument asks for left justification: -6 becomes a width of 6 with
          // the minus flag set.
          s.minus = true;
          target = -target;
        }
        return;
      }
      int n = 0;
      bool any = false;
      // The bound on n ends the loop after a value of at most 9999999, so the int cannot overflow.
      while (i < f.size() && f[i] >= '0' && f[i] <= '9' && n < 1000000) {
        n = n * 10 + (f[i++] - '0');
        any = true;
      }
      if (any) target = n;
    };
    number(s.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      s.prec = 0;
      number(s.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    std::size_t w = 0;
    std::uint32_t verb = decodeUtf8(f, i, &w);
    i += w;
    // "%%" uses up no argument, so this test must come before the one for missing arguments.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      base::appendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    // Spec holds a single char. A verb beyond ASCII becomes '?', which is not in the list below
    // and so ends in badVerb.
    s.verb = verb < 0x80 ? static_cast<char>(verb) : '?';
    const Value& v = *args[argi++];
    // A verb outside this list is reported once for the whole value; one that is in it but does
    // not fit is reported by formatOne, for a list once per element.
    if (s.verb == 'v' || std::string_view("tdbcoqxXUeEfFgGs").find(s.verb) != std::string_view::npos)
      formatOne(out, s, v);
    else
      badVerb(out, s.verb, v);
  }
  // Arguments left over are shown after the text: the format "a" with 1 and nil gives "a%!(EXTRA
  // int=1, <nil>)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      if (std::holds_alternative<std::monostate>(args[k]->get())) {
        out += "<nil>";
      } else {
        out += typeName(*args[k]) + "=";
        appendValue(out, *args[k]);
      }
    }
    out += ')';
  }
  return out;
}

}  // namespace tmpl::detail
