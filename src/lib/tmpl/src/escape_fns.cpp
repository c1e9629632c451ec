/*
 * Turns template values into text for one output context, such as HTML text, an unquoted
 * attribute, a URL, a JavaScript literal or CSS. runEscaper picks the path: JavaScript values are
 * built from the typed arguments, while the other escapers first flatten their arguments to one
 * Text and go through escapeText. The replacers share one scheme: a constexpr table says which
 * bytes change, and untouched runs are copied whole. Filters do not repair what they refuse but
 * put a fixed marker in its place. Output is appended, so a caller's buffer may already hold text,
 * and an escaper can run on the result of the one before it.
 */
#include "escape_fns.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "base/percent.hpp"
#include "bytes.hpp"
#include "context.hpp"
#include "fixed_vector.hpp"
#include "format.hpp"
#include "strconv.hpp"

namespace tmpl::detail {
namespace {

// Marks content that a filter refused. Being plain letters, it passes through the replacement
// tables below unchanged, so it stays recognisable after later escapers have run.
constexpr std::string_view kFailsafe = "ZgotmplZ";

// The text of an escaper's arguments: a view of the value itself when it is
// one string, which is the common case, or of the formatted arguments.
struct Text {
  Text(std::string_view text, std::optional<Trust> kind) : s(text), trust(kind) {}
  explicit Text(std::string formatted) : owned(std::move(formatted)), s(owned) {}
  Text(const Text&) = delete;  // s may view owned
  Text& operator=(const Text&) = delete;

