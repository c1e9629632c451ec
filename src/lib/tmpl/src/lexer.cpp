/*
 * Cuts template source into tokens, one for each call of next(), with mode_ remembering between
 * calls whether the lexer stands in text, at a left delimiter or inside an action. start_ and pos_
 * bracket the token being read: scanning moves pos_, emit hands out the bytes between them and
 * ignore drops them. Token values are views into the input, which therefore has to outlive them;
 * an error's value instead views the message stored in the lexer. An error ends the scan, and
 * later calls give Eof.
 */
#include "lexer.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "base/quote.hpp"
#include "base/utf8.hpp"

namespace tmpl::detail {
namespace {

constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Non-ASCII bytes count as letters: identifiers may hold any Unicode letter.
constexpr std::array<bool, 256> kAlphaNumeric = [] {
  // Built at compile time, so each test while scanning a name is a single table lookup.
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
  return t;
}();
// The cast matters where char is signed: a byte from 0x80 up would otherwise become a negative
// index.
bool isAlphaNumeric(char c) { return kAlphaNumeric[static_cast<unsigned char>(c)]; }

// The dash counts as a marker only with white space beside it, so "{{- 3}}" trims while "{{-3}}"
// holds the number -3.
bool hasLeftTrimMarker(std::string_view s) { return s.size() >= 2 && s[0] == '-' && isSpace(s[1]); }
bool hasRightTrimMarker(std::string_view s) { return s.size() >= 2 && isSpace(s[0]) && s[1] == '-'; }

// Counts the white space at the end of s; if s is nothing else, the count is its whole size and
// the text run becomes empty.
std::size_t rightTrimLength(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && isSpace(s[s.size() - 1 - n])) ++n;
  return n;
}

// The first count characters of s, as %.10q cuts: a byte that is not UTF-8 counts as one.
std::string_view leadingRunes(std::string_view s, std::size_t count) {
  std::size_t end = 0;
  // The minimum of 1 makes sure that the loop advances even when the decoder reports a width of 0.
  for (; count > 0 && end < s.size(); --count) end += std::max<std::size_t>(base::decodeRune(s.substr(end)).width, 1);
  return s.substr(0, end);
}

// %#U of a character: U+0021 '!'.
std::string unicodeName(std::string_view s) {
  unsigned char c = s.empty() ? 0 : static_cast<unsigned char>(s[0]);
  char buf[32];
  // Only printable ASCII is shown in quotes as well; a tab comes out as just U+0009.
  if (c >= 0x20 && c < 0x7f)
    std::snprintf(buf, sizeof buf, "U+%04X '%c'", c, c);
  else
    std::snprintf(buf, sizeof buf, "U+%04X", c);
  return buf;
}

// The token of a word: a keyword, a boolean constant or a function name.
Tok wordToken(std::string_view w) {
  // Sorting by length first leaves at most a few comparisons, and a word of any other length is an
  // identifier at once.
  switch (w.size()) {
    case 2:
      if (w == "if") return Tok::If;
      break;
    case 3:
      if (w == "end") return Tok::End;
      if (w == "nil") return Tok::Nil;
      break;
    case 4:
      if (w == "else") return Tok::Else;
      if (w == "with") return Tok::With;
      if (w == "true") return Tok::Bool;
      break;
    case 5:
      if (w == "block") return Tok::Block;
      if (w == "break") return Tok::Break;
      if (w == "range") return Tok::Range;
      if (w == "false") return Tok::Bool;
      break;
    case 6:
      if (w == "define") return Tok::Define;
      break;
    case 8:
      if (w == "continue") return Tok::Continue;
      if (w == "template") return Tok::Template;
      break;
    default: break;
  }
  return Tok::Identifier;
}

}  // namespace

