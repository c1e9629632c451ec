#include "context.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <memory>

#include "bytes.hpp"
#include "escape_fns.hpp"
#include "html_unescape.hpp"
#include "strconv.hpp"

namespace tmpl::detail {
namespace {

constexpr std::array<std::string_view, 29> kStateNames{"stateText",           "stateTag",         "stateAttrName",
                                                       "stateAfterName",      "stateBeforeValue", "stateHTMLCmt",
                                                       "stateRCDATA",         "stateAttr",        "stateURL",
                                                       "stateSrcset",         "stateJS",          "stateJSDqStr",
                                                       "stateJSSqStr",        "stateJSTmplLit",   "stateJSRegexp",
                                                       "stateJSBlockCmt",     "stateJSLineCmt",   "stateJSHTMLOpenCmt",
                                                       "stateJSHTMLCloseCmt", "stateCSS",         "stateCSSDqStr",
                                                       "stateCSSSqStr",       "stateCSSDqURL",    "stateCSSSqURL",
                                                       "stateCSSURL",         "stateCSSBlockCmt", "stateCSSLineCmt",
                                                       "stateError",          "stateDead"};
constexpr std::array<std::string_view, 4> kDelimNames{"delimNone", "delimDoubleQuote", "delimSingleQuote",
                                                      "delimSpaceOrTagEnd"};
constexpr std::array<std::string_view, 4> kUrlPartNames{"urlPartNone", "urlPartPreQuery", "urlPartQueryOrFrag",
                                                        "urlPartUnknown"};
constexpr std::array<std::string_view, 3> kJsCtxNames{"jsCtxRegexp", "jsCtxDivOp", "jsCtxUnknown"};
constexpr std::array<std::string_view, 6> kAttrNames{"attrNone",  "attrScript", "attrScriptType",
                                                     "attrStyle", "attrURL",    "attrSrcset"};
constexpr std::array<std::string_view, 5> kElementNames{"elementNone", "elementScript", "elementStyle",
                                                        "elementTextarea", "elementTitle"};

template <class E, std::size_t N>
std::string_view nameOf(const std::array<std::string_view, N>& names, E e) {
  return names[static_cast<std::size_t>(e)];
}

using Result = std::pair<Context, std::size_t>;

// The transitions move their context in place and return the length read;
// this sets a context that does not derive from the old one.
std::size_t to(Context& c, const Context& d, std::size_t n) {
  c = d;
  return n;
}

bool asciiAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// A table: tag names are read a byte at a time.
constexpr auto kAlphaNum = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return t;
}();

bool asciiAlphaNum(char c) { return kAlphaNum[static_cast<unsigned char>(c)]; }

std::string lower(std::string_view s) { return asciiLower(s); }

// %q of a byte string, cut to n bytes of input as %.Nq does.
std::string quoteCut(std::string_view s, std::size_t n = std::string_view::npos) {
  return goQuoteString(s.substr(0, std::min(n, s.size())));
}

// A name of up to 8 bytes as the little-endian word that holds it.
constexpr std::uint64_t nameWord(std::string_view name) {
  std::uint64_t v = 0;
  for (std::size_t k = name.size(); k-- > 0;) v = v << 8 | static_cast<unsigned char>(name[k]);
  return v;
}

// The element a tag name of 5 to 8 bytes at p, all readable, names. Tag
// names hold only letters, digits, ':' and '-', which or-ing 0x20 lower-cases.
Element elementOf8(const char* p, std::size_t n) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  w |= 0x2020202020202020U;
  if (n < 8) w &= (std::uint64_t{1} << (8 * n)) - 1;
  static_assert(std::endian::native == std::endian::little);
  switch (w) {
    case nameWord("style"): return Element::Style;
    case nameWord("title"): return Element::Title;
    case nameWord("script"): return Element::Script;
    case nameWord("textarea"): return Element::Textarea;
    default: break;
  }
  return Element::None;
}

// The element the tag name s.substr(i, n) of 5, 6 or 8 bytes names.
Element elementOfLength(std::string_view s, std::size_t i, std::size_t n) {
  if (s.size() - i >= 8) return elementOf8(s.data() + i, n);
  std::string_view name = s.substr(i, n);
  switch (n) {
    case 5:
      return equalsLower(name, "style") ? Element::Style : equalsLower(name, "title") ? Element::Title : Element::None;
    case 6: return equalsLower(name, "script") ? Element::Script : Element::None;
    default: return equalsLower(name, "textarea") ? Element::Textarea : Element::None;
  }
}

// The element the tag name s.substr(i, n) names; most names have another length.
[[gnu::always_inline]] inline Element elementOf(std::string_view s, std::size_t i, std::size_t n) {
  return n < 5 || n > 8 || n == 7 ? Element::None : elementOfLength(s, i, n);
}

