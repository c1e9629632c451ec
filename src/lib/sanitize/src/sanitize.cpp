#include "sanitize/sanitize.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace sanitize {
namespace {

// ---- text helpers ---------------------------------------------------------

// True when text is empty or holds white space only (every such rune is at most three bytes of UTF-8).
bool isBlank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::uint32_t rune = 0;
    std::size_t len = 1;
    if (b0 < 0x80) {
      rune = b0;
    } else if ((b0 & 0xE0) == 0xC0 && i + 1 < text.size()) {
      rune = (b0 & 0x1Fu) << 6 | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      len = 2;
    } else if ((b0 & 0xF0) == 0xE0 && i + 2 < text.size()) {
      rune = (b0 & 0x0Fu) << 12 | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6 |
             (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
      len = 3;
    } else {
      return false;
    }
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    if (!base::isSpaceRune(rune)) return false;
    i += len;
  }
  return true;
}

// Escapes the five markup characters. The parser's text is UTF-8 but for out-of-range
// numeric character references, which it writes as a stray byte: those become U+FFFD.
void appendEscaped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const std::size_t len = base::decodeRune(text).width;
    if (len == 0) {
      out += "\uFFFD";
      text.remove_prefix(1);
      continue;
    }
    switch (text.front()) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += text.substr(0, len);
    }
    text.remove_prefix(len);
  }
}

// ---- characters the parser would replace ------------------------------------

// gumbo reads C0 controls (but tab, LF, FF and CR), DEL, C1 controls and noncharacters as
// U+FFFD; the visitor's text keeps them. Each is carried through the parser as a marker and a
// stand-in, private-use characters; a marker in the input is carried as two markers.
constexpr auto kReplaced = [] {
  std::array<char32_t, 126> runes{};
  std::size_t n = 0;
  for (char32_t r = 0x01; r < 0x20; ++r)
    if (r != '\t' && r != '\n' && r != '\f' && r != '\r') runes.at(n++) = r;
  for (char32_t r = 0x7F; r <= 0x9F; ++r) runes.at(n++) = r;
  for (char32_t r = 0xFDD0; r <= 0xFDEF; ++r) runes.at(n++) = r;
  for (char32_t plane = 0; plane <= 0x10; ++plane) {
    runes.at(n++) = plane << 16 | 0xFFFE;
    runes.at(n++) = plane << 16 | 0xFFFF;
  }
  return runes;
}();
static_assert(std::ranges::is_sorted(kReplaced) && kReplaced.back() == 0x10FFFF);

constexpr char32_t kFirstStandIn = 0x10FF00;
constexpr char32_t kFirstMarker = kFirstStandIn + kReplaced.size();
constexpr char32_t kLastMarker = 0x10FFFD;

// A digit's value in base 10 or 16, or -1.
int digitValue(char c, bool hex) {
  if (hex) return base::hexValue(c);
  return c >= '0' && c <= '9' ? c - '0' : -1;
}

// A marker that no numeric character reference of html denotes (in any context: a reference
// the parser decodes could pose as one), or none when every candidate is denoted.
std::optional<char32_t> unforgeableMarker(std::string_view html) {
  std::array<bool, kLastMarker - kFirstMarker + 1> denoted{};
  for (auto at = html.find("&#"); at != std::string_view::npos; at = html.find("&#", at + 2)) {
    std::size_t i = at + 2;
    const bool hex = i < html.size() && (html[i] == 'x' || html[i] == 'X');
    if (hex) ++i;
    char32_t value = 0;
    for (; i < html.size(); ++i) {
      const int digit = digitValue(html[i], hex);
      if (digit < 0) break;
      value = std::min<char32_t>(value * (hex ? 16 : 10) + static_cast<char32_t>(digit), 0x110000);
    }
    if (value >= kFirstMarker && value <= kLastMarker) denoted.at(value - kFirstMarker) = true;
  }
  const auto free = std::ranges::find(denoted, false);
  if (free == denoted.end()) return std::nullopt;
  return kFirstMarker + static_cast<char32_t>(free - denoted.begin());
}