  // Must stay declared before s: members are initialised in declaration order, and the second
  // constructor points s at this string.
  std::string owned;
  // Views either owned or a string inside the caller's Value, so a Text must not outlive the
  // arguments it was made from.
  std::string_view s;
  // Empty for plain strings and for formatted arguments, which therefore get the full escaping.
  std::optional<Trust> trust;
};

// Trust survives only for a single argument. Several arguments are printed into one string, and a
// Trusted among them loses its kind, because the mixture as a whole was vouched for by nobody. The
// results are built in place in the caller, which is what lets Text go without a copy constructor.
Text stringify(Args args) {
  if (args.size() == 1) {
    const Value& v = *args[0];
    if (auto s = std::get_if<std::string>(&v.get())) return {*s, std::nullopt};
    if (auto t = std::get_if<Trusted>(&v.get())) return {t->text, t->kind};
  }
  // Untyped nils are skipped rather than shown as "<nil>".
  FixedVector<const Value*, 4> kept(args.size());
  for (const Value* a : args)
    if (!std::holds_alternative<std::monostate>(a->get())) kept.push_back(a);
  return Text(sprint(kept.span()));
}

using Table = std::array<std::string_view, 128>;

// An empty entry means the byte is kept. Without amp, '&' stays, so character references already
// in trusted HTML survive: "&lt;" is kept, where the full table gives "&amp;lt;". With nospace the
// table also covers what could end or confuse an unquoted attribute value: white space, '=' and
// the backquote.
constexpr Table makeHtmlTable(bool amp, bool nospace) {
  Table t{};
  // NUL becomes U+FFFD, written as a reference for unquoted values and as its three UTF-8 bytes
  // elsewhere.
  t[0] = nospace ? "&#xfffd;" : "\xEF\xBF\xBD";
  t['"'] = "&#34;";
  if (amp) t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['+'] = "&#43;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  if (nospace) {
    t['\t'] = "&#9;";
    t['\n'] = "&#10;";
    t['\v'] = "&#11;";
    t['\f'] = "&#12;";
    t['\r'] = "&#13;";
    t[' '] = "&#32;";
    t['='] = "&#61;";
    t['`'] = "&#96;";
  }
  return t;
}
// Bytes an escaper must look at are marked non-zero.
template <class T>
using Marks = std::array<T, 256>;

// The first index from i on whose byte is marked, or the size of s. Values
// are mostly long runs of bytes that stay as they are: eight are tested at once.
template <class T>
std::size_t nextMarked(std::string_view s, std::size_t i, const Marks<T>& marks) {
  // The cast to unsigned char keeps bytes from 0x80 up from becoming negative indexes where char
  // is signed.
  const auto at = [&](std::size_t k) { return static_cast<unsigned>(marks[static_cast<unsigned char>(s[k])]); };
  // Stops at the first block of eight holding a mark, without knowing which byte it is. The loop
  // after it finds the exact byte, and also walks the tail of fewer than eight bytes.
  for (; i + 8 <= s.size(); i += 8)
    if ((at(i) | at(i + 1) | at(i + 2) | at(i + 3) | at(i + 4) | at(i + 5) | at(i + 6) | at(i + 7)) != 0) break;
  while (i < s.size() && at(i) == 0) ++i;
  return i;
}

struct HtmlEscapes {
  Table replacements;
  Marks<std::uint8_t> marks;
  bool noncharacters;  // escaped too, which only non-ASCII bytes start
};

constexpr HtmlEscapes makeHtmlEscapes(bool amp, bool nospace) {
  HtmlEscapes e{makeHtmlTable(amp, nospace), {}, nospace};
  // Derives the marks from the table, so the two cannot disagree. Bytes from 0x80 up have no table
  // entry and are marked only when noncharacters must be looked for.
  for (std::size_t c = 0; c < e.marks.size(); ++c)
    e.marks[c] = c < e.replacements.size() ? !e.replacements[c].empty() : e.noncharacters;
  return e;
}
constexpr HtmlEscapes kHtml = makeHtmlEscapes(true, false);
constexpr HtmlEscapes kHtmlNorm = makeHtmlEscapes(false, false);
constexpr HtmlEscapes kHtmlNospace = makeHtmlEscapes(true, true);
constexpr HtmlEscapes kHtmlNospaceNorm = makeHtmlEscapes(false, true);

// Appends s to out with what the table names replaced. A non-ASCII byte is
// only marked where noncharacters are escaped; it never starts a rune below
// 0x80, so the replacements of ASCII bytes never apply to it.
void htmlReplace(std::string_view s, const HtmlEscapes& escapes, std::string& out) {
  const Table& table = escapes.replacements;
  // Everything before written is already in out. The bytes from there to i are a pending run,
  // copied only when a replacement interrupts it or the input ends.
  std::size_t written = 0;
  // The search starts again at i itself, so each path through the body must move i forward or the
  // loop would not end.
  for (std::size_t i = nextMarked(s, 0, escapes.marks); i < s.size(); i = nextMarked(s, i, escapes.marks)) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.append(s.data() + written, i - written);
      out += table[c];
      written = ++i;
      continue;
    }
    std::size_t w = 1;
    std::uint32_t r = decodeUtf8(s, i, &w);
    // Covers U+FDD0 to U+FDEF and U+FFF0 to U+FFFF. U+FDD0, for example, is written as "&#xfdd0;".
    // Other runes stay in the pending run, as only i moves past them.
    if ((r >= 0xFDD0 && r <= 0xFDEF) || (r >= 0xFFF0 && r <= 0xFFFF)) {
      out.append(s.data() + written, i - written);
      char buf[16];
      std::snprintf(buf, sizeof buf, "&#x%x;", r);
      out += buf;
      written = i + w;
    }
    i += w;
  }
  out.append(s.data() + written, s.size() - written);
}

