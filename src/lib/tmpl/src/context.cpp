#include "context.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <memory>

#include "base/hex.hpp"
#include "base/utf8.hpp"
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

// The transition functions below move their context in place and return the
// length of s they read: one function per state, as kTransitions lists them.
// This sets a context that does not derive from the old one.
std::size_t to(Context& c, const Context& d, std::size_t n) {
  c = d;
  return n;
}

// This sets a fresh context that keeps nothing of the old one but what is
// given. It writes c in place: a context assembled on the stack and copied
// whole stalls the copy on the byte stores still in flight, at every step.
std::size_t to(Context& c, std::size_t n, State state, Element element = Element::None, Attr attr = Attr::None) {
  c = Context{};
  c.state = state;
  c.element = element;
  c.attr = attr;
  return n;
}

// %q of a byte string, cut to n bytes of input as %.Nq does.
std::string quoteCut(std::string_view s, std::size_t n = std::string_view::npos) {
  return goQuoteString(s.substr(0, std::min(n, s.size())));
}

std::string lower(std::string_view s) { return asciiLower(s); }

// The state an element's content starts in, by element.
constexpr std::array<State, 5> kElementContentType{State::Text, State::JS, State::CSS, State::RCDATA, State::RCDATA};

// The state an attribute's value starts in, by attribute type.
constexpr std::array<State, 6> kAttrStartStates{State::Attr, State::JS,  State::Attr,
                                                State::CSS,  State::URL, State::Srcset};

State elementContentType(Element e) { return kElementContentType[static_cast<std::size_t>(e)]; }
State attrStartState(Attr a) { return kAttrStartStates[static_cast<std::size_t>(a)]; }

// The elements whose content is not HTML, by their lower-case names; the
// same names end them.
constexpr std::array<std::string_view, 5> kSpecialTagEndMarkers{"", "script", "style", "textarea", "title"};

std::string_view endMarker(Element e) { return kSpecialTagEndMarkers[static_cast<std::size_t>(e)]; }

Element elementNamed(std::string_view name) {
  for (std::size_t e = 1; e < kSpecialTagEndMarkers.size(); ++e)
    if (equalsLower(name, kSpecialTagEndMarkers[e])) return static_cast<Element>(e);
  return Element::None;
}

// The end of the tag name at s[i:] and the element it names; i itself when
// no name starts there.
std::pair<std::size_t, Element> eatTagName(std::string_view s, std::size_t i) {
  if (i == s.size() || !isAsciiAlpha(s[i])) return {i, Element::None};
  std::size_t j = i + 1;
  while (j < s.size()) {
    const char x = s[j];
    if (isAsciiAlnum(x)) {
      ++j;
      continue;
    }
    // "x-y" and "x:y" but not "x-", "-y" or "x--y".
    if ((x == ':' || x == '-') && j + 1 < s.size() && isAsciiAlnum(s[j + 1])) {
      j += 2;
      continue;
    }
    break;
  }
  return {j, elementNamed(s.substr(i, j - i))};
}

// The end of the attribute name at s[i:], or an error for quotes and '<' in
// it, which HTML parsers read differently and which mean a broken template.
std::expected<std::size_t, std::string> eatAttrName(std::string_view s, std::size_t i) {
  static constexpr ByteSet kNameEnds("=>'\"<", kHTMLSpace);
  std::size_t j = i;
  while (j < s.size() && !kNameEnds.has(s[j])) ++j;  // names are short: a table beats a block scan
  if (j < s.size() && (s[j] == '\'' || s[j] == '"' || s[j] == '<'))
    return std::unexpected(quoteCut(s.substr(j, 1)) + " in attribute name: " + quoteCut(s, 32));
  return j;
}

std::size_t eatWhiteSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isHTMLSpace(s[i])) ++i;
  return i;
}