// The input as the parser is to read it, and the parser's text given back in the input's characters.
class Shield {
 public:
  explicit Shield(std::string_view input) {
    const std::optional<char32_t> marker = unforgeableMarker(input);
    if (!marker) {
      // An input that names every candidate marker keeps the parser's U+FFFD.
      text_ = input;
      return;
    }
    base::appendRune(marker_, *marker);
    text_.reserve(input.size());
    while (!input.empty()) {
      const auto [rune, width] = base::decodeRune(input);
      const std::size_t take = width == 0 ? 1 : width;  // bytes that are not UTF-8 pass as they are
      const auto* replaced = std::ranges::lower_bound(kReplaced, rune);
      if (width != 0 && rune == *marker) {
        text_ += marker_;
        text_ += marker_;
      } else if (width != 0 && replaced != kReplaced.end() && *replaced == rune) {
        text_ += marker_;
        base::appendRune(text_, kFirstStandIn + static_cast<char32_t>(replaced - kReplaced.begin()));
      } else {
        text_ += input.substr(0, take);
      }
      input.remove_prefix(take);
    }
  }

  const std::string& text() const { return text_; }

  bool shields(std::string_view parsed) const {
    return !marker_.empty() && parsed.find(marker_) != std::string_view::npos;
  }

  std::string restored(std::string_view parsed) const {
    if (!shields(parsed)) return std::string(parsed);
    std::string out;
    out.reserve(parsed.size());
    for (auto at = parsed.find(marker_); at != std::string_view::npos; at = parsed.find(marker_)) {
      out += parsed.substr(0, at);
      parsed.remove_prefix(at + marker_.size());
      const auto [rune, width] = base::decodeRune(parsed);
      if (width != 0 && parsed.starts_with(marker_)) {
        out += marker_;
      } else if (width != 0 && rune >= kFirstStandIn && rune < kFirstMarker) {
        base::appendRune(out, kReplaced.at(rune - kFirstStandIn));
      } else {
        out += marker_;  // parted from its stand-in, which the tree builder never does
        continue;
      }
      parsed.remove_prefix(width);
    }
    out += parsed;
    return out;
  }

  // appendEscaped for the parser's text.
  void appendEscapedText(std::string& out, std::string_view parsed) const {
    if (shields(parsed))
      appendEscaped(out, restored(parsed));
    else
      appendEscaped(out, parsed);
  }

 private:
  std::string marker_;  // UTF-8; empty when nothing is shielded
  std::string text_;
};

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

// ---- the parse tree -------------------------------------------------------

struct OutputDeleter {
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};
using Output = std::unique_ptr<GumboOutput, OutputDeleter>;

// Parses html as the children of a <body>, the way a browser reads innerHTML.
Output parseFragment(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  // Each recorded error copies the open-element stack; deep nesting would exhaust memory.
  options.max_errors = 0;
  return Output(gumbo_parse_with_options(&options, html.data(), html.size()));
}

std::string_view view(const GumboStringPiece& piece) { return {piece.data, piece.length}; }

std::span<GumboNode* const> children(const GumboNode& node) {
  const GumboVector& v = node.v.element.children;
  return {reinterpret_cast<GumboNode* const*>(v.data), v.length};
}

// The tag name as written in the source (e.g. "nostyle", which has no enum value).
std::string_view tagNameOf(GumboStringPiece tagText) {
  gumbo_tag_from_original_text(&tagText);
  return view(tagText);
}

std::string_view elementName(const GumboElement& e) {
  return e.tag == GUMBO_TAG_UNKNOWN ? tagNameOf(e.original_tag) : gumbo_normalized_tagname(e.tag);
}