// Removes markup from HTML so it can stand in an attribute value.
std::string stripTags(std::string_view html) {
  std::string out;
  Context c;
  EscapeErrors errors;
  std::size_t i = 0;
  // Stays true while each step starts in text. Input that never had a step inside markup is
  // returned whole at the end instead of the collected pieces.
  bool allText = true;
  while (i != html.size()) {
    if (c.delim == Delim::None) {
      State st = c.state;
      // Element bodies read as RCDATA rather than as script or style.
      if (c.element != Element::None && !isInTag(st)) st = State::RCDATA;
      // The step is taken on a copy, so c keeps its real state, which decides below whether the
      // text just passed is kept.
      Context probe = c;
      probe.state = st;
      auto [d, n] = transition(probe, html.substr(i), errors);
      std::size_t i1 = i + n;
      if (c.state == State::Text || c.state == State::RCDATA) {
        // When the step leaves the text state, the range up to i1 includes the start of the
        // markup, so only the part before it is kept.
        const std::size_t j = d.state != c.state ? textEndBefore(html, i, i1) : i1;
        out.append(html.substr(i, j - i));
      } else {
        allText = false;
      }
      c = d;
      i = i1;
      continue;
    }
    // Inside an attribute value nothing is parsed: the code jumps to the delimiter that ends it.
    // If there is none, the rest of the input is dropped as part of the value.
    std::size_t end = html.find_first_of(delimEnds(c.delim), i);
    if (end == std::string_view::npos) break;
    // A closing quote is consumed. A space or '>' is left for the tag state to read, since '>'
    // also ends the tag.
    if (c.delim != Delim::SpaceOrTagEnd) ++end;
    Context next;
    next.state = State::Tag;
    next.element = c.element;
    c = next;
    i = end;
  }
  if (allText) return std::string(html);
  if (c.state == State::Text || c.state == State::RCDATA) out.append(html.substr(i));
  return out;
}

// What processURL does with each byte: keep it, escape it, or (a '%') keep it
// when it starts an escape of its own; one table for normalizing, one for escaping.
enum class UrlByte : std::uint8_t { Keep, Escape, Percent };
// Index 0 escapes all but letters, digits and "-._~". Index 1 normalises, and also keeps the
// reserved characters listed below. Quotes and parentheses are not among them, so a normalised URL
// cannot close a quoted string or a CSS url() around it.
constexpr std::array<Marks<UrlByte>, 2> kUrlBytes = [] {
  std::array<Marks<UrlByte>, 2> t{};
  for (auto& table : t) {
    table.fill(UrlByte::Escape);
    for (int c = 0; c < 256; ++c)
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) table[c] = UrlByte::Keep;
    for (char c : std::string_view("-._~")) table[static_cast<unsigned char>(c)] = UrlByte::Keep;
  }
  for (char c : std::string_view("!#$&*+,/:;=?@[]")) t[1][static_cast<unsigned char>(c)] = UrlByte::Keep;
  t[1]['%'] = UrlByte::Percent;
  return t;
}();

// Percent-encodes what may not stand in a URL; norm keeps reserved characters
// and existing escapes. Its own tables and lower-case digits, not base::queryEscape's:
// a URL keeps its reserved characters, and the reference engine writes these bytes.
bool processURL(std::string_view s, bool norm, std::string& out) {
  const auto& table = kUrlBytes[norm ? 1 : 0];
  std::size_t written = 0;
  for (std::size_t i = nextMarked(s, 0, table); i < s.size(); i = nextMarked(s, i + 1, table)) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A '%' with two hex digits after it is kept when normalising. "a b%2f" becomes "a%20b%2f"
    // then, but "a%20b%252f" with the escaping table. A '%' too near the end to have two digits is
    // escaped.
    if (table[c] == UrlByte::Percent && i + 2 < s.size() && isHexDigit(s[i + 1]) && isHexDigit(s[i + 2])) continue;
    out.append(s.substr(written, i - written));
    base::appendPercentEscape(out, c, base::HexCase::lower);
    written = i + 1;
  }
  out.append(s.substr(written));
  return written != 0;
}

// A trusted URL is only normalised, even where escaping was asked for, so its reserved characters
// and existing escapes keep their meaning.
void urlProcessor(bool norm, const Text& t, std::string& out) { processURL(t.s, norm || t.trust == Trust::URL, out); }

// Checks the scheme but escapes nothing, so it needs a normaliser or another escaper after it. A
// refused URL becomes a mere fragment, which leads nowhere outside the page.
void urlFilter(const Text& t, std::string& out) {
  if (t.trust != Trust::URL && !isSafeURL(t.s)) {
    out += '#';
    out += kFailsafe;
    return;
  }
  out += t.s;
}