// The type of the attribute named name, by the reference's table.
Attr attrOfName(std::string_view name, Element element) {
  // Authors write names in lower case: those are looked up as they stand, and never copied.
  const bool hasUpper = std::ranges::any_of(name, [](char c) { return c >= 'A' && c <= 'Z'; });
  const std::string lowered = hasUpper ? lower(name) : std::string();
  const std::string_view lowerName = hasUpper ? std::string_view(lowered) : name;
  if (element == Element::Script && lowerName == "type") return Attr::ScriptType;
  switch (attrType(lowerName)) {
    case ContentType::URL: return Attr::URL;
    case ContentType::CSS: return Attr::Style;
    case ContentType::JS: return Attr::Script;
    case ContentType::Srcset: return Attr::Srcset;
    default: return Attr::None;
  }
}

// stateText: HTML text. It ends at the first '<' that opens a tag or a
// comment, and reads the tag's name or the "<!--" with it.
std::size_t tText(Context& c, std::string_view s, EscapeErrors&) {
  for (std::size_t k = 0;;) {
    std::size_t i = s.find('<', k);
    if (i == std::string_view::npos || i + 1 == s.size()) return s.size();
    if (s.substr(i).starts_with("<!--")) {
      return to(c, i + 4, State::HTMLCmt);
    }
    ++i;
    bool end = false;
    if (s[i] == '/') {
      if (i + 1 == s.size()) return s.size();
      end = true;
      ++i;
    }
    auto [j, e] = eatTagName(s, i);
    if (j != i) return to(c, j, State::Tag, end ? Element::None : e);  // an end tag opens no element
    k = j;
  }
}

// stateTag: inside a tag, between attributes. It ends at the '>' that closes
// the tag, starting the element's content, or after an attribute's name.
std::size_t tTag(Context& c, std::string_view s, EscapeErrors& errors) {
  std::size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return s.size();
  if (s[i] == '>') return to(c, i + 1, elementContentType(c.element), c.element);
  auto j = eatAttrName(s, i);
  if (!j) return to(c, errorContext(errors, std::move(j.error())), s.size());
  if (i == *j)
    return to(c, errorContext(errors, "expected space, attr name, or end of tag, but got " + quoteCut(s.substr(i))),
              s.size());
  const State next = *j == s.size() ? State::AttrName : State::AfterName;
  return to(c, *j, next, c.element, attrOfName(s.substr(i, *j - i), c.element));
}

// stateAttrName: inside an attribute's name, as when an action writes part
// of it. It ends where the name does.
std::size_t tAttrName(Context& c, std::string_view s, EscapeErrors& errors) {
  auto i = eatAttrName(s, 0);
  if (!i) return to(c, errorContext(errors, std::move(i.error())), s.size());
  if (*i != s.size()) c.state = State::AfterName;
  return *i;
}

// stateAfterName: after an attribute's name. It ends at the '=' that starts
// a value, or at anything else: a valueless attribute, back in the tag.
std::size_t tAfterName(Context& c, std::string_view s, EscapeErrors&) {
  std::size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return s.size();
  if (s[i] != '=') {
    c.state = State::Tag;
    return i;
  }
  c.state = State::BeforeValue;
  return i + 1;
}

// stateBeforeValue: after "name=". It ends where the value starts, past its
// opening quote; the attribute's type gives the value's state.
std::size_t tBeforeValue(Context& c, std::string_view s, EscapeErrors&) {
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
  c.state = attrStartState(c.attr);
  c.delim = delim;
  return i;
}

// stateHTMLCmt: inside "<!-- ... -->". It ends past the "-->".
std::size_t tHTMLCmt(Context& c, std::string_view s, EscapeErrors&) {
  if (auto i = s.find("-->"); i != std::string_view::npos) return to(c, i + 3, State::Text);
  return s.size();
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

// Where c's element ends in s: the index of its end tag, or s.size() when
// it does not end there or is not one whose content ends at an end tag.
// "</script" inside script literals and comments is escaped, not an end tag.
template <class FindEndTag>
std::size_t specialTagEnd(const Context& c, std::string_view s, FindEndTag findEndTag) {
  if (c.element == Element::None) return s.size();
  if (c.element == Element::Script && (isInScriptLiteral(c.state) || isComment(c.state))) return s.size();
  return std::min(findEndTag(s, c.element), s.size());
}

// stateRCDATA, and the first look of every state outside attribute values:
// the content of a special element ends at its end tag, which is left for
// stateText to read.
std::size_t tSpecialTagEnd(Context& c, std::string_view s, EscapeErrors&) {
  const std::size_t i =
      specialTagEnd(c, s, [](std::string_view rest, Element e) { return indexTagEnd(rest, endMarker(e)); });
  if (i != s.size()) c = Context{};
  return i;
}

// stateAttr: an attribute value of no special type. Nothing inside ends it:
// where it ends is found before (contextAfterText).
std::size_t tAttr(Context&, std::string_view s, EscapeErrors&) { return s.size(); }

// Whether s holds nothing but what a browser's URL parser strips before the scheme: C0
// controls and spaces. Text like that leaves the scheme to the value that follows, so the
// value must still be checked ("&#1;javascript:..." runs the script).
bool onlyLeadingURLJunk(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) <= 0x20; });
}

