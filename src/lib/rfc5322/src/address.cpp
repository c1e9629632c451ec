/*
 * Reads one mailbox by eating characters from the front of a single string view that all parsing
 * methods share. mailbox drives it: it first tries the text as a bare address with addrSpec, and
 * if that fails retries from the same place as a display name followed by an address in angle
 * brackets. The retry works because addrSpec puts the view back on failure; other methods may
 * leave it partly read. Errors travel up as results, and text left over at the end is an error
 * too.
 */
#include "rfc5322/address.hpp"

#include <vector>

#include "base/quote.hpp"
#include "base/utf8.hpp"

namespace rfc5322 {
namespace {

constexpr std::string_view kSpecials = "()<>[]:;@\\,\"";

bool isWsp(char c) { return c == ' ' || c == '\t'; }
bool isVchar(char c) { return c >= '!' && c <= '~'; }
bool isAtext(char c) { return isVchar(c) && kSpecials.find(c) == std::string_view::npos; }
bool isQtext(char c) { return isVchar(c) && c != '"' && c != '\\'; }
bool isCtext(char c) { return isVchar(c) && c != '(' && c != ')' && c != '\\'; }
bool isDtext(char c) { return isVchar(c) && c != '[' && c != ']' && c != '\\'; }

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  base::Result<Address> mailbox();

 private:
  bool empty() const { return s_.empty(); }
  // The view must not be empty here: front() on an empty view is undefined, so callers test for
  // the end first.
  char peek() const { return s_.front(); }
  bool consume(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }

  // Callers take a width of 0 as invalid UTF-8 and fail, since stepping by it would make no
  // progress.
  std::size_t utf8Width() const { return base::decodeRune(s_).width; }
  bool skipFws();
  base::Result<void> skipCfws();
  base::Result<void> comment();
  base::Result<std::string> atom(bool dots);
  base::Result<std::string> dotAtom();
  base::Result<std::string> quotedString();
  base::Result<std::string> domainLiteral();
  base::Result<std::string> addrSpec();
  base::Result<std::string> phrase();
  base::Result<Address> nameAddr();