std::pair<std::size_t, Element> eatTagName(std::string_view s, std::size_t i) {
  if (i == s.size() || !asciiAlpha(s[i])) return {i, Element::None};
  std::size_t j = i + 1;
#if defined(__SSE2__)
  // Most names are letters and digits only, ended by a byte one block shows.
  if (s.size() - i >= 16) {
    j = i + alnumRun16(s.data() + i);
    if (j - i < 16 && s[j] != ':' && s[j] != '-') return {j, elementOf(s, i, j - i)};
  }
#endif
  while (j < s.size()) {
    char x = s[j];
    if (asciiAlphaNum(x)) {
      ++j;
      continue;
    }
    // "x-y" and "x:y" but not "x-", "-y" or "x--y".
    if ((x == ':' || x == '-') && j + 1 < s.size() && asciiAlphaNum(s[j + 1])) {
      j += 2;
      continue;
    }
    break;
  }
  return {j, elementOf(s, i, j - i)};
}

// The end of the attribute name at s[i:], or an error for quotes and '<' in it.
std::expected<std::size_t, std::string> eatAttrName(std::string_view s, std::size_t i) {
  static constexpr ByteSet kEnds(" \t\n\f\r=>'\"<");
  std::size_t j = i;
  while (j < s.size() && !kEnds.has(s[j])) ++j;  // names are short: no block search
  if (j < s.size() && (s[j] == '\'' || s[j] == '"' || s[j] == '<'))
    return std::unexpected(quoteCut(s.substr(j, 1)) + " in attribute name: " + quoteCut(s, 32));
  return j;
}

State elementContentType(Element e) {
  switch (e) {
    case Element::Script: return State::JS;
    case Element::Style: return State::CSS;
    case Element::Textarea:
    case Element::Title: return State::RCDATA;
    default: return State::Text;
  }
}

State attrStartState(Attr a) {
  switch (a) {
    case Attr::Script: return State::JS;
    case Attr::Style: return State::CSS;
    case Attr::URL: return State::URL;
    case Attr::Srcset: return State::Srcset;
    default: return State::Attr;
  }
}

// Where the next tag or comment opens in HTML text s[from:]: the index of its
// '<', the end of its opening token and the context it starts. lt is npos
// when there is none; stray says whether a '<' that opens nothing came first.
struct TagStart {
  std::size_t lt = std::string_view::npos;
  std::size_t end = 0;
  State state = State::Text;
  Element element = Element::None;
  bool stray = false;
};

// Inlined: it runs once per tag of a page, and its result then stays in registers.
[[gnu::always_inline]] inline TagStart findTagStart(std::string_view s, std::size_t from) {
  TagStart t;
  for (std::size_t k = from;; t.stray = true) {
    std::size_t i = findByte(s, '<', k);
    if (i == std::string_view::npos) return t;
    if (i + 1 == s.size()) {
      t.stray = true;
      return t;
    }
    if (s.substr(i).starts_with("<!--")) {
      t.lt = i;
      t.end = i + 4;
      t.state = State::HTMLCmt;
      return t;
    }
    std::size_t lt = i++;
    bool end = false;
    if (s[i] == '/') {
      if (i + 1 == s.size()) {
        t.stray = true;
        return t;
      }
      end = true;
      ++i;
    }
    auto [j, e] = eatTagName(s, i);
    if (j != i) {
      t.lt = lt;
      t.end = j;
      t.state = State::Tag;
      t.element = end ? Element::None : e;
      return t;
    }
    k = j;
  }
}

std::size_t tText(Context& c, std::string_view s) {
  TagStart t = findTagStart(s, 0);
  if (t.lt == std::string_view::npos) return s.size();
  Context d;
  d.state = t.state;
  d.element = t.element;
  return to(c, d, t.end);
}

// What the tag scanner needs to know of a byte: whether it is white space or ends an attribute
// name, and of a name's bytes whether attrOf must lower-case it or look for
// a namespace.
constexpr unsigned kNameEnd = 1, kUpper = 2, kColon = 4, kWhite = 8;
constexpr auto kNameBytes = [] {
  std::array<std::uint8_t, 256> t{};
  for (char c : std::string_view("=>'\"<")) t[static_cast<unsigned char>(c)] = kNameEnd;
  for (char c : std::string_view(" \t\n\f\r")) t[static_cast<unsigned char>(c)] = kNameEnd | kWhite;
  for (char c = 'A'; c <= 'Z'; ++c) t[static_cast<unsigned char>(c)] = kUpper;
  t[':'] = kColon;
  return t;
}();

bool isWhite(char c) { return (kNameBytes[static_cast<unsigned char>(c)] & kWhite) != 0; }

std::size_t eatWhiteSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isWhite(s[i])) ++i;
  return i;
}

// The type of the attribute named raw in an element; seen holds the
// kNameBytes classes of its bytes.
Attr attrOf(std::string_view raw, unsigned seen, Element element) {
  const bool upper = (seen & kUpper) != 0;
  // Attribute names are short; lower-case them without allocating.
  char buf[32];
  std::string longName;
  std::string_view name = raw;
  if (upper && raw.size() <= sizeof buf) {
    for (std::size_t k = 0; k < raw.size(); ++k) buf[k] = asciiLower(raw[k]);
    name = std::string_view(buf, raw.size());
  } else if (upper) {
    name = longName = lower(raw);
  }
  if (element == Element::Script && name == "type") return Attr::ScriptType;
  switch ((seen & kColon) != 0 ? attrType(name) : attrTypeWithoutColon(name)) {
    case ContentType::URL: return Attr::URL;
    case ContentType::CSS: return Attr::Style;
    case ContentType::JS: return Attr::Script;
    case ContentType::Srcset: return Attr::Srcset;
    default: return Attr::None;
  }
}