// stateURL and stateSrcset: inside a URL. Nothing inside ends it; it notes
// whether the query or fragment has begun.
std::size_t tURL(Context& c, std::string_view s, EscapeErrors&) {
  static constexpr ByteSet kQueryOrFrag("#?");
  if (findAny(s, kQueryOrFrag) != std::string_view::npos)
    c.urlPart = UrlPart::QueryOrFrag;
  else if (c.urlPart == UrlPart::None && !onlyLeadingURLJunk(s))
    c.urlPart = UrlPart::PreQuery;
  return s.size();
}

// Whether a '/' after the script s starts a regexp or is a division.
JsCtx nextJSCtx(std::string_view s, JsCtx preceding) {
  // Trailing JS white space, which includes U+2028 and U+2029.
  for (;;) {
    if (!s.empty() && isHTMLSpace(s.back()))
      s.remove_suffix(1);
    else if (s.ends_with("\u2028") || s.ends_with("\u2029"))
      s.remove_suffix(3);
    else
      break;
  }
  if (s.empty()) return preceding;
  const char c = s.back();
  const std::size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      // "x++ /" divides, "x + /" starts a regexp.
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
      if (std::ranges::find(kKeywords, s.substr(j)) != kKeywords.end()) return JsCtx::Regexp;
      return JsCtx::DivOp;
    }
  }
}

// stateJS: script outside literals and comments. It ends past the token that
// opens a string, template literal, regexp or comment, or closes a "${".
std::size_t tJS(Context& c, std::string_view s, EscapeErrors& errors) {
  static constexpr ByteSet kSpecials("\"`'/{}<-#");
  std::size_t i = findAny(s, kSpecials);
  if (i == std::string_view::npos) {
    c.jsCtx = nextJSCtx(s, c.jsCtx);
    return s.size();
  }
  c.jsCtx = nextJSCtx(s.substr(0, i), c.jsCtx);
  switch (s[i]) {
    case '"':
      c.state = State::JSDqStr;
      c.jsCtx = JsCtx::Regexp;
      break;
    case '\'':
      c.state = State::JSSqStr;
      c.jsCtx = JsCtx::Regexp;
      break;
    case '`':
      c.state = State::JSTmplLit;
      c.jsCtx = JsCtx::Regexp;
      break;
    case '/':
      if (i + 1 < s.size() && s[i + 1] == '/') {
        c.state = State::JSLineCmt;
        ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        c.state = State::JSBlockCmt;
        ++i;
      } else if (c.jsCtx == JsCtx::Regexp) {
        c.state = State::JSRegexp;
      } else if (c.jsCtx == JsCtx::DivOp) {
        c.jsCtx = JsCtx::Regexp;
      } else {
        return to(c, errorContext(errors, "'/' could start a division or regexp: " + quoteCut(s.substr(i), 32)),
                  s.size());
      }
      break;
    // HTML-like comments and "#!" lines read as line comments in scripts.
    case '<':
      if (s.substr(i).starts_with("<!--")) {
        c.state = State::JSHTMLOpenCmt;
        i += 3;
      }
      break;
    case '-':
      if (s.substr(i).starts_with("-->")) {
        c.state = State::JSHTMLCloseCmt;
        i += 2;
      }
      break;
    case '#':
      if (i + 1 < s.size() && s[i + 1] == '!') {
        c.state = State::JSLineCmt;
        ++i;
      }
      break;
    case '{':
      if (!c.jsBraceDepth.empty()) ++c.jsBraceDepth.back();
      break;
    case '}':
      if (!c.jsBraceDepth.empty() && --c.jsBraceDepth.back() < 0) {
        c.jsBraceDepth.pop_back();
        c.state = State::JSTmplLit;
      }
      break;
    default: break;
  }
  return i + 1;
}