// Elements that go together with everything between their start and end tags.
bool dropsContent(const GumboElement& e) {
  switch (e.tag) {
    case GUMBO_TAG_FRAME:
    case GUMBO_TAG_FRAMESET:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TITLE: return true;
    case GUMBO_TAG_UNKNOWN: return equalsIgnoreCase(tagNameOf(e.original_tag), "nostyle");
    default: return false;
  }
}

// Source byte ranges [first, second) of dropped elements, sorted and merged.
class DroppedRanges {
 public:
  DroppedRanges(const GumboNode& root, std::size_t inputSize) {
    std::vector<const GumboNode*> stack{&root};
    while (!stack.empty()) {
      const GumboNode* node = stack.back();
      stack.pop_back();
      if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
      const GumboElement& e = node->v.element;
      if (dropsContent(e)) {
        ranges_.emplace_back(e.start_pos.offset, rangeEnd(e, inputSize));
        continue;
      }
      for (const GumboNode* child : children(*node)) stack.push_back(child);
    }
    std::ranges::sort(ranges_);
    merge();
  }

  bool contains(std::size_t offset) const {
    auto it = std::ranges::upper_bound(ranges_, offset, {}, &Range::first);
    return it != ranges_.begin() && offset < std::prev(it)->second;
  }

 private:
  using Range = std::pair<std::size_t, std::size_t>;

  // The tree builder may close an element early (an end tag of an ancestor, a new <p>); the
  // text up to the element's own end tag, or to the end when it has none, still belongs to it.
  static std::size_t rangeEnd(const GumboElement& e, std::size_t inputSize) {
    if (e.original_end_tag.length == 0 || !equalsIgnoreCase(tagNameOf(e.original_end_tag), elementName(e)))
      return inputSize;
    return e.end_pos.offset + e.original_end_tag.length;
  }

  void merge() {
    std::vector<Range> merged;
    for (const Range& r : ranges_) {
      if (!merged.empty() && r.first <= merged.back().second)
        merged.back().second = std::max(merged.back().second, r.second);
      else
        merged.push_back(r);
    }
    ranges_ = std::move(merged);
  }

  std::vector<Range> ranges_;
};

bool isText(const GumboNode& node) {
  return node.type == GUMBO_NODE_TEXT || node.type == GUMBO_NODE_WHITESPACE || node.type == GUMBO_NODE_CDATA;
}

// The tree builder drops one line feed right after <pre>, <listing> and <textarea>; it is text.
bool lostLeadingNewline(const GumboNode& text, std::string_view html) {
  const GumboNode* parent = text.parent;
  if (parent == nullptr || parent->type != GUMBO_NODE_ELEMENT ||
      parent->v.element.tag_namespace != GUMBO_NAMESPACE_HTML)
    return false;
  const GumboElement& e = parent->v.element;
  if (e.tag != GUMBO_TAG_PRE && e.tag != GUMBO_TAG_LISTING && e.tag != GUMBO_TAG_TEXTAREA) return false;
  if (children(*parent).empty() || children(*parent).front() != &text || e.original_tag.length == 0) return false;
  const std::size_t after = e.start_pos.offset + e.original_tag.length;
  return after < text.v.text.start_pos.offset && after < html.size() && (html[after] == '\n' || html[after] == '\r');
}

// ---- policies -------------------------------------------------------------

// Kept by the UGC policy, without attributes.
bool isFormatting(GumboTag tag) {
  static constexpr std::array kKept{GUMBO_TAG_B,    GUMBO_TAG_I,   GUMBO_TAG_EM, GUMBO_TAG_STRONG,
                                    GUMBO_TAG_CODE, GUMBO_TAG_PRE, GUMBO_TAG_P,  GUMBO_TAG_BR,
                                    GUMBO_TAG_UL,   GUMBO_TAG_OL,  GUMBO_TAG_LI, GUMBO_TAG_BLOCKQUOTE};
  return std::ranges::find(kKept, tag) != kKept.end();
}