// The context in an attribute named s[i:j] of an element.
Context namedAttr(State state, std::string_view s, std::size_t i, std::size_t j, unsigned seen, Element element) {
  Context d;
  d.state = state;
  d.element = element;
  d.attr = attrOf(s.substr(i, j - i), seen, element);
  return d;
}

// The tag scanner's errors, out of its loop: its common path then keeps its
// few values in registers.
[[gnu::cold, gnu::noinline]] std::size_t badAttrName(Context& c, std::string_view s, std::size_t pos, std::size_t j,
                                                     EscapeErrors& errors) {
  return to(c, errorContext(errors, quoteCut(s.substr(j, 1)) + " in attribute name: " + quoteCut(s.substr(pos), 32)),
            s.size());
}

[[gnu::cold, gnu::noinline]] std::size_t noAttrName(Context& c, std::string_view s, std::size_t i,
                                                    EscapeErrors& errors) {
  return to(c, errorContext(errors, "expected space, attr name, or end of tag, but got " + quoteCut(s.substr(i))),
            s.size());
}

// Also reads on through each attribute whose quoted value ends in the text,
// as the steps through the name, the '=' and the value would: outside the
// elements whose end tags cut the text, those steps pass only through quiet
// contexts, so one call takes the place of four per attribute.
std::size_t tTag(Context& c, std::string_view s, EscapeErrors& errors) {
  const Element element = c.element;
  const std::size_t size = s.size();
  for (std::size_t pos = 0;;) {
    std::size_t i = eatWhiteSpace(s, pos);
    if (i == size) return size;
    if (s[i] == '>') {
      Context d;
      d.state = elementContentType(element);
      d.element = element;
      return to(c, d, i + 1);
    }
    // The name (eatAttrName), noting whether attrOf must lower-case it.
    unsigned seen = 0;
    std::size_t j = i;
#if defined(__SSE2__)
    // Most names are lower-case words, whose bytes need no look one by one.
    if (size - i >= 16) j += lowerNameRun16(s.data() + i);
#endif
    for (; j < size; ++j) {
      unsigned k = kNameBytes[static_cast<unsigned char>(s[j])];
      if (k & kNameEnd) break;
      seen |= k;
    }
    if (j < size && (s[j] == '\'' || s[j] == '"' || s[j] == '<')) return badAttrName(c, s, pos, j, errors);
    if (i == j) return noAttrName(c, s, i, errors);
    // A value that ends here leaves the attribute behind: its type is worked
    // out only for the contexts that keep it.
    if (j == size) return to(c, namedAttr(State::AttrName, s, i, j, seen, element), j);
    if (element != Element::None) return to(c, namedAttr(State::AfterName, s, i, j, seen, element), j);
    // After the name (tAfterName).
    std::size_t k = eatWhiteSpace(s, j);
    if (k == size) return to(c, namedAttr(State::AfterName, s, i, j, seen, element), size);
    if (s[k] != '=') {  // a valueless attribute or the end of the tag
      c = namedAttr(State::Tag, s, i, j, seen, element);
      pos = k;
      continue;
    }
    // Before the value (tBeforeValue).
    std::size_t v = eatWhiteSpace(s, k + 1);
    if (v == size) return to(c, namedAttr(State::BeforeValue, s, i, j, seen, element), size);
    if (s[v] != '"' && s[v] != '\'') {
      Context d = namedAttr(State::Attr, s, i, j, seen, element);
      d.state = attrStartState(d.attr);
      d.delim = Delim::SpaceOrTagEnd;
      return to(c, d, v);
    }
    // The value (afterValueText): only one that ends here is read on.
    std::size_t q = findByte(s, s[v], v + 1);
    if (q == std::string_view::npos) {
      Context d = namedAttr(State::Attr, s, i, j, seen, element);
      d.state = attrStartState(d.attr);
      d.delim = s[v] == '"' ? Delim::DoubleQuote : Delim::SingleQuote;
      return to(c, d, v + 1);
    }
    c = Context{};
    c.state = State::Tag;
    pos = q + 1;
  }
}

std::size_t tAttrName(Context& c, std::string_view s, EscapeErrors& errors) {
  auto name_end = eatAttrName(s, 0);
  if (!name_end) return to(c, errorContext(errors, std::move(name_end.error())), s.size());
  std::size_t i = *name_end;
  Context& d = c;
  if (i != s.size()) d.state = State::AfterName;
  return i;
}

std::size_t tAfterName(Context& c, std::string_view s) {
  std::size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return s.size();
  Context& d = c;
  if (s[i] != '=') {  // a valueless attribute or the end of the tag
    d.state = State::Tag;
    return i;
  }
  d.state = State::BeforeValue;
  return i + 1;
}

std::size_t tBeforeValue(Context& c, std::string_view s) {
  std::size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return s.size();
  Delim delim = Delim::SpaceOrTagEnd;
  if (s[i] == '\'') {
    delim = Delim::SingleQuote;
    ++i;
  } else if (s[i] == '"') {
    delim = Delim::DoubleQuote;
    ++i;
  }
  Context& d = c;
  d.state = attrStartState(c.attr);
  d.delim = delim;
  return i;
}