std::string Token::describe() const {
  switch (type) {
    case Tok::Eof: return "EOF";
    case Tok::Error: return std::string(val);
    default: break;
  }
  // isKeyword goes by the order of the enum, in which Dot stands among the keywords, so a lone dot
  // is shown as <.>. Bool stands before them, so true and false are quoted like other text.
  if (isKeyword()) return "<" + std::string(val) + ">";
  // The reference engine cuts at ten characters when the text is longer than ten bytes.
  if (val.size() > 10) return base::quote(leadingRunes(val, 10)) + "...";
  return base::quote(val);
}

void Lexer::skipTrimmedSpace() {
  while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
}

// The message has to be stored before the token is built, because the token only views it. That
// view holds while the lexer lives and stores no other message.
Token Lexer::error(std::string message) {
  errorText_ = std::move(message);
  Token t{Tok::Error, start_, errorText_};
  mode_ = Mode::Done;
  return t;
}

Token Lexer::next() {
  switch (mode_) {
    case Mode::Inside: return lexInside();
    case Mode::Text: return lexText();
    case Mode::LeftDelim: return lexLeftDelim();
    case Mode::StrayParen: return error("unexpected right paren");
    case Mode::Done: break;
  }
  return Token{Tok::Eof, pos_, {}};
}

// Text is most of a page: the library's search steps over it in blocks.
Token Lexer::lexText() {
  // Looks for the next "{{". Without one, the rest of the input is the last text token, and Eof
  // follows on the next call, or comes at once if nothing is left.
  const std::size_t x = in_.find(kLeft, pos_);
  if (x == std::string_view::npos) {
    pos_ = in_.size();
    mode_ = Mode::Done;
    if (pos_ > start_) return emit(Tok::Text);
    return Token{Tok::Eof, pos_, {}};
  }
  std::size_t trim = 0;
  // A marker after the delimiter removes white space from the end of this text. In "a  {{- x}}"
  // the delimiter is at 3 and trim is 2, so the text is "a".
  if (hasLeftTrimMarker(in_.substr(x + kLeft.size()))) trim = rightTrimLength(in_.substr(start_, x - start_));
  Token t{Tok::Text, start_, in_.substr(start_, x - trim - start_)};
  pos_ = x;
  // Moves start_ up to the delimiter too, so the trimmed space belongs to no token.
  ignore();
  if (t.val.empty()) return lexLeftDelim();  // empty text runs are not emitted
  mode_ = Mode::LeftDelim;
  return t;
}

// Expects pos_ at "{{". A comment gets no LeftDelim token: it is returned as a single Comment
// token in place of the whole action.
Token Lexer::lexLeftDelim() {
  pos_ += kLeft.size();
  const bool trim = peekAt(0) == '-' && isSpace(peekAt(1));
  const std::size_t afterMarker = trim ? 2 : 0;
  if (peekAt(afterMarker) == '/' && peekAt(afterMarker + 1) == '*') {
    skipTrimMarker(trim);
    ignore();
    return lexComment();
  }
  // Emitted before the marker is skipped, so the token's value is "{{" alone.
  Token t = emit(Tok::LeftDelim);
  skipTrimMarker(trim);
  ignore();
  // Parentheses have to balance within one action, so each starts counting from zero.
  parenDepth_ = 0;
  mode_ = Mode::Inside;
  return t;
}

Token Lexer::lexComment() {
  std::size_t x = in_.find("*/", pos_ + 2);
  if (x == std::string_view::npos) return error("unclosed comment");
  pos_ = x + 2;
  bool trim = false;
  if (!atRightDelim(&trim)) return error("comment ends before closing delimiter");
  Token t = emit(Tok::Comment);
  skipTrimMarker(trim);
  pos_ += kRight.size();
  if (trim) skipTrimmedSpace();
  ignore();
  mode_ = Mode::Text;
  return t;
}

// Sets trim whether or not a delimiter is found. The lengths are tested before the characters, so
// nothing past the end of the input is read.
bool Lexer::atRightDelim(bool* trim) const {
  const char* p = in_.data() + pos_;
  const std::size_t left = in_.size() - pos_;
  *trim = left >= 4 && isSpace(p[0]) && p[1] == '-' && p[2] == '}' && p[3] == '}';
  return *trim || (left >= 2 && p[0] == '}' && p[1] == '}');
}