// The href as a browser reads it (outer spaces and controls trimmed, tabs and line breaks
// removed), when its scheme is http, https or mailto.
std::optional<std::string> safeHref(std::string_view href) {
  auto outer = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!href.empty() && outer(href.front())) href.remove_prefix(1);
  while (!href.empty() && outer(href.back())) href.remove_suffix(1);
  std::string url;
  for (char c : href)
    if (c != '\t' && c != '\n' && c != '\r') url += c;
  const auto colon = url.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string_view scheme = std::string_view(url).substr(0, colon);
  if (!equalsIgnoreCase(scheme, "http") && !equalsIgnoreCase(scheme, "https") && !equalsIgnoreCase(scheme, "mailto"))
    return std::nullopt;
  return url;
}

std::optional<std::string> linkTarget(const GumboElement& e, const Shield& shield) {
  if (e.tag != GUMBO_TAG_A || e.tag_namespace != GUMBO_NAMESPACE_HTML) return std::nullopt;
  const GumboAttribute* href = gumbo_get_attribute(&e.attributes, "href");
  return href == nullptr ? std::nullopt : safeHref(shield.restored(href->value));
}

class UgcWriter {
 public:
  UgcWriter(const Shield& shield, const DroppedRanges& dropped) : shield_(shield), dropped_(dropped) {}

  std::string write(const GumboNode& root) {
    // (node, closing text): a node to enter, or an end tag to emit once its children are done.
    std::vector<std::pair<const GumboNode*, std::string>> stack;
    pushChildren(stack, root);
    while (!stack.empty()) {
      auto [node, closing] = std::move(stack.back());
      stack.pop_back();
      if (node == nullptr) {
        out_ += closing;
        continue;
      }
      if (isText(*node)) {
        writeText(*node);
      } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
        enter(stack, *node);
      }
    }
    return std::move(out_);
  }

 private:
  using Stack = std::vector<std::pair<const GumboNode*, std::string>>;

  static void pushChildren(Stack& stack, const GumboNode& node) {
    for (auto it = children(node).rbegin(); it != children(node).rend(); ++it) stack.emplace_back(*it, std::string());
  }

  void enter(Stack& stack, const GumboNode& node) {
    const GumboElement& e = node.v.element;
    if (dropsContent(e)) return;
    if (e.tag_namespace == GUMBO_NAMESPACE_HTML && isFormatting(e.tag)) {
      const std::string_view name = gumbo_normalized_tagname(e.tag);
      out_ += '<';
      out_ += name;
      out_ += '>';
      if (e.tag == GUMBO_TAG_BR) return;
      stack.emplace_back(nullptr, "</" + std::string(name) + ">");
    } else if (auto href = linkTarget(e, shield_)) {
      out_ += "<a href=\"";
      appendEscaped(out_, *href);
      out_ += "\" rel=\"nofollow\">";
      stack.emplace_back(nullptr, "</a>");
    }
    pushChildren(stack, node);
  }

  void writeText(const GumboNode& node) {
    if (dropped_.contains(node.v.text.start_pos.offset)) return;
    if (lostLeadingNewline(node, shield_.text())) out_ += '\n';
    shield_.appendEscapedText(out_, node.v.text.text);
  }

  const Shield& shield_;
  const DroppedRanges& dropped_;
  std::string out_;
};

// ---- a bound on the parser's work -----------------------------------------

// The tree builder's work grows with the square of the nesting depth, and of the number of
// attributes of one tag (each is checked against those before it). Text with more markup
// than a contact message needs is first stripped of it by the linear scan below, so that the
// parser only ever sees plain text.
constexpr std::size_t kMaxMarkupOpenings = 1000;
constexpr std::size_t kMaxSeparatorsAfterMarkup = 2000;

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isTagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// A '<' that a tokenizer may read as the start of a tag, comment or declaration.
bool opensMarkup(std::string_view html, std::size_t i) {
  if (i + 1 >= html.size()) return false;
  const char next = html[i + 1];
  return isAsciiAlpha(next) || next == '/' || next == '!' || next == '?';
}