void filterSrcsetElement(std::string_view s, std::size_t left, std::size_t right, std::string& out) {
  std::size_t start = left;
  while (start < right && isHTMLSpace(s[start])) ++start;
  std::size_t end = right;
  for (std::size_t i = start; i < right; ++i) {
    if (isHTMLSpace(s[i])) {
      end = i;
      break;
    }
  }
  std::string_view url = s.substr(start, end - start);
  if (isSafeURL(url)) {
    bool metadataOk = true;
    for (std::size_t i = end; i < right; ++i) {
      if (!isHTMLSpace(s[i]) && !isAsciiAlnum(s[i])) {
        metadataOk = false;
        break;
      }
    }
    if (metadataOk) {
      out.append(s.substr(left, start - left));
      processURL(url, true, out);
      out.append(s.substr(end, right - end));
      return;
    }
  }
  out += "#";
  out += kFailsafe;
}

void srcsetEscaper(const Text& t, std::string& out) {
  if (t.trust == Trust::Srcset) {
    out += t.s;
    return;
  }
  // A trusted URL is one candidate, not a list. Normalising keeps commas, so they are encoded
  // here; otherwise a comma in the URL could split it in two.
  if (t.trust == Trust::URL) {
    std::string url;
    processURL(t.s, true, url);
    for (char c : url) {
      if (c == ',')
        out += "%2c";
      else
        out += c;
    }
    return;
  }
  std::size_t written = 0;
  for (std::size_t i = 0; i < t.s.size(); ++i) {
    if (t.s[i] == ',') {
      filterSrcsetElement(t.s, written, i, out);
      out += ',';
      written = i + 1;
    }
  }
  // The last candidate has no comma after it. An empty input also comes through here and yields
  // nothing, as an empty URL counts as safe.
  filterSrcsetElement(t.s, written, t.s.size(), out);
}

// Text escapes shared by JS strings, template literals and regular expressions.
constexpr Table makeJsTable(int kind) {  // 0 string, 1 normalising string, 2 template literal, 3 regexp
  Table t{};
  t[0] = "\\u0000";
  t['\t'] = "\\t";
  t['\n'] = "\\n";
  t['\v'] = "\\u000b";
  t['\f'] = "\\f";
  t['\r'] = "\\r";
  t['"'] = "\\u0022";
  t['&'] = "\\u0026";
  t['\''] = "\\u0027";
  t['+'] = "\\u002b";
  t['/'] = "\\/";
  t['<'] = "\\u003c";
  t['>'] = "\\u003e";
  // The normalising table leaves backslashes alone, because trusted string text already contains
  // escapes, and doubling them would change what it says.
  if (kind != 1) t['\\'] = "\\\\";
  if (kind != 3) t['`'] = "\\u0060";
  // Escaping these keeps a value from opening a "${" substitution in the literal, or from closing
  // the one around it.
  if (kind == 2) {
    t['$'] = "\\u0024";
    t['{'] = "\\u007b";
    t['}'] = "\\u007d";
  }
  // Regular expression operators are escaped so that the value matches itself literally.
  if (kind == 3) {
    t['$'] = "\\$";
    t['('] = "\\(";
    t[')'] = "\\)";
    t['*'] = "\\*";
    t['-'] = "\\-";
    t['.'] = "\\.";
    t['?'] = "\\?";
    t['['] = "\\[";
    t[']'] = "\\]";
    t['^'] = "\\^";
    t['{'] = "\\{";
    t['|'] = "\\|";
    t['}'] = "\\}";
  }
  return t;
}
constexpr Table kJsStr = makeJsTable(0);
constexpr Table kJsStrNorm = makeJsTable(1);
constexpr Table kJsTmpl = makeJsTable(2);
constexpr Table kJsRegexp = makeJsTable(3);

void jsReplace(std::string_view s, const Table& table, std::string& out) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w = 1;
    // ASCII bytes skip the decoder. Longer runes are decoded so that U+2028 and U+2029, which are
    // line terminators in JavaScript, can be recognised.
    std::uint32_t r = static_cast<unsigned char>(s[i]) < 0x80 ? static_cast<unsigned char>(s[i]) : decodeUtf8(s, i, &w);
    std::string repl;
    if (r < 0x20 && table[r].empty()) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", r);
      repl = buf;
    } else if (r < table.size() && !table[r].empty()) {
      repl = table[r];
    } else if (r == 0x2028) {
      repl = "\\u2028";
    } else if (r == 0x2029) {
      repl = "\\u2029";
    } else {
      i += w;
      continue;
    }
    out.append(s.substr(written, i - written));
    out += repl;
    written = i + w;
    i += w;
  }
  out.append(s.substr(written));
}