Token Lexer::lexRightDelim(bool trim) {
  if (parenDepth_ != 0) return error("unclosed left paren");
  if (trim) {
    // Dropping the marker first leaves just "}}" in the token, as on the left side.
    skipTrimMarker(true);
    ignore();
  }
  pos_ += kRight.size();
  Token t = emit(Tok::RightDelim);
  if (trim) {
    // The white space after a trimming delimiter is dropped here, so the next text run begins
    // behind it.
    skipTrimmedSpace();
    ignore();
  }
  mode_ = Mode::Text;
  return t;
}

// Says whether a name may end here. The end of input counts as well, so the name is still emitted
// and the next call reports the unclosed action. A single "}" does not count, nor does a quote, so
// a"b" is a bad character.
bool Lexer::atTerminator() const {
  if (atEnd()) return true;
  switch (in_[pos_]) {
    case '}': return peekAt(1) == '}';
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '.':
    case ',':
    case '|':
    case ':':
    case ')':
    case '(': return true;
    default: return false;
  }
}

Token Lexer::lexInside() {
  if (atEnd()) return error("unclosed action");
  const char c = in_[pos_];
  switch (c) {
    case '}':
      if (peekAt(1) == '}') return lexRightDelim(false);
      break;
    case ' ':
    case '\t':
    case '\r':
    case '\n':
      // Has to come before lexSpace, which would take the space that belongs to the marker.
      if (peekAt(1) == '-' && peekAt(2) == '}' && peekAt(3) == '}') return lexRightDelim(true);
      return lexSpace();
    default: break;
  }
  // From here on pos_ is behind c. Branches whose scanner wants to see c itself step back by one
  // first.
  ++pos_;
  switch (c) {
    case '=': return emit(Tok::Assign);
    case ':':
      if (peekc() == '=') {
        ++pos_;
        return emit(Tok::Declare);
      }
      return error("expected :=");
    case '|': return emit(Tok::Pipe);
    case '"': return lexQuoted('"', Tok::String, "unterminated quoted string");
    case '\'': return lexQuoted('\'', Tok::CharConstant, "unterminated character constant");
    case '`': return lexRawQuote();
    case '$': return lexFieldOrVariable(Tok::Variable);
    case '(': ++parenDepth_; return emit(Tok::LeftParen);
    case ')':
      // The parser sees the stray parenthesis before the lexer's complaint.
      if (--parenDepth_ < 0) mode_ = Mode::StrayParen;
      return emit(Tok::RightParen);
    case '.':
      // A dot before a digit starts a number such as .5; otherwise it starts a field or stands
      // alone.
      if (!isDigit(peekc())) return lexFieldOrVariable(Tok::Field);
      --pos_;
      return lexNumber();
    case '+':
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': --pos_; return lexNumber();
    default: break;
  }
  if (isAlphaNumeric(c)) {
    --pos_;
    return lexIdentifier();
  }
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return emit(Tok::Char);
  // Letters and all bytes from 0x80 up were handled above, so what is left is control characters.
  return error("unrecognized character in action: " + unicodeName(in_.substr(pos_ - 1)));
}

Token Lexer::lexSpace() {
  const std::size_t from = pos_;
  while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
  // A single space before "-}}" belongs to the trim marker.
  std::string_view back = in_.substr(pos_ - 1);
  // For "  -}}" the run covers both spaces and back starts at the second. Giving that one back
  // emits a one-space token, and the next call finds the trimming delimiter.
  if (hasRightTrimMarker(back) && back.substr(2).starts_with(kRight)) {
    --pos_;
    if (pos_ == from) return lexInside();
  }
  return emit(Tok::Space);
}

Token Lexer::lexIdentifier() {
  while (pos_ < in_.size() && isAlphaNumeric(in_[pos_])) ++pos_;
  if (!atTerminator()) return error("bad character " + unicodeName(in_.substr(pos_)));
  return emit(wordToken(in_.substr(start_, pos_ - start_)));
}

