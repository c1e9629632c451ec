#pragma once
// Where in an HTML document a point of the template text lies, and how text
// moves that point: the state machine of the contextual escaper.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tmpl::detail {

enum class State : std::uint8_t {
  Text,
  Tag,
  AttrName,
  AfterName,
  BeforeValue,
  HTMLCmt,
  RCDATA,
  Attr,
  URL,
  Srcset,
  JS,
  JSDqStr,
  JSSqStr,
  JSTmplLit,
  JSRegexp,
  JSBlockCmt,
  JSLineCmt,
  JSHTMLOpenCmt,
  JSHTMLCloseCmt,
  CSS,
  CSSDqStr,
  CSSSqStr,
  CSSDqURL,
  CSSSqURL,
  CSSURL,
  CSSBlockCmt,
  CSSLineCmt,
  Error,
  Dead,
};
enum class Delim : std::uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
enum class UrlPart : std::uint8_t { None, PreQuery, QueryOrFrag, Unknown };
enum class JsCtx : std::uint8_t { Regexp, DivOp, Unknown };
enum class Attr : std::uint8_t { None, Script, ScriptType, Style, URL, Srcset };
enum class Element : std::uint8_t { None, Script, Style, Textarea, Title };

struct EscapeError {
  std::string description;
  // Where in the source the node the error is about starts, if known; an
  // offset rather than the node, which may belong to a discarded trial copy.
  std::optional<std::size_t> pos;
  int line = 0;
};

// The errors found while escaping one template set. A context in the error
// state names its error here by an id, so that contexts stay plain values.
class EscapeErrors {
 public:
  using Id = std::uint32_t;  // 0 is no error
  Id add(EscapeError e) {
    list_.push_back(std::move(e));
    return static_cast<Id>(list_.size());
  }
  EscapeError& operator[](Id id) { return list_[id - 1]; }
  const EscapeError& operator[](Id id) const { return list_[id - 1]; }

 private:
  std::vector<EscapeError> list_;
};

// The brace depth inside each open "${" of nested template literals; a
// fixed array keeps contexts cheap to copy, and deeper nesting is refused.
class BraceDepths {
 public:
  static constexpr std::size_t kMax = 8;
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  bool full() const { return size_ == kMax; }
  void push_back(int v) { depth_[size_++] = static_cast<short>(v); }
  void pop_back() { --size_; }
  short& back() { return depth_[size_ - 1]; }
  int operator[](std::size_t i) const { return depth_[i]; }
  friend bool operator==(const BraceDepths& a, const BraceDepths& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i)
      if (a.depth_[i] != b.depth_[i]) return false;
    return true;
  }

 private:
  std::array<short, kMax> depth_{};
  std::uint8_t size_ = 0;
};

struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  UrlPart urlPart = UrlPart::None;
  JsCtx jsCtx = JsCtx::Regexp;
  BraceDepths jsBraceDepth;  // open "${" of template literals
  Attr attr = Attr::None;
  Element element = Element::None;
  const void* node = nullptr;  // the break or continue that produced it
  EscapeErrors::Id err = 0;    // in the escape's EscapeErrors

  bool eq(const Context& o) const {
    return state == o.state && delim == o.delim && urlPart == o.urlPart && jsCtx == o.jsCtx &&
           jsBraceDepth == o.jsBraceDepth && attr == o.attr && element == o.element && err == o.err;
  }
  std::string str(const EscapeErrors& errors) const;
  // The name of a copy of template name escaped for this start context.
  std::string mangle(std::string_view name) const;
};

Context errorContext(EscapeErrors& errors, std::string description, std::optional<std::size_t> pos = std::nullopt);

// Sets of states as bit masks: the text escaper asks these at every step.
constexpr std::uint32_t stateMask(std::initializer_list<State> states) {
  std::uint32_t m = 0;
  for (State s : states) m |= std::uint32_t{1} << static_cast<unsigned>(s);
  return m;
}
static_assert(static_cast<unsigned>(State::Dead) < 32);

inline bool inMask(std::uint32_t mask, State s) { return ((mask >> static_cast<unsigned>(s)) & 1U) != 0; }

inline bool isComment(State s) {
  constexpr std::uint32_t kComments =
      stateMask({State::HTMLCmt, State::JSBlockCmt, State::JSLineCmt, State::JSHTMLOpenCmt, State::JSHTMLCloseCmt,
                 State::CSSBlockCmt, State::CSSLineCmt});
  return inMask(kComments, s);
}

inline bool isInTag(State s) {
  constexpr std::uint32_t kInTag =
      stateMask({State::Tag, State::AttrName, State::AfterName, State::BeforeValue, State::Attr});
  return inMask(kInTag, s);
}

inline bool isInScriptLiteral(State s) {
  constexpr std::uint32_t kLiterals = stateMask({State::JSDqStr, State::JSSqStr, State::JSTmplLit, State::JSRegexp});
  return inMask(kLiterals, s);
}

std::string_view delimEnds(Delim d);

// Moves c over a prefix of s that stays within one context; returns the
// length consumed.
std::size_t advance(Context& c, std::string_view s, EscapeErrors& errors);
// advance on a copy: the new context and the length consumed.
std::pair<Context, std::size_t> transition(const Context& c, std::string_view s, EscapeErrors& errors);

// Where special elements end in one text: the text escaper steps through a
// script or style token by token, and each step looks for the end tag, which
// this finds once per element rather than at every step.
class EndTagCache {
 public:
  // The index in s of the first end tag of e, or npos. s is a suffix of the
  // same text at every call.
  std::size_t find(std::string_view s, Element e);

 private:
  const char* textEnd_ = nullptr;
  Element element_ = Element::None;
  const char* searchedFrom_ = nullptr;
  const char* found_ = nullptr;  // null: none after searchedFrom_
};

// Moves c over a prefix of s, the rest of a text node, as the text escaper
// steps through it: an attribute value ends at its delimiter, and the content
// of a script, style, textarea or title at its end tag. Returns the length
// consumed, which is 0 when an end tag starts s.
std::size_t contextAfterText(Context& c, std::string_view s, EscapeErrors& errors, EndTagCache& endTags);

// In `<x {{.}}`, `<x a={{.}}` and `<x a {{.}}` the action is an attribute
// name or an unquoted value: the context an action there starts in.
Context nudge(Context c);

// Decodes CSS escapes (\A, \"); used to see through escaped quotes and names.
std::string decodeCSS(std::string_view s);

// "<script", "</script" and "<!--" inside script literals written as "\x3C…".
bool containsSpecialScriptTag(std::string_view s);
std::string escapeSpecialScriptTags(std::string_view s);

}  // namespace tmpl::detail