  // The text not read yet. It is a view, so the caller's text has to outlive the parser; saving
  // and restoring it is all a rewind takes.
  std::string_view s_;
};

// FWS: white space, or a line break that a white space continues. A bare line break is not skipped.
bool Parser::skipFws() {
  bool skipped = false;
  for (;;) {
    if (!s_.empty() && isWsp(s_.front())) {
      s_.remove_prefix(1);
    } else if (s_.size() >= 3 && s_.starts_with("\r\n") && isWsp(s_[2])) {
      s_.remove_prefix(3);
    } else {
      return skipped;
    }
    skipped = true;
  }
}

base::Result<void> Parser::skipCfws() {
  skipFws();
  while (consume('(')) {
    if (auto r = comment(); !r) return r;
    skipFws();
  }
  return {};
}

// The rest of a comment whose "(" is consumed; comments nest.
base::Result<void> Parser::comment() {
  // Starts at 1 for the bracket already consumed: the rest "a(b)c)" takes the depth through 2, 1
  // and 0, and reading stops right after the last bracket.
  int depth = 1;
  while (depth > 0) {
    skipFws();
    if (empty()) return base::fail("mail: misformatted parenthetical comment");
    char c = peek();
    // Quoted pairs go first, so an escaped bracket does not change the depth. A backslash before
    // anything else falls through to the error.
    if (c == '\\' && s_.size() >= 2 && (isVchar(s_[1]) || isWsp(s_[1]))) {
      s_.remove_prefix(2);
    } else if (c == '(' || c == ')') {
      depth += c == '(' ? 1 : -1;
      s_.remove_prefix(1);
    } else if (isCtext(c)) {
      s_.remove_prefix(1);
    } else if (auto w = utf8Width(); static_cast<unsigned char>(c) >= 0x80 && w > 0) {
      s_.remove_prefix(w);
    } else {
      return base::fail("mail: misformatted parenthetical comment");
    }
  }
  return {};
}

// atext (and "." when dots) as one run; bytes past ASCII must be UTF-8.
base::Result<std::string> Parser::atom(bool dots) {
  std::size_t i = 0;
  while (i < s_.size()) {
    char c = s_[i];
    if (isAtext(c) || (dots && c == '.')) {
      ++i;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      auto w = base::decodeRune(s_.substr(i)).width;
      if (w == 0) return base::fail("mail: invalid utf-8 in address: " + base::quote(s_));
      i += w;
    } else {
      break;
    }
  }
  // Nothing was taken, either at the end of the text or at a special such as "<". The view is
  // untouched, and phrase relies on this to find where a name stops.
  if (i == 0) return base::fail("mail: invalid string");
  std::string word(s_.substr(0, i));
  s_.remove_prefix(i);
  return word;
}

base::Result<std::string> Parser::dotAtom() {
  auto word = atom(true);
  if (!word) return word;
  // atom fails rather than return an empty word, so front() and back() are valid here.
  if (word->front() == '.') return base::fail("mail: leading dot in atom");
  if (word->find("..") != std::string::npos) return base::fail("mail: double dot in atom");
  if (word->back() == '.') return base::fail("mail: trailing dot in atom");
  return word;
}

// The content of a quoted string, its quoted pairs undone and its line folds removed.
base::Result<std::string> Parser::quotedString() {
  std::string out;
  s_.remove_prefix(1);  // the opening quote
  for (;;) {
    if (empty()) return base::fail("mail: unclosed quoted-string");
    char c = peek();
    if (c == '"') {
      s_.remove_prefix(1);
      return out;
    }
    if (s_.size() >= 3 && s_.starts_with("\r\n") && isWsp(s_[2])) {
      // Drops the line break but leaves the white space for the next round, so "a", a fold and "
      // b" read as "a b".
      s_.remove_prefix(2);
      continue;
    }
    if (c == '\\') {
      if (s_.size() < 2) return base::fail("mail: unclosed quoted-string");
      // From here c is the escaped character, so an escaped quote joins the content and does not
      // end the string.
      c = s_[1];
      if (!isVchar(c) && !isWsp(c))
        return base::fail("mail: bad character in quoted-string: " + base::quote(s_.substr(1, 1)));
      out += c;
      s_.remove_prefix(2);
    } else if (isQtext(c) || isWsp(c)) {
      out += c;
      s_.remove_prefix(1);
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      auto w = utf8Width();
      if (w == 0) return base::fail("mail: invalid utf-8 in quoted-string: " + base::quote(s_));
      out += s_.substr(0, w);
      s_.remove_prefix(w);
    } else {
      return base::fail("mail: bad character in quoted-string: " + base::quote(s_.substr(0, 1)));
    }
  }
}

base::Result<std::string> Parser::domainLiteral() {
  std::string out = "[";
  s_.remove_prefix(1);
  for (;;) {
    // White space is dropped, not kept: "[ a b ]" gives "[ab]".
    skipFws();
    if (empty()) return base::fail("mail: unclosed domain-literal");
    char c = peek();
    if (c == ']') break;
    if (!isDtext(c)) return base::fail("mail: bad character in domain-literal: " + base::quote(s_.substr(0, 1)));
    out += c;
    s_.remove_prefix(1);
  }
  s_.remove_prefix(1);
  // Only the "[" put in at the start is there, so the brackets held nothing but white space.
  if (out.size() == 1) return base::fail("mail: empty domain-literal");
  return out + "]";
}

// A bare address: local-part "@" domain; on failure nothing is consumed.
base::Result<std::string> Parser::addrSpec() {
  const std::string_view start = s_;
  // A lambda, so that each early return inside it still passes through the one place that restores
  // the view.
  auto result = [&]() -> base::Result<std::string> {
    if (auto r = skipCfws(); !r) return std::unexpected(r.error());
    if (empty()) return base::fail("mail: no addr-spec");
    base::Result<std::string> local;
    if (peek() == '"') {
      local = quotedString();
      if (local && local->empty()) return base::fail("mail: empty quoted-string in addr-spec");
    } else {
      local = dotAtom();
    }
    if (!local) return local;
    if (auto r = skipCfws(); !r) return std::unexpected(r.error());
    if (!consume('@')) return base::fail("mail: missing @ in addr-spec");
    if (auto r = skipCfws(); !r) return std::unexpected(r.error());
    if (empty()) return base::fail("mail: no domain in addr-spec");
    auto domain = peek() == '[' ? domainLiteral() : dotAtom();
    if (!domain) return domain;
    // Trailing white space and comments are taken with the address, so the caller can test for ">"
    // or the end right away.
    if (auto r = skipCfws(); !r) return std::unexpected(r.error());
    // A quoted local part is joined without its quotes, so "\"a b\"@c" comes out as "a b@c".
    return *local + "@" + *domain;
  }();
  if (!result) s_ = start;
  return result;
}

// phrase = 1*word, word = atom / quoted-string; "." inside words as the obsolete phrase allows.
base::Result<std::string> Parser::phrase() {
  std::vector<std::string> words;
  for (;;) {
    if (auto r = skipCfws(); !r) return std::unexpected(r.error());
    if (empty()) break;
    auto word = peek() == '"' ? quotedString() : atom(true);
    // A failed first word is an error, but a later failure just ends the phrase, as when atom
    // meets the "<" of "Full Name <a@b>" after two words.
    if (!word) {
      if (words.empty()) return base::fail("mail: missing word in phrase: " + word.error().what());
      break;
    }
    words.push_back(std::move(*word));
  }
  std::string name;
  for (const auto& w : words) name += (name.empty() ? "" : " ") + w;
  return name;
}

base::Result<Address> Parser::nameAddr() {
  Address out;
  if (!empty() && peek() != '<') {
    auto name = phrase();
    if (!name) return std::unexpected(name.error());
    out.name = std::move(*name);
  }
  if (auto r = skipCfws(); !r) return std::unexpected(r.error());
  // phrase stops at ":", so "Team: a@b;" gets here with "Team" read. Testing before the "<" gives
  // groups their own message.
  if (!empty() && peek() == ':') return base::fail("mail: group is not a single mailbox");
  if (!consume('<')) {
    bool atext = true;
    for (char c : out.name) atext = atext && (isAtext(c) || c == '.' || static_cast<unsigned char>(c) >= 0x80);
    // "foo.bar" may have meant "foo.bar@domain"; "Full Name" meant "Full Name <...>".
    return base::fail(atext ? "mail: missing '@' or angle-addr" : "mail: no angle-addr");
  }
  auto bare = addrSpec();
  if (!bare) return std::unexpected(bare.error());
  if (!consume('>')) return base::fail("mail: unclosed angle-addr");
  out.address = std::move(*bare);
  return out;
}

base::Result<Address> Parser::mailbox() {
  if (auto r = skipCfws(); !r) return std::unexpected(r.error());
  if (empty()) return base::fail("mail: no address");
  // A bare address is the narrower grammar, so it is tried first.
  const bool angle = s_.find('<') != std::string_view::npos;
  base::Result<Address> out;
  if (auto bare = addrSpec()) {
    out = Address{.name = {}, .address = std::move(*bare)};
  } else {
    // addrSpec has rewound the view, so the name is read from its start. For "Full Name <a@b>" the
    // first try read "Full", found no "@" and gave up.
    out = nameAddr();
    // Without an angle-addr the text was meant as a bare address, and its own
    // error says more, unless the "@" was missing altogether.
    if (!out && !angle && bare.error().what() != "mail: missing @ in addr-spec") return std::unexpected(bare.error());
  }
  if (!out) return out;
  if (auto r = skipCfws(); !r) return std::unexpected(r.error());
  // Catches lists: "a@b, c@d" is read up to the comma and refused with the rest quoted.
  if (!empty()) return base::fail("mail: expected single address, got " + base::quote(s_));
  return out;
}

}  // namespace

base::Result<Address> parseAddress(std::string_view text) { return Parser(text).mailbox(); }

}  // namespace rfc5322