// Writes a quoted JSON string that can also stand in a script: angle brackets, '&', U+2028 and
// U+2029 are escaped although JSON itself allows them.
void jsonString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w = 1;
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t r = c < 0x80 ? c : decodeUtf8(s, i, &w);
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (r < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", r);
          out += buf;
        } else if (r == 0xFFFD && w == 1 && c >= 0x80) {
          // A width of one tells a malformed byte from a real U+FFFD in the input, which takes
          // three bytes and is copied as it is.
          out += "\\ufffd";
        } else {
          out.append(s.substr(i, w));
        }
    }
    i += w;
  }
  out += '"';
}

// JSON text of a value; false when the value has none (NaN, infinities).
bool toJSON(std::string& out, const Value& v, std::string& error) {
  // Appends as it goes, and a failure inside a list or map stops the walk at once. On false, out
  // may therefore end in the middle of a value and must be thrown away, as jsValue does.
  struct Visitor {
    std::string& out;
    std::string& error;
    bool operator()(std::monostate) {
      out += "null";
      return true;
    }
    bool operator()(bool b) {
      out += b ? "true" : "false";
      return true;
    }
    bool operator()(std::int64_t i) {
      out += std::to_string(i);
      return true;
    }
    bool operator()(double d) {
      if (std::isnan(d) || std::isinf(d)) {
        error = "json: unsupported value: " + formatFloat(d, 'g', -1);
        return false;
      }
      out += formatJSONFloat(d);
      return true;
    }
    bool operator()(const std::string& s) {
      jsonString(out, s);
      return true;
    }
    // The kind is ignored here: trusted text inside a list or map, or of a kind jsValue does not
    // single out, becomes an ordinary JSON string.
    bool operator()(const Trusted& t) {
      jsonString(out, t.text);
      return true;
    }
    bool operator()(const List& l) {
      out += '[';
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (i) out += ',';
        if (!toJSON(out, l[i], error)) return false;
      }
      out += ']';
      return true;
    }
    bool operator()(const Map& m) {
      out += '{';
      bool first = true;
      for (const auto& [k, val] : m) {
        if (!first) out += ',';
        first = false;
        jsonString(out, k);
        out += ':';
        if (!toJSON(out, val, error)) return false;
      }
      out += '}';
      return true;
    }
  };
  return std::visit(Visitor{out, error}, v.get());
}

std::string jsValue(Args args) {
  std::string json;
  std::string error;
  bool ok;
  if (args.size() == 1) {
    const Value& v = *args[0];
    if (auto t = std::get_if<Trusted>(&v.get())) {
      // Trusted script is used verbatim, and trusted string text only gets its quotes, as its
      // content is taken to be escaped already.
      if (t->kind == Trust::JS) return t->text;
      if (t->kind == Trust::JSStr) return "\"" + t->text + "\"";
    }
    ok = toJSON(json, v, error);
  } else {
    // Several arguments become one string, printed together and then quoted, not a list of values.
    ok = toJSON(json, Value(sprint(args)), error);
  }
  if (!ok) {
    // The message goes into a comment; keep it from ending the comment or the script.
    std::string e;
    for (std::size_t i = 0; i < error.size(); ++i) {
      if (error.compare(i, 2, "*/") == 0) {
        e += "* /";
        ++i;
      } else
        e += error[i];
    }
    // The null keeps the surrounding expression valid, while the comment carries the reason into
    // the page.
    return " /* " + e + " */null ";
  }
  if (json.empty()) return " null ";
  // Keep identifiers and numbers from running into neighbouring keywords.
  if (isJSIdentPart(json.front()) || isJSIdentPart(json.back())) return " " + json + " ";
  return json;
}

void jsRegexpEscaper(std::string_view s, std::string& out) {
  // out may already hold text, so emptiness is judged by growth. An empty pattern would leave two
  // slashes in a row, which start a comment in JavaScript; the empty group matches the same thing.
  std::size_t mark = out.size();
  jsReplace(s, kJsRegexp, out);
  if (out.size() == mark) out += "(?:)";
}