std::size_t tHTMLCmt(Context& c, std::string_view s) {
  if (auto i = s.find("-->"); i != std::string_view::npos) return to(c, Context{}, i + 3);
  return s.size();
}

std::string_view endMarker(Element e) {
  switch (e) {
    case Element::Script: return "script";
    case Element::Style: return "style";
    case Element::Textarea: return "textarea";
    case Element::Title: return "title";
    default: return {};
  }
}

// Index of "</tag" followed by a tag-end separator, case-insensitively.
std::size_t indexTagEnd(std::string_view s, std::string_view tag) {
  std::size_t res = 0;
  while (!s.empty()) {
    std::size_t i = s.find("</");
    if (i == std::string_view::npos) return i;
    s.remove_prefix(i + 2);
    if (tag.size() <= s.size() && equalsLower(s.substr(0, tag.size()), tag)) {
      s.remove_prefix(tag.size());
      if (!s.empty() && std::string_view("> \t\n\f/").find(s[0]) != std::string_view::npos) return res + i;
      res += tag.size();
    }
    res += i + 2;
  }
  return std::string_view::npos;
}

std::size_t tSpecialTagEnd(Context& c, std::string_view s) {
  if (c.element != Element::None) {
    // "</script" inside script literals and comments is escaped, not an end tag.
    if (c.element == Element::Script && (isInScriptLiteral(c.state) || isComment(c.state))) return s.size();
    if (auto i = indexTagEnd(s, endMarker(c.element)); i != std::string_view::npos) return to(c, Context{}, i);
  }
  return s.size();
}

std::size_t tURL(Context& c, std::string_view s) {
  Context& d = c;
  if (s.find_first_of("#?") != std::string_view::npos)
    d.urlPart = UrlPart::QueryOrFrag;
  else if (s.size() != eatWhiteSpace(s, 0) && c.urlPart == UrlPart::None)
    d.urlPart = UrlPart::PreQuery;
  return s.size();
}

bool isJSIdentPart(char c) { return c == '$' || c == '_' || asciiAlphaNum(c); }

JsCtx nextJSCtx(std::string_view s, JsCtx preceding) {
  // Trailing JS white space, including U+2028 and U+2029; the tag scanner's
  // table knows the single bytes of it.
  for (;;) {
    if (s.empty()) break;
    const char last = s.back();
    if (isWhite(last)) {
      s.remove_suffix(1);
    } else if ((last == '\xA8' || last == '\xA9') && s.size() >= 3 &&
               (s.substr(s.size() - 3) == "\u2028" || s.substr(s.size() - 3) == "\u2029")) {
      s.remove_suffix(3);
    } else {
      break;
    }
  }
  if (s.empty()) return preceding;
  char c = s.back();
  std::size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      std::size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      return ((n - start) & 1) == 1 ? JsCtx::Regexp : JsCtx::DivOp;
    }
    case '.':
      if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JsCtx::DivOp;
      return JsCtx::Regexp;
    case ',':
    case '<':
    case '>':
    case '=':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '?':
    case '!':
    case '~':
    case '(':
    case '[':
    case ':':
    case ';':
    case '{':
    case '}': return JsCtx::Regexp;
    default: {
      std::size_t j = n;
      while (j > 0 && isJSIdentPart(s[j - 1])) --j;
      static constexpr std::array<std::string_view, 14> kKeywords{
          "break", "case",       "continue", "delete", "do",  "else",   "finally",
          "in",    "instanceof", "return",   "throw",  "try", "typeof", "void"};
      std::string_view word = s.substr(j);
      if (std::ranges::find(kKeywords, word) != kKeywords.end()) return JsCtx::Regexp;
      return JsCtx::DivOp;
    }
  }
}

std::size_t tJS(Context& c, std::string_view s, EscapeErrors& errors) {
  Context& d = c;
  static constexpr ByteSet kSpecials("\"`'/{}<-#");
  std::size_t i = findAny(s, kSpecials);
  if (i == std::string_view::npos) {
    d.jsCtx = nextJSCtx(s, c.jsCtx);
    return s.size();
  }
  d.jsCtx = nextJSCtx(s.substr(0, i), c.jsCtx);
  switch (s[i]) {
    case '"':
      d.state = State::JSDqStr;
      d.jsCtx = JsCtx::Regexp;
      break;
    case '\'':
      d.state = State::JSSqStr;
      d.jsCtx = JsCtx::Regexp;
      break;
    case '`':
      d.state = State::JSTmplLit;
      d.jsCtx = JsCtx::Regexp;
      break;
    case '/':
      if (i + 1 < s.size() && s[i + 1] == '/') {
        d.state = State::JSLineCmt;
        ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        d.state = State::JSBlockCmt;
        ++i;
      } else if (d.jsCtx == JsCtx::Regexp) {
        d.state = State::JSRegexp;
      } else if (d.jsCtx == JsCtx::DivOp) {
        d.jsCtx = JsCtx::Regexp;
      } else {
        return to(c, errorContext(errors, "'/' could start a division or regexp: " + quoteCut(s.substr(i), 32)),
                  s.size());
      }
      break;
    // HTML-like comments and "#!" lines read as line comments in scripts.
    case '<':
      if (s.substr(i).starts_with("<!--")) {
        d.state = State::JSHTMLOpenCmt;
        i += 3;
      }
      break;
    case '-':
      if (s.substr(i).starts_with("-->")) {
        d.state = State::JSHTMLCloseCmt;
        i += 2;
      }
      break;
    case '#':
      if (i + 1 < s.size() && s[i + 1] == '!') {
        d.state = State::JSLineCmt;
        ++i;
      }
      break;
    case '{':
      if (!d.jsBraceDepth.empty()) ++d.jsBraceDepth.back();
      break;
    case '}':
      if (!d.jsBraceDepth.empty() && --d.jsBraceDepth.back() < 0) {
        d.jsBraceDepth.pop_back();
        d.state = State::JSTmplLit;
      }
      break;
    default: break;
  }
  return i + 1;
}