// stateJSTmplLit: inside a `template literal`. It ends past its closing '`'
// or past a "${", whose script runs until the matching '}'.
std::size_t tJSTmpl(Context& c, std::string_view s, EscapeErrors& errors) {
  static constexpr ByteSet kSpecials("`\\$");
  for (std::size_t k = 0;;) {
    std::size_t i = findAny(s, kSpecials, k);
    if (i == std::string_view::npos) return s.size();
    switch (s[i]) {
      case '\\':
        if (++i == s.size())
          return to(c, errorContext(errors, "unfinished escape sequence in JS string: " + quoteCut(s)), s.size());
        break;
      case '$':
        if (i + 1 < s.size() && s[i + 1] == '{') {
          if (c.jsBraceDepth.full())
            return to(c, errorContext(errors, "template literals nested too deeply: " + quoteCut(s)), s.size());
          c.jsBraceDepth.push_back(0);
          c.state = State::JS;
          return i + 2;
        }
        break;
      default:  // '`'
        c.state = State::JS;
        return i + 1;
    }
    k = i + 1;
  }
}

// stateJSDqStr, stateJSSqStr and stateJSRegexp: inside a script string or
// regexp. It ends past the closing quote or '/' (not one in a regexp's
// [charset]); backslashes escape.
std::size_t tJSDelimited(Context& c, std::string_view s, EscapeErrors& errors) {
  static constexpr ByteSet kSq("\\'"), kRegexp("\\/[]"), kDq("\\\"");
  const ByteSet& specials = c.state == State::JSSqStr ? kSq : c.state == State::JSRegexp ? kRegexp : kDq;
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
          c.state = State::JS;
          c.jsCtx = JsCtx::DivOp;
          return i + 1;
        }
        break;
      default:
        if (!inCharset) {
          c.state = State::JS;
          c.jsCtx = JsCtx::DivOp;
          return i + 1;
        }
    }
    k = i + 1;
  }
  if (inCharset) return to(c, errorContext(errors, "unfinished JS regexp charset: " + quoteCut(s)), s.size());
  return s.size();
}

// stateJSBlockCmt and stateCSSBlockCmt: inside "/* ... */". It ends past the
// "*/", back in the script or style.
std::size_t tBlockCmt(Context& c, std::string_view s, EscapeErrors&) {
  std::size_t i = s.find("*/");
  if (i == std::string_view::npos) return s.size();
  c.state = c.state == State::JSBlockCmt ? State::JS : State::CSS;
  return i + 2;
}

// stateJSLineCmt, stateJSHTMLOpenCmt, stateJSHTMLCloseCmt and
// stateCSSLineCmt: inside a comment that runs to the end of the line. It ends
// before the line terminator, which is not part of the comment.
std::size_t tLineCmt(Context& c, std::string_view s, EscapeErrors&) {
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
  c.state = after;
  return i;
}