// Every attribute starts after a blank, a '/' or a quote, so counting those after the first
// markup bounds the attributes of any tag.
bool tooCostlyToParse(std::string_view html) {
  std::size_t openings = 0;
  std::size_t separators = 0;
  for (std::size_t i = 0; i < html.size(); ++i) {
    const char c = html[i];
    if (c == '<' && opensMarkup(html, i)) {
      if (++openings > kMaxMarkupOpenings) return true;
    } else if (openings > 0 && (isTagSpace(c) || c == '/' || c == '"' || c == '\'')) {
      if (++separators > kMaxSeparatorsAfterMarkup) return true;
    }
  }
  return false;
}

// Just past the '>' that ends the tag opened at html[open]; quotes after '=' hide '>'.
std::size_t tagEnd(std::string_view html, std::size_t open) {
  bool afterEquals = false;
  for (std::size_t i = open + 1; i < html.size(); ++i) {
    const char c = html[i];
    if (c == '>') return i + 1;
    if ((c == '"' || c == '\'') && afterEquals) {
      i = html.find(c, i + 1);
      if (i == std::string_view::npos) return i;
      afterEquals = false;
    } else if (c == '=') {
      afterEquals = true;
    } else if (!isTagSpace(c)) {
      afterEquals = false;
    }
  }
  return std::string_view::npos;
}

bool dropsContentNamed(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kDropped{"frameset", "iframe", "noembed", "noframes", "noscript",
                                                             "nostyle",  "object", "script",  "style",    "title"};
  return std::ranges::any_of(kDropped, [&](std::string_view d) { return equalsIgnoreCase(d, name); });
}

// Length of the tag name at html[at].
std::size_t tagNameLength(std::string_view html, std::size_t at) {
  std::size_t n = 0;
  while (at + n < html.size() && !isTagSpace(html[at + n]) && html[at + n] != '/' && html[at + n] != '>') ++n;
  return n;
}

// Just past the end tag that closes the element `name` opened before `from`, counting
// nested elements of the same name; npos when it is never closed.
std::size_t closingEnd(std::string_view html, std::size_t from, std::string_view name) {
  std::size_t depth = 1;
  for (std::size_t i = html.find('<', from); i != std::string_view::npos; i = html.find('<', i + 1)) {
    const bool end = i + 1 < html.size() && html[i + 1] == '/';
    const std::size_t at = i + 1 + (end ? 1 : 0);
    if (!equalsIgnoreCase(html.substr(at, tagNameLength(html, at)), name)) continue;
    if (!end) {
      ++depth;
    } else if (--depth == 0) {
      return tagEnd(html, i);
    }
  }
  return std::string_view::npos;
}

// Reads html in one pass as text and tags: comments, declarations and the elements that go
// with their content are skipped whole; onTag(name, isEnd) sees the other tags, onText the
// text between them ('<' included where it opens nothing). Dropping too much is safe here,
// keeping markup is not.
template <class OnText, class OnTag>
void scanMarkup(std::string_view html, OnText onText, OnTag onTag) {
  constexpr auto npos = std::string_view::npos;
  std::size_t i = 0;
  while (i < html.size()) {
    std::size_t open = html.find('<', i);
    while (open != npos && !opensMarkup(html, open)) open = html.find('<', open + 1);
    onText(html.substr(i, open == npos ? npos : open - i));
    if (open == npos) return;
    const std::string_view rest = html.substr(open);
    const char next = html[open + 1];
    std::size_t end = npos;
    if (rest.starts_with("<!--")) {
      const std::size_t close = std::min(html.find("-->", open + 2), html.find("--!>", open + 2));
      end = rest.starts_with("<!-->")    ? open + 5
            : rest.starts_with("<!--->") ? open + 6
            : close == npos              ? npos
                                         : html.find('>', close) + 1;
    } else if (next == '!' || next == '?' ||
               (next == '/' && !(open + 2 < html.size() && isAsciiAlpha(html[open + 2])))) {
      const std::size_t close = html.find('>', open + 1);
      end = close == npos ? npos : close + 1;
    } else {
      const bool isEnd = next == '/';
      const std::size_t at = open + 1 + (isEnd ? 1 : 0);
      const std::string_view name = html.substr(at, tagNameLength(html, at));
      end = tagEnd(html, open);
      if (end != npos && !isEnd && dropsContentNamed(name)) {
        end = closingEnd(html, end, name);
      } else if (end != npos) {
        onTag(name, isEnd);
      }
    }
    if (end == npos) return;  // unfinished: the rest belongs to it
    i = end;
  }
}