std::size_t tJSTmpl(Context& c, std::string_view s, EscapeErrors& errors) {
  Context& d = c;
  for (std::size_t k = 0;;) {
    static constexpr ByteSet kSpecials("`\\$");
    std::size_t i = findAny(s, kSpecials, k);
    if (i == std::string_view::npos) return s.size();
    switch (s[i]) {
      case '\\':
        if (++i == s.size())
          return to(c, errorContext(errors, "unfinished escape sequence in JS string: " + quoteCut(s)), s.size());
        break;
      case '$':
        if (i + 1 < s.size() && s[i + 1] == '{') {
          if (d.jsBraceDepth.full())
            return to(c, errorContext(errors, "template literals nested too deeply: " + quoteCut(s)), s.size());
          d.jsBraceDepth.push_back(0);
          d.state = State::JS;
          return i + 2;
        }
        break;
      default:  // '`'
        d.state = State::JS;
        return i + 1;
    }
    k = i + 1;
  }
}

std::size_t tJSDelimited(Context& c, std::string_view s, EscapeErrors& errors) {
  static constexpr ByteSet kSq("\\'"), kRegexp("\\/[]"), kDq("\\\"");
  const ByteSet& specials = c.state == State::JSSqStr ? kSq : c.state == State::JSRegexp ? kRegexp : kDq;
  Context& d = c;
  bool inCharset = false;
  for (std::size_t k = 0;;) {
    std::size_t i = findAny(s, specials, k);
    if (i == std::string_view::npos) break;
    switch (s[i]) {
      case '\\':
        if (++i == s.size())
          return to(c, errorContext(errors, "unfinished escape sequence in JS string: " + quoteCut(s)), s.size());
        break;
      case '[': inCharset = true; break;
      case ']': inCharset = false; break;
      case '/':
        // "</script" in a regexp does not end it; the text escaper rewrites it.
        if (i > 0 && i + 7 <= s.size() && lower(s.substr(i - 1, 8)) == "</script") {
          ++i;
        } else if (!inCharset) {
          d.state = State::JS;
          d.jsCtx = JsCtx::DivOp;
          return i + 1;
        }
        break;
      default:
        if (!inCharset) {
          d.state = State::JS;
          d.jsCtx = JsCtx::DivOp;
          return i + 1;
        }
    }
    k = i + 1;
  }
  if (inCharset) return to(c, errorContext(errors, "unfinished JS regexp charset: " + quoteCut(s)), s.size());
  return s.size();
}

std::size_t tBlockCmt(Context& c, std::string_view s) {
  std::size_t i = s.find("*/");
  if (i == std::string_view::npos) return s.size();
  Context& d = c;
  d.state = c.state == State::JSBlockCmt ? State::JS : State::CSS;
  return i + 2;
}

std::size_t tLineCmt(Context& c, std::string_view s) {
  std::size_t i;
  State after;
  if (c.state == State::CSSLineCmt) {
    i = s.find_first_of("\n\f\r");
    after = State::CSS;
  } else {
    i = s.find_first_of("\n\r");
    for (std::string_view sep : {std::string_view("\u2028"), std::string_view("\u2029")}) i = std::min(i, s.find(sep));
    after = State::JS;
  }
  if (i == std::string_view::npos) return s.size();
  // The line terminator itself is not part of the comment.
  c.state = after;
  return i;
}