// Starts behind the "." or "$". With no name after it, "$" is still a Variable and "." is a Dot. A
// dot also ends a name, so ".a.b" comes out as the two fields ".a" and ".b".
Token Lexer::lexFieldOrVariable(Tok type) {
  // A letter is no terminator: the usual name goes straight to its run.
  if (!isAlphaNumeric(peekc()) && atTerminator()) return emit(type == Tok::Variable ? Tok::Variable : Tok::Dot);
  while (pos_ < in_.size() && isAlphaNumeric(in_[pos_])) ++pos_;
  if (!atTerminator()) return error("bad character " + unicodeName(in_.substr(pos_)));
  return emit(type);
}

// Starts behind the opening quote, and the token includes both quotes. Escapes are only stepped
// over here, not checked or decoded.
Token Lexer::lexQuoted(char quote, Tok type, const char* unterminated) {
  for (;;) {
    if (atEnd()) return error(unterminated);
    char c = in_[pos_];
    if (c == '\n') return error(unterminated);
    ++pos_;
    if (c == '\\') {
      if (atEnd() || peekc() == '\n') return error(unterminated);
      // Skips the character after the backslash whatever it is, so an escaped quote does not end
      // the string.
      ++pos_;
    } else if (c == quote) {
      return emit(type);
    }
  }
}

Token Lexer::lexRawQuote() {
  // A backslash has no meaning here and line breaks are allowed; only the next backquote ends the
  // token.
  std::size_t x = in_.find('`', pos_);
  if (x == std::string_view::npos) return error("unterminated raw quoted string");
  pos_ = x + 1;
  return emit(Tok::RawString);
}

bool Lexer::accept(std::string_view set) {
  if (!atEnd() && set.find(in_[pos_]) != std::string_view::npos) {
    ++pos_;
    return true;
  }
  return false;
}

void Lexer::acceptRun(std::string_view set) {
  while (accept(set)) {
  }
}

// Checks only the rough shape of a number: "1__2" and "08" both pass. False means that a letter,
// digit or underscore follows directly, and pos_ is then past that character.
bool Lexer::scanNumber() {
  accept("+-");
  std::string_view digits = "0123456789_";
  if (accept("0")) {
    if (accept("xX"))
      digits = "0123456789abcdefABCDEF_";
    else if (accept("oO"))
      digits = "01234567_";
    else if (accept("bB"))
      digits = "01_";
  }
  acceptRun(digits);
  if (accept(".")) acceptRun(digits);
  // The size of the digit set tells the base: 11 characters are decimal and 23 are hexadecimal, so
  // editing those sets breaks these tests. Decimal takes an exponent as in 1e3, hexadecimal as in
  // 0x1p4, since there "e" is a digit.
  if (digits.size() == 11 && accept("eE")) {
    accept("+-");
    acceptRun("0123456789_");
  }
  if (digits.size() == 23 && accept("pP")) {
    accept("+-");
    acceptRun("0123456789_");
  }
  accept("i");
  if (!atEnd() && isAlphaNumeric(peekc())) {
    // The message quotes the whole character that spoils the number, not its first byte.
    pos_ += std::max<std::size_t>(base::decodeRune(in_.substr(pos_)).width, 1);
    return false;
  }
  return true;
}

Token Lexer::lexNumber() {
  if (!scanNumber()) return error("bad number syntax: " + base::quote(in_.substr(start_, pos_ - start_)));
  char sign = peekc();
  if (!atEnd() && (sign == '+' || sign == '-')) {
    // A second signed part is allowed only as the imaginary half: "1+2i" becomes one Complex
    // token, while "1+2" is an error that quotes all of it.
    if (!scanNumber() || in_[pos_ - 1] != 'i')
      return error("bad number syntax: " + base::quote(in_.substr(start_, pos_ - start_)));
    return emit(Tok::Complex);
  }
  return emit(Tok::Number);
}

}  // namespace tmpl::detail