// Entries are the shortest hex escapes, without padding, which is why cssEscaper may have to add a
// space after them. The backslash is the exception and is simply doubled.
constexpr std::array<std::string_view, 128> makeCssTable() {
  std::array<std::string_view, 128> t{};
  t[0] = "\\0";
  t['\t'] = "\\9";
  t['\n'] = "\\a";
  t['\f'] = "\\c";
  t['\r'] = "\\d";
  t['"'] = "\\22";
  t['&'] = "\\26";
  t['\''] = "\\27";
  t['('] = "\\28";
  t[')'] = "\\29";
  t['+'] = "\\2b";
  t['/'] = "\\2f";
  t[':'] = "\\3a";
  t[';'] = "\\3b";
  t['<'] = "\\3c";
  t['>'] = "\\3e";
  t['\\'] = "\\\\";
  t['{'] = "\\7b";
  t['}'] = "\\7d";
  return t;
}
constexpr auto kCss = makeCssTable();

void cssEscaper(std::string_view s, std::string& out) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || kCss[c].empty()) continue;
    out.append(s.data() + written, i - written);
    out += kCss[c];
    written = i + 1;
    // A following hex digit or space would extend the escape.
    if (c != '\\' && (written == s.size() || isHexDigit(s[written]) || isHTMLSpace(s[written]))) out += ' ';
  }
  out.append(s.data() + written, s.size() - written);
}