bool endsWithCSSKeyword(std::string_view b, std::string_view kw) {
  std::size_t i = b.size() - std::min(b.size(), kw.size());
  if (b.size() < kw.size()) return false;
  if (i != 0) {
    std::size_t w = 0;
    std::uint32_t r = decodeUtf8(b, i - 1, &w);
    bool nm =
        (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' || r == '_' || r >= 0x80;
    if (nm) return false;
  }
  return lower(b.substr(i)) == kw;
}

std::size_t tCSS(Context& c, std::string_view s) {
  Context& d = c;
  for (std::size_t k = 0;;) {
    static constexpr ByteSet kSpecials("(\"'/");
    std::size_t i = findAny(s, kSpecials, k);
    if (i == std::string_view::npos) return s.size();
    switch (s[i]) {
      case '(': {
        std::string_view p = s.substr(0, i);
        while (!p.empty() && std::string_view("\t\n\f\r ").find(p.back()) != std::string_view::npos) p.remove_suffix(1);
        if (endsWithCSSKeyword(p, "url")) {
          std::size_t j = i + 1;
          while (j < s.size() && std::string_view("\t\n\f\r ").find(s[j]) != std::string_view::npos) ++j;
          if (j != s.size() && s[j] == '"') {
            d.state = State::CSSDqURL;
            ++j;
          } else if (j != s.size() && s[j] == '\'') {
            d.state = State::CSSSqURL;
            ++j;
          } else {
            d.state = State::CSSURL;
          }
          return j;
        }
        break;
      }
      case '/':
        if (i + 1 < s.size()) {
          if (s[i + 1] == '/') {
            d.state = State::CSSLineCmt;
            return i + 2;
          }
          if (s[i + 1] == '*') {
            d.state = State::CSSBlockCmt;
            return i + 2;
          }
        }
        break;
      case '"': d.state = State::CSSDqStr; return i + 1;
      default: d.state = State::CSSSqStr; return i + 1;
    }
    k = i + 1;
  }
}

std::size_t tCSSStr(Context& c, std::string_view s, EscapeErrors& errors) {
  static constexpr ByteSet kDq("\\\""), kSq("\\'"), kUnquoted("\\\t\n\f\r )");  // unquoted url(...)
  const ByteSet& endAndEsc = c.state == State::CSSDqStr || c.state == State::CSSDqURL   ? kDq
                             : c.state == State::CSSSqStr || c.state == State::CSSSqURL ? kSq
                                                                                        : kUnquoted;
  Context& d = c;
  for (std::size_t k = 0;;) {
    std::size_t i = findAny(s, endAndEsc, k);
    if (i == std::string_view::npos) {
      std::string decoded = decodeCSS(s.substr(k));
      tURL(d, decoded);
      return s.size();
    }
    if (s[i] == '\\') {
      if (++i == s.size())
        return to(c, errorContext(errors, "unfinished escape sequence in CSS string: " + quoteCut(s)), s.size());
    } else {
      d.state = State::CSS;
      return i + 1;
    }
    std::string decoded = decodeCSS(s.substr(0, i + 1));
    tURL(d, decoded);
    k = i + 1;
  }
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string Context::str(const EscapeErrors& errors) const {
  std::string s = "{";
  s += nameOf(kStateNames, state);
  s += " ";
  s += nameOf(kDelimNames, delim);
  s += " ";
  s += nameOf(kUrlPartNames, urlPart);
  s += " ";
  s += nameOf(kJsCtxNames, jsCtx);
  if (!jsBraceDepth.empty()) {
    s += " [";
    for (std::size_t i = 0; i < jsBraceDepth.size(); ++i) s += (i ? " " : "") + std::to_string(jsBraceDepth[i]);
    s += "]";
  }
  s += " ";
  s += nameOf(kAttrNames, attr);
  s += " ";
  s += nameOf(kElementNames, element);
  s += " ";
  s += err ? errors[err].description : "<nil>";
  return s + "}";
}

std::string Context::mangle(std::string_view name) const {
  if (state == State::Text) return std::string(name);
  std::string s = std::string(name) + "$htmltemplate_" + std::string(nameOf(kStateNames, state));
  if (delim != Delim::None) s += "_" + std::string(nameOf(kDelimNames, delim));
  if (urlPart != UrlPart::None) s += "_" + std::string(nameOf(kUrlPartNames, urlPart));
  if (jsCtx != JsCtx::Regexp) s += "_" + std::string(nameOf(kJsCtxNames, jsCtx));
  if (!jsBraceDepth.empty()) {
    s += "_jsBraceDepth(";
    for (std::size_t i = 0; i < jsBraceDepth.size(); ++i) s += (i ? "," : "") + std::to_string(jsBraceDepth[i]);
    s += ")";
  }
  if (attr != Attr::None) s += "_" + std::string(nameOf(kAttrNames, attr));
  if (element != Element::None) s += "_" + std::string(nameOf(kElementNames, element));
  return s;
}

Context errorContext(EscapeErrors& errors, std::string description, std::optional<std::size_t> pos, int line) {
  Context c;
  c.state = State::Error;
  c.err = errors.add(EscapeError{std::move(description), pos, line});
  return c;
}

std::string_view delimEnds(Delim d) {
  switch (d) {
    case Delim::DoubleQuote: return "\"";
    case Delim::SingleQuote: return "'";
    case Delim::SpaceOrTagEnd: return " \t\n\f\r>";
    default: return {};
  }
}

namespace {

// One transition function per state, called through a table: each state's
// scanner is a function of its own rather than a case of one large one.
using Transition = std::size_t (*)(Context&, std::string_view, EscapeErrors&);

template <std::size_t (*F)(Context&, std::string_view)>
std::size_t withoutErrors(Context& c, std::string_view s, EscapeErrors&) {
  return F(c, s);
}

// States whose context no text changes: attribute values of no special
// type, errors, and unreachable code.
std::size_t tStay(Context&, std::string_view s, EscapeErrors&) { return s.size(); }

constexpr std::size_t kStates = static_cast<std::size_t>(State::Dead) + 1;

constexpr std::array<Transition, kStates> kTransitions = [] {
  std::array<Transition, kStates> t{};
  t.fill(tStay);
  auto set = [&t](std::initializer_list<State> states, Transition f) {
    for (State s : states) t[static_cast<std::size_t>(s)] = f;
  };
  set({State::Text}, withoutErrors<tText>);
  set({State::Tag}, tTag);
  set({State::AttrName}, tAttrName);
  set({State::AfterName}, withoutErrors<tAfterName>);
  set({State::BeforeValue}, withoutErrors<tBeforeValue>);
  set({State::HTMLCmt}, withoutErrors<tHTMLCmt>);
  set({State::RCDATA}, withoutErrors<tSpecialTagEnd>);
  set({State::URL, State::Srcset}, withoutErrors<tURL>);
  set({State::JS}, tJS);
  set({State::JSDqStr, State::JSSqStr, State::JSRegexp}, tJSDelimited);
  set({State::JSTmplLit}, tJSTmpl);
  set({State::JSBlockCmt, State::CSSBlockCmt}, withoutErrors<tBlockCmt>);
  set({State::JSLineCmt, State::JSHTMLOpenCmt, State::JSHTMLCloseCmt, State::CSSLineCmt}, withoutErrors<tLineCmt>);
  set({State::CSS}, withoutErrors<tCSS>);
  set({State::CSSDqStr, State::CSSSqStr, State::CSSDqURL, State::CSSSqURL, State::CSSURL}, tCSSStr);
  return t;
}();

}  // namespace

std::size_t advance(Context& c, std::string_view s, EscapeErrors& errors) {
  return kTransitions[static_cast<std::size_t>(c.state)](c, s, errors);
}

std::pair<Context, std::size_t> transition(const Context& c, std::string_view s, EscapeErrors& errors) {
  Context d = c;
  std::size_t n = advance(d, s, errors);
  return {d, n};
}

namespace {

bool isJSType(std::string_view mime) {
  if (auto semi = mime.find(';'); semi != std::string_view::npos) mime = mime.substr(0, semi);
  std::string m = lower(mime);
  auto b = m.find_first_not_of(" \t\n\r\f\v");
  auto e = m.find_last_not_of(" \t\n\r\f\v");
  m = b == std::string::npos ? std::string() : m.substr(b, e - b + 1);
  static constexpr std::array<std::string_view, 22> kTypes{"application/ecmascript",
                                                           "application/javascript",
                                                           "application/json",
                                                           "application/ld+json",
                                                           "application/x-ecmascript",
                                                           "application/x-javascript",
                                                           "module",
                                                           "text/ecmascript",
                                                           "text/javascript",
                                                           "text/javascript1.0",
                                                           "text/javascript1.1",
                                                           "text/javascript1.2",
                                                           "text/javascript1.3",
                                                           "text/javascript1.4",
                                                           "text/javascript1.5",
                                                           "text/jscript",
                                                           "text/livescript",
                                                           "text/x-ecmascript",
                                                           "text/x-javascript",
                                                           "",
                                                           "",
                                                           ""};
  return !m.empty() && std::ranges::find(kTypes, m) != kTypes.end();
}

}  // namespace

namespace {

// Whether c's element can end in the text that follows: "</script" inside
// script literals and comments is escaped, not an end tag.
bool mayEndElement(const Context& c) {
  if (c.element == Element::None) return false;
  return !(c.element == Element::Script && (isInScriptLiteral(c.state) || isComment(c.state)));
}

// A step within an attribute value: where the value ends, or how its text
// moves c.
std::size_t afterValueText(Context& c, std::string_view s, EscapeErrors& errors) {
  static constexpr ByteSet kSpace(" \t\n\f\r>");
  std::size_t i = c.delim == Delim::DoubleQuote   ? findByte(s, '"')
                  : c.delim == Delim::SingleQuote ? findByte(s, '\'')
                                                  : findAny(s, kSpace);
  if (i == std::string_view::npos) i = s.size();
  if (c.delim == Delim::SpaceOrTagEnd) {
    // HTML parsers disagree on where such values end.
    if (auto j = s.substr(0, i).find_first_of("\"'<=`"); j != std::string_view::npos)
      return to(c, errorContext(errors, quoteCut(s.substr(j, 1)) + " in unquoted attr: " + quoteCut(s.substr(0, i))),
                s.size());
  }
  if (i == s.size()) {
    // Inside the value: decode entities so the value's own rules see the real text.
    std::string decoded;
    std::string_view rest = s;
    if (s.find('&') != std::string_view::npos) rest = decoded = htmlUnescape(s);
    while (!rest.empty()) rest.remove_prefix(advance(c, rest, errors));
    return s.size();
  }
  Element element = c.element;
  // A script whose type is not JavaScript holds plain text.
  if (c.state == State::Attr && c.element == Element::Script && c.attr == Attr::ScriptType && !isJSType(s.substr(0, i)))
    element = Element::None;
  if (c.delim != Delim::SpaceOrTagEnd) ++i;  // the closing quote
  Context d;
  d.state = State::Tag;
  d.element = element;
  return to(c, d, i);
}

}  // namespace

TextStepper::TextStepper(std::string_view text, EscapeErrors& errors) : text_(text), errors_(&errors) {}

inline std::size_t TextStepper::stepOnce(Context& c, std::size_t at) {
  std::string_view rest(text_.data() + at, text_.size() - at);
  if (c.delim != Delim::None) return afterValueText(c, rest, *errors_);
  if (mayEndElement(c)) {
    // The first end tag at or after a point is also the first one at or after
    // any later point before it.
    bool known = c.element == element_ && searchedFrom_ <= at && (endTag_ == std::string_view::npos || at <= endTag_);
    if (!known) {
      element_ = c.element;
      searchedFrom_ = at;
      endTag_ = indexTagEnd(rest, endMarker(c.element));
      if (endTag_ != std::string_view::npos) endTag_ += at;
    }
    if (endTag_ == at) return to(c, Context{}, 0);  // an end tag follows at once
    if (endTag_ != std::string_view::npos) rest = rest.substr(0, endTag_ - at);
  }
  return advance(c, rest, *errors_);
}

TextStepper::Step TextStepper::step(Context& c, std::size_t at) {
  if (c.state == State::Text && c.delim == Delim::None && c.element == Element::None) return stepText(c, at);
  const bool quiet = isQuiet(c);
  std::size_t end = at;
  for (;;) {
    State before = c.state;
    std::size_t n = stepOnce(c, end);
    end += n;
    // A step that moves nothing is for the caller to report.
    if (!quiet || end == text_.size() || !isQuiet(c) || (n == 0 && c.state == before)) return {end - at};
  }
}

// Reads on through tags while the text between them holds no '<' to escape:
// then the text escaper has nothing to do in the whole stretch.
TextStepper::Step TextStepper::stepText(Context& c, std::size_t at) {
  Step r;
  r.plainText = true;
  std::size_t pos = at;
  for (;;) {
    TagStart t = findTagStart(text_, pos);
    if (t.stray) {
      r.strayFrom = pos;
      r.strayTo = t.lt == std::string_view::npos ? text_.size() : t.lt;
    }
    if (t.lt == std::string_view::npos) {
      r.read = text_.size() - at;
      return r;
    }
    Context d;
    d.state = t.state;
    d.element = t.element;
    c = d;
    pos = t.end;
    r.read = pos - at;
    if (t.state != State::Tag || pos == text_.size()) return r;
    // The tag and what follows it while the contexts stay quiet, as a step
    // from the tag would read them.
    for (bool first = true;; first = false) {
      State before = c.state;
      // A tag of no special element has no end tag to look for: its first
      // step is the tag scanner's.
      std::size_t n = first && t.element == Element::None
                          ? tTag(c, std::string_view(text_.data() + pos, text_.size() - pos), *errors_)
                          : stepOnce(c, pos);
      // A tag that moves nothing is left for the caller's next step to report.
      if (first && n == 0 && c.state == before) {
        c = d;
        return r;
      }
      pos += n;
      if (pos == text_.size() || !isQuiet(c) || (n == 0 && c.state == before)) break;
    }
    r.read = pos - at;
    if (r.strayFrom < r.strayTo || pos == text_.size() || c.state != State::Text || c.delim != Delim::None ||
        c.element != Element::None)
      return r;
  }
}

Context nudge(Context c) {
  switch (c.state) {
    case State::Tag: c.state = State::AttrName; break;
    case State::BeforeValue:
      c.state = attrStartState(c.attr);
      c.delim = Delim::SpaceOrTagEnd;
      c.attr = Attr::None;
      break;
    case State::AfterName:
      c.state = State::AttrName;
      c.attr = Attr::None;
      break;
    default: break;
  }
  return c;
}

std::string decodeCSS(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string b;
  b.reserve(s.size());
  while (!s.empty()) {
    std::size_t i = s.find('\\');
    if (i == std::string_view::npos) i = s.size();
    b.append(s.substr(0, i));
    s.remove_prefix(i);
    if (s.size() < 2) break;
    if (isHexDigit(s[1])) {
      std::size_t j = 2;
      while (j < s.size() && j < 7 && isHexDigit(s[j])) ++j;
      std::uint32_t r = 0;
      for (std::size_t k = 1; k < j; ++k)
        r = r * 16 + static_cast<std::uint32_t>(std::stoi(std::string(1, s[k]), nullptr, 16));
      if (r > 0x10FFFF) {
        r /= 16;
        --j;
      }
      appendUtf8(b, r);
      s.remove_prefix(j);
      // One white space after a hex escape belongs to it.
      if (s.starts_with("\r\n"))
        s.remove_prefix(2);
      else if (!s.empty() && isWhite(s[0]))
        s.remove_prefix(1);
    } else {
      std::size_t w = 0;
      decodeUtf8(s, 1, &w);
      b.append(s.substr(1, w));
      s.remove_prefix(1 + w);
    }
  }
  return b;
}

bool containsSpecialScriptTag(std::string_view s) {
  for (std::size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i + 1)) {
    std::string_view rest = s.substr(i + 1);
    if (rest.starts_with("!--") || (rest.size() >= 6 && equalsLower(rest.substr(0, 6), "script")) ||
        (rest.size() >= 7 && equalsLower(rest.substr(0, 7), "/script")))
      return true;
  }
  return false;
}

std::string escapeSpecialScriptTags(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') {
      std::string next = lower(s.substr(i + 1, 7));
      if (next.starts_with("script") || next.starts_with("/script") || next.starts_with("!--")) {
        out += "\\x3C";
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace tmpl::detail