// Whether the CSS b ends with the keyword kw, case-insensitively, not as the
// tail of a longer name.
bool endsWithCSSKeyword(std::string_view b, std::string_view kw) {
  if (b.size() < kw.size()) return false;
  const std::size_t i = b.size() - kw.size();
  if (i != 0) {
    std::size_t w = 0;
    const std::uint32_t r = decodeUtf8(b, i - 1, &w);
    const bool nmchar =
        (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' || r == '_' || r >= 0x80;
    if (nmchar) return false;
  }
  return lower(b.substr(i)) == kw;
}

// stateCSS: a style outside strings and comments. It ends past the token that
// opens a string, a url(...) or a comment.
std::size_t tCSS(Context& c, std::string_view s, EscapeErrors&) {
  static constexpr ByteSet kSpecials("(\"'/");
  for (std::size_t k = 0;;) {
    std::size_t i = findAny(s, kSpecials, k);
    if (i == std::string_view::npos) return s.size();
    switch (s[i]) {
      case '(': {
        std::string_view p = s.substr(0, i);
        p = p.substr(0, p.find_last_not_of(kHTMLSpace) + 1);
        if (endsWithCSSKeyword(p, "url")) {
          std::size_t j = std::min(s.find_first_not_of(kHTMLSpace, i + 1), s.size());
          if (j != s.size() && s[j] == '"') {
            c.state = State::CSSDqURL;
            ++j;
          } else if (j != s.size() && s[j] == '\'') {
            c.state = State::CSSSqURL;
            ++j;
          } else {
            c.state = State::CSSURL;
          }
          return j;
        }
        break;
      }
      case '/':
        if (i + 1 < s.size() && (s[i + 1] == '/' || s[i + 1] == '*')) {
          c.state = s[i + 1] == '/' ? State::CSSLineCmt : State::CSSBlockCmt;
          return i + 2;
        }
        break;
      case '"': c.state = State::CSSDqStr; return i + 1;
      default: c.state = State::CSSSqStr; return i + 1;
    }
    k = i + 1;
  }
}

// stateCSSDqStr, stateCSSSqStr, stateCSSDqURL, stateCSSSqURL and stateCSSURL:
// inside a CSS string or url(...). It ends past the closing quote, or for an
// unquoted URL at white space or ')'; its decoded text moves the URL part.
std::size_t tCSSStr(Context& c, std::string_view s, EscapeErrors& errors) {
  static constexpr ByteSet kDq("\\\""), kSq("\\'"), kUnquoted(kHTMLSpace, "\\)");
  const ByteSet& endAndEsc = c.state == State::CSSDqStr || c.state == State::CSSDqURL   ? kDq
                             : c.state == State::CSSSqStr || c.state == State::CSSSqURL ? kSq
                                                                                        : kUnquoted;
  for (std::size_t k = 0;;) {
    std::size_t i = findAny(s, endAndEsc, k);
    if (i == std::string_view::npos) {
      tURL(c, decodeCSS(s.substr(k)), errors);
      return s.size();
    }
    if (s[i] != '\\') {
      c.state = State::CSS;
      return i + 1;
    }
    if (++i == s.size())
      return to(c, errorContext(errors, "unfinished escape sequence in CSS string: " + quoteCut(s)), s.size());
    tURL(c, decodeCSS(s.substr(0, i + 1)), errors);
    k = i + 1;
  }
}

// stateError and stateDead: no text leaves them.
std::size_t tError(Context&, std::string_view s, EscapeErrors&) { return s.size(); }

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

Context errorContext(EscapeErrors& errors, std::string description, std::optional<std::size_t> pos) {
  Context c;
  c.state = State::Error;
  c.err = errors.add(EscapeError{std::move(description), pos});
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

// The transition function of each state: it reads a prefix of the text that
// stays in one context and moves the context over it.
using Transition = std::size_t (*)(Context&, std::string_view, EscapeErrors&);

constexpr std::array<Transition, static_cast<std::size_t>(State::Dead) + 1> kTransitions{
    tText,           // Text
    tTag,            // Tag
    tAttrName,       // AttrName
    tAfterName,      // AfterName
    tBeforeValue,    // BeforeValue
    tHTMLCmt,        // HTMLCmt
    tSpecialTagEnd,  // RCDATA
    tAttr,           // Attr
    tURL,            // URL
    tURL,            // Srcset
    tJS,             // JS
    tJSDelimited,    // JSDqStr
    tJSDelimited,    // JSSqStr
    tJSTmpl,         // JSTmplLit
    tJSDelimited,    // JSRegexp
    tBlockCmt,       // JSBlockCmt
    tLineCmt,        // JSLineCmt
    tLineCmt,        // JSHTMLOpenCmt
    tLineCmt,        // JSHTMLCloseCmt
    tCSS,            // CSS
    tCSSStr,         // CSSDqStr
    tCSSStr,         // CSSSqStr
    tCSSStr,         // CSSDqURL
    tCSSStr,         // CSSSqURL
    tCSSStr,         // CSSURL
    tBlockCmt,       // CSSBlockCmt
    tLineCmt,        // CSSLineCmt
    tError,          // Error
    tError,          // Dead
};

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

// Moves c through s, all of it inside an attribute value, with the value's
// character references decoded so that the value's own rules see the real
// text. Apart from afterValueText: its buffer would make every step pay for it.
std::size_t insideValue(Context& c, std::string_view s, EscapeErrors& errors) {
  std::string decoded;
  std::string_view rest = s;
  if (s.find('&') != std::string_view::npos) rest = decoded = htmlUnescape(s);
  while (!rest.empty()) rest.remove_prefix(advance(c, rest, errors));
  return s.size();
}

// Where an attribute value that starts s ends, or how its text moves c. Kept
// out of contextAfterText, which every step enters: inlined there, its frame
// would be set up at every step.
[[gnu::noinline]] std::size_t afterValueText(Context& c, std::string_view s, EscapeErrors& errors) {
  static constexpr ByteSet kDq("\""), kSq("'"), kSpaceOrTagEnd(kHTMLSpace, ">");
  const ByteSet& ends = c.delim == Delim::DoubleQuote ? kDq : c.delim == Delim::SingleQuote ? kSq : kSpaceOrTagEnd;
  std::size_t i = std::min(findAny(s, ends), s.size());
  if (c.delim == Delim::SpaceOrTagEnd) {
    // HTML parsers disagree on where such values end.
    if (auto j = s.substr(0, i).find_first_of("\"'<=`"); j != std::string_view::npos)
      return to(c, errorContext(errors, quoteCut(s.substr(j, 1)) + " in unquoted attr: " + quoteCut(s.substr(0, i))),
                s.size());
  }
  if (i == s.size()) return insideValue(c, s, errors);
  Element element = c.element;
  // A script whose type is not JavaScript holds plain text.
  if (c.state == State::Attr && c.element == Element::Script && c.attr == Attr::ScriptType && !isJSType(s.substr(0, i)))
    element = Element::None;
  if (c.delim != Delim::SpaceOrTagEnd) ++i;  // the closing quote
  // Leaving the value keeps only the state and the element.
  return to(c, i, State::Tag, element);
}

}  // namespace

std::size_t EndTagCache::find(std::string_view s, Element e) {
  const char* from = s.data();
  // The first end tag after a point is also the first after any later point before it.
  const bool known = textEnd_ == s.data() + s.size() && element_ == e && searchedFrom_ <= from &&
                     (found_ == nullptr || from <= found_);
  if (!known) {
    const std::size_t i = indexTagEnd(s, endMarker(e));
    textEnd_ = s.data() + s.size();
    element_ = e;
    searchedFrom_ = from;
    found_ = i == std::string_view::npos ? nullptr : from + i;
  }
  return found_ == nullptr ? std::string_view::npos : static_cast<std::size_t>(found_ - from);
}

namespace {

// Only the text before a special element's end tag belongs to its content.
[[gnu::noinline]] std::size_t beforeEndTag(Context& c, std::string_view s, EscapeErrors& errors, EndTagCache& endTags) {
  const std::size_t i =
      specialTagEnd(c, s, [&endTags](std::string_view rest, Element e) { return endTags.find(rest, e); });
  if (i == 0) return to(c, 0, State::Text);  // the end tag comes first
  return advance(c, s.substr(0, i), errors);
}

}  // namespace

std::size_t contextAfterText(Context& c, std::string_view s, EscapeErrors& errors, EndTagCache& endTags) {
  if (c.delim != Delim::None) return afterValueText(c, s, errors);
  // Most steps are outside special elements: straight to the state's transition.
  if (c.element == Element::None && !s.empty()) return advance(c, s, errors);
  return beforeEndTag(c, s, errors, endTags);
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
      for (std::size_t k = 1; k < j; ++k) r = r * 16 + static_cast<std::uint32_t>(base::hexValue(s[k]));
      if (r > 0x10FFFF) {
        r /= 16;
        --j;
      }
      base::appendRune(b, r);
      s.remove_prefix(j);
      // One white space after a hex escape belongs to it.
      if (s.starts_with("\r\n"))
        s.remove_prefix(2);
      else if (!s.empty() && isHTMLSpace(s[0]))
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