// The ranges skip the surrogates, 0xD800 to 0xDFFF, as well as 0xFFFE and 0xFFFF.
bool isCSSNmchar(std::uint32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' || r == '_' ||
         (r >= 0x80 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

std::string cssValue(const Text& t) {
  // Filters rather than escapes: a plain value comes back whole, in decoded form, or is replaced
  // by the marker.
  if (t.trust == Trust::CSS) return std::string(t.s);
  // Decoding comes first, so that a forbidden character or word written with CSS escapes is seen
  // by the checks below.
  std::string b = decodeCSS(t.s);
  std::string id;
  for (std::size_t i = 0; i < b.size(); ++i) {
    char c = b[i];
    switch (c) {
      case 0:
      case '"':
      case '\'':
      case '(':
      case ')':
      case '/':
      case ';':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '`':
      case '{':
      case '}':
      case '<':
      case '>': return std::string(kFailsafe);
      case '-':
        // "--" never appears in identifiers and could open or close an HTML comment.
        if (i != 0 && b[i - 1] == '-') return std::string(kFailsafe);
        break;
      default:
        // id gathers only lower-cased letters, digits and underscores. Hyphens, spaces and other
        // characters drop out, so "-moz-binding" is found as "mozbinding" and a word split by
        // spaces is still recognised.
        if (static_cast<unsigned char>(c) < 0x80 && isCSSNmchar(static_cast<unsigned char>(c)))
          id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos)
    return std::string(kFailsafe);
  return b;
}

std::string htmlName(const Text& t) {
  if (t.trust == Trust::HTMLAttr) return std::string(t.s);
  // An empty name would make the next value belong to the previous attribute.
  if (t.s.empty()) return std::string(kFailsafe);
  // Lower-casing comes before the lookup and the character check, so "OnClick" is treated like
  // "onclick". Names whose values need an escaper of their own are refused, because a name known
  // only at run time cannot choose one.
  std::string s(t.s);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (attrType(s) != ContentType::Plain) return std::string(kFailsafe);
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::string(kFailsafe);
  return s;
}

// The escapers that work on the text of their arguments.
void escapeText(Func f, const Text& t, std::string& out) {
  switch (f) {
    case Func::EscHtml:
      if (t.trust == Trust::HTML)
        out += t.s;
      else
        htmlReplace(t.s, kHtml, out);
      return;
    // Tags mean nothing inside an attribute value, so trusted HTML loses them and keeps its
    // character references. Quotes are still escaped, so the value cannot end the attribute.
    case Func::EscAttr:
      if (t.trust == Trust::HTML)
        htmlReplace(stripTags(t.s), kHtmlNorm, out);
      else
        htmlReplace(t.s, kHtml, out);
      return;
    // Tags stay visible as text in such an element, so trusted HTML is not stripped: '<' is
    // escaped and only the existing references are kept.
    case Func::EscRcdata: htmlReplace(t.s, t.trust == Trust::HTML ? kHtmlNorm : kHtml, out); return;
    case Func::EscNospace:
      if (t.trust == Trust::HTML)
        htmlReplace(stripTags(t.s), kHtmlNospaceNorm, out);
      else
        htmlReplace(t.s, kHtmlNospace, out);
      return;
    case Func::EscHtmlName: out += htmlName(t); return;
    case Func::EscUrlFilter: urlFilter(t, out); return;
    case Func::EscUrlNormalizer: urlProcessor(true, t, out); return;
    case Func::EscUrlEscaper: urlProcessor(false, t, out); return;
    case Func::EscSrcset: srcsetEscaper(t, out); return;
    case Func::EscJsStr: jsReplace(t.s, t.trust == Trust::JSStr ? kJsStrNorm : kJsStr, out); return;
    case Func::EscJsTmplLit: jsReplace(t.s, kJsTmpl, out); return;
    case Func::EscJsRegexp: jsRegexpEscaper(t.s, out); return;
    case Func::EscCss: cssEscaper(t.s, out); return;
    case Func::EscCssValue: out += cssValue(t); return;
    default: return;
  }
}

}  // namespace

bool isSafeURL(std::string_view s) {
  std::size_t colon = s.find(':');
  // Without a colon there is no scheme, so relative URLs and the empty string pass.
  if (colon == std::string_view::npos) return true;
  std::string_view scheme = s.substr(0, colon);
  // A slash before the first colon puts that colon in the path, as in "a/b:c", so the URL is
  // relative.
  if (scheme.find('/') != std::string_view::npos) return true;
  // Only the URL's side is lower-cased, so want must be given in lower case. The match is exact:
  // "HTTP" passes, but " http" with a leading space does not.
  auto eq = [&](std::string_view want) {
    return scheme.size() == want.size() && std::equal(scheme.begin(), scheme.end(), want.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  return eq("http") || eq("https") || eq("mailto");
}

void runEscaper(Func f, Args args, std::string& out) {
  switch (f) {
    // Returns before the arguments are formatted, so a value inside a comment leaves no trace in
    // the output.
    case Func::EscComment: return;
    case Func::EscJsVal: out += jsValue(args); return;
    default: escapeText(f, stringify(args), out);
  }
}

void runEscaper(Func f, std::string_view text, std::string& out) {
  switch (f) {
    case Func::EscComment: return;
    case Func::EscJsVal: jsonString(out, text); return;  // a string's JSON is never a bare identifier or number
    // The text carries no trust, so whatever an earlier escaper let through as trusted is escaped
    // in full for this context.
    default: escapeText(f, Text(text, std::nullopt), out);
  }
}

// Unlike stringify, this hands nils and Trusted values to sprint along with everything else, and
// no trust is passed on.
std::string evalArgs(Args args) {
  if (args.size() == 1)
    if (auto s = std::get_if<std::string>(&args[0]->get())) return *s;
  return sprint(args);
}

// Has its own short list rather than a table from above: '+' stays as it is here, while
// htmlReplace escapes it.
std::string htmlEscapeString(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

// Differs from jsReplace in its output: quotes are backslashed, hex digits are upper case and '='
// is escaped as well. Runes from 0x80 up are copied whole, by their decoded width.
std::string jsEscapeString(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w = 1;
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t r = c < 0x80 ? c : decodeUtf8(s, i, &w);
    switch (r) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '<': out += "\\u003C"; break;
      case '>': out += "\\u003E"; break;
      case '&': out += "\\u0026"; break;
      case '=': out += "\\u003D"; break;
      default:
        if (r < ' ') {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", r);
          out += buf;
        } else {
          out.append(s.substr(i, w));
        }
    }
    i += w;
  }
  return out;
}

}  // namespace tmpl::detail