// The text without markup, every remaining '<' written as "&lt;", for the parser to read.
std::string withoutMarkup(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  scanMarkup(
      html,
      [&](std::string_view text) {
        for (char c : text) c == '<' ? out += "&lt;" : out += c;
      },
      [](std::string_view, bool) {});
  return out;
}

// The UGC policy without the parser: formatting tags kept and balanced, links and all other
// markup dropped, text escaped with nothing decoded (CR LF and CR read as LF, NUL dropped).
std::string ugcWithoutParser(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::vector<GumboTag> open;
  std::array<std::size_t, GUMBO_TAG_LAST + 1> openCount{};
  auto close = [&] {
    out += "</";
    out += gumbo_normalized_tagname(open.back());
    out += '>';
    --openCount[open.back()];
    open.pop_back();
  };
  auto onText = [&](std::string_view text) {
    std::string clean;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r') {
        clean += '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      } else if (text[i] != '\0') {
        clean += text[i];
      }
    }
    appendEscaped(out, clean);
  };
  auto onTag = [&](std::string_view name, bool isEnd) {
    const GumboTag tag = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
    if (tag == GUMBO_TAG_UNKNOWN || !isFormatting(tag)) return;
    if (tag == GUMBO_TAG_BR) {
      out += "<br>";
    } else if (!isEnd) {
      out += '<';
      out += gumbo_normalized_tagname(tag);
      out += '>';
      open.push_back(tag);
      ++openCount[tag];
    } else if (openCount[tag] > 0) {
      while (open.back() != tag) close();
      close();
    }
  };
  scanMarkup(html, onText, onTag);
  while (!open.empty()) close();
  return out;
}

}  // namespace

std::string strict(std::string_view input) {
  if (isBlank(input)) return std::string(input);
  if (tooCostlyToParse(input)) return strict(withoutMarkup(input));
  const Shield shield(input);
  const std::string& html = shield.text();
  const Output output = parseFragment(html);
  const DroppedRanges dropped(*output->root, html.size());

  // Text in source order: the tree builder moves some text (out of tables, across
  // misnested tags) but a tokenizer would have read it where it stands.
  struct Piece {
    std::size_t offset;
    bool newline;
    std::string_view text;
  };
  std::vector<Piece> pieces;
  std::vector<const GumboNode*> stack{output->root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (isText(*node)) {
      const std::size_t offset = node->v.text.start_pos.offset;
      if (!dropped.contains(offset)) pieces.push_back({offset, lostLeadingNewline(*node, html), node->v.text.text});
    } else if ((node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) &&
               !dropsContent(node->v.element)) {
      for (const GumboNode* child : children(*node)) stack.push_back(child);
    }
  }
  std::ranges::stable_sort(pieces, {}, &Piece::offset);

  std::string out;
  out.reserve(html.size());
  for (const Piece& piece : pieces) {
    if (piece.newline) out += '\n';
    shield.appendEscapedText(out, piece.text);
  }
  return out;
}

std::string ugc(std::string_view input) {
  if (isBlank(input)) return std::string(input);
  if (tooCostlyToParse(input)) return ugcWithoutParser(input);
  const Shield shield(input);
  const Output output = parseFragment(shield.text());
  const DroppedRanges dropped(*output->root, shield.text().size());
  return UgcWriter(shield, dropped).write(*output->root);
}

}  // namespace sanitize
