#include "lexer.hpp"

#include "bytes.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

namespace tmpl::detail {
namespace {

constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Non-ASCII bytes count as letters: identifiers may hold any Unicode letter.
bool isAlphaNumeric(char c) {
  auto u = static_cast<unsigned char>(c);
  return c == '_' || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80;
}

bool hasLeftTrimMarker(std::string_view s) { return s.size() >= 2 && s[0] == '-' && isSpace(s[1]); }
bool hasRightTrimMarker(std::string_view s) { return s.size() >= 2 && isSpace(s[0]) && s[1] == '-'; }

std::size_t rightTrimLength(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && isSpace(s[s.size() - 1 - n])) ++n;
  return n;
}

std::size_t leftTrimLength(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && isSpace(s[n])) ++n;
  return n;
}

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// %#U of a character: U+0021 '!'.
std::string unicodeName(std::string_view s) {
  unsigned char c = s.empty() ? 0 : static_cast<unsigned char>(s[0]);
  char buf[32];
  if (c >= 0x20 && c < 0x7f)
    std::snprintf(buf, sizeof buf, "U+%04X '%c'", c, c);
  else
    std::snprintf(buf, sizeof buf, "U+%04X", c);
  return buf;
}

struct Keyword {
  std::string_view word;
  Tok tok;
};
constexpr std::array<Keyword, 12> kKeywords{{
    {".", Tok::Dot},
    {"block", Tok::Block},
    {"break", Tok::Break},
    {"continue", Tok::Continue},
    {"define", Tok::Define},
    {"else", Tok::Else},
    {"end", Tok::End},
    {"if", Tok::If},
    {"range", Tok::Range},
    {"nil", Tok::Nil},
    {"template", Tok::Template},
    {"with", Tok::With},
}};

}  // namespace

std::string Token::describe() const {
  switch (type) {
    case Tok::Eof: return "EOF";
    case Tok::Error: return std::string(val);
    default: break;
  }
  if (isKeyword()) return "<" + std::string(val) + ">";
  if (val.size() > 10) return goQuote(val.substr(0, 10)) + "...";
  return goQuote(val);
}

void Lexer::advanceFar(std::size_t p) {
  auto newlines = [this](std::size_t from, std::size_t to) { return countNewlines(in_.substr(from, to - from)); };
  if (p >= pos_)
    line_ += newlines(pos_, p);
  else
    line_ -= newlines(p, pos_);
  pos_ = p;
}

void Lexer::skipAlphaNumeric() {
  while (pos_ < in_.size() && isAlphaNumeric(in_[pos_])) ++pos_;
}

Token Lexer::error(std::string message) {
  errorText_ = std::move(message);
  Token t{Tok::Error, start_, startLine_, errorText_};
  mode_ = Mode::Done;
  return t;
}

Token Lexer::next() {
  if (!pendingError_.empty()) return error(std::exchange(pendingError_, {}));
  for (;;) {
    switch (mode_) {
      case Mode::Text: {
        Token t = lexText();
        if (t.type != Tok::Text || !t.val.empty()) return t;
        break;  // empty text runs are not emitted
      }
      case Mode::LeftDelim: return lexLeftDelim();
      case Mode::Inside: return lexInside();
      case Mode::RightDelim: return lexRightDelim();
      case Mode::Done: return Token{Tok::Eof, pos_, line_, {}};
    }
  }
}

Token Lexer::lexText() {
  std::size_t x = in_.find(kLeft, pos_);
  if (x == std::string_view::npos) {
    advanceTo(in_.size());
    mode_ = Mode::Done;
    if (pos_ > start_) return emit(Tok::Text);
    return Token{Tok::Eof, pos_, line_, {}};
  }
  std::size_t trim = 0;
  if (hasLeftTrimMarker(in_.substr(x + kLeft.size()))) trim = rightTrimLength(in_.substr(start_, x - start_));
  advanceTo(x - trim);
  mode_ = Mode::LeftDelim;
  Token t = emit(Tok::Text);
  advanceTo(x);
  ignore();
  return t;
}

Token Lexer::lexLeftDelim() {
  advanceTo(pos_ + kLeft.size());
  bool trim = hasLeftTrimMarker(in_.substr(pos_));
  std::size_t afterMarker = trim ? 2 : 0;
  if (in_.substr(pos_ + afterMarker).starts_with("/*")) {
    advanceTo(pos_ + afterMarker);
    ignore();
    return lexComment();
  }
  Token t = emit(Tok::LeftDelim);
  advanceTo(pos_ + afterMarker);
  ignore();
  parenDepth_ = 0;
  mode_ = Mode::Inside;
  return t;
}

Token Lexer::lexComment() {
  std::size_t x = in_.find("*/", pos_ + 2);
  if (x == std::string_view::npos) return error("unclosed comment");
  advanceTo(x + 2);
  bool trim = false;
  if (!atRightDelim(&trim)) return error("comment ends before closing delimiter");
  Token t = emit(Tok::Comment);
  if (trim) advanceTo(pos_ + 2);
  advanceTo(pos_ + kRight.size());
  if (trim) advanceTo(pos_ + leftTrimLength(in_.substr(pos_)));
  ignore();
  mode_ = Mode::Text;
  return t;
}

bool Lexer::atRightDelim(bool* trim) const {
  std::string_view rest = in_.substr(pos_);
  if (hasRightTrimMarker(rest) && rest.substr(2).starts_with(kRight)) {
    *trim = true;
    return true;
  }
  *trim = false;
  return rest.starts_with(kRight);
}

Token Lexer::lexRightDelim() {
  bool trim = false;
  atRightDelim(&trim);
  if (trim) {
    advanceTo(pos_ + 2);
    ignore();
  }
  advanceTo(pos_ + kRight.size());
  Token t = emit(Tok::RightDelim);
  if (trim) {
    advanceTo(pos_ + leftTrimLength(in_.substr(pos_)));
    ignore();
  }
  mode_ = Mode::Text;
  return t;
}

bool Lexer::atTerminator() const {
  char c = peekc();
  if (atEnd() || isSpace(c)) return true;
  switch (c) {
    case '.':
    case ',':
    case '|':
    case ':':
    case ')':
    case '(': return true;
    default: return in_.substr(pos_).starts_with(kRight);
  }
}

Token Lexer::lexInside() {
  bool trim = false;
  if (atRightDelim(&trim)) {
    if (parenDepth_ == 0) return lexRightDelim();
    return error("unclosed left paren");
  }
  if (atEnd()) return error("unclosed action");
  char c = in_[pos_];
  if (isSpace(c)) return lexSpace();
  advanceTo(pos_ + 1);
  switch (c) {
    case '=': return emit(Tok::Assign);
    case ':':
      if (peekc() == '=') {
        advanceTo(pos_ + 1);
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
      if (--parenDepth_ < 0) pendingError_ = "unexpected right paren";
      return emit(Tok::RightParen);
    default: break;
  }
  if (c == '.' && !(peekc() >= '0' && peekc() <= '9' && !atEnd())) return lexFieldOrVariable(Tok::Field);
  if (c == '.' || c == '+' || c == '-' || (c >= '0' && c <= '9')) {
    advanceTo(pos_ - 1);
    return lexNumber();
  }
  if (isAlphaNumeric(c)) {
    advanceTo(pos_ - 1);
    return lexIdentifier();
  }
  auto u = static_cast<unsigned char>(c);
  if (u < 0x80 && u >= 0x20 && u < 0x7f) return emit(Tok::Char);
  return error("unrecognized character in action: " + unicodeName(in_.substr(pos_ - 1)));
}

Token Lexer::lexSpace() {
  std::size_t n = 0;
  while (!atEnd() && isSpace(peekc())) {
    advanceTo(pos_ + 1);
    ++n;
  }
  // A single space before "-}}" belongs to the trim marker.
  std::string_view back = in_.substr(pos_ - 1);
  if (hasRightTrimMarker(back) && back.substr(2).starts_with(kRight)) {
    advanceTo(pos_ - 1);
    if (n == 1) return lexInside();
  }
  return emit(Tok::Space);
}

Token Lexer::lexIdentifier() {
  skipAlphaNumeric();
  if (!atTerminator()) return error("bad character " + unicodeName(in_.substr(pos_)));
  std::string_view word = in_.substr(start_, pos_ - start_);
  for (const auto& k : kKeywords)
    if (k.word == word) return emit(k.tok);
  if (word == "true" || word == "false") return emit(Tok::Bool);
  return emit(Tok::Identifier);
}

Token Lexer::lexFieldOrVariable(Tok type) {
  if (atTerminator()) return emit(type == Tok::Variable ? Tok::Variable : Tok::Dot);
  skipAlphaNumeric();
  if (!atTerminator()) return error("bad character " + unicodeName(in_.substr(pos_)));
  return emit(type);
}

Token Lexer::lexQuoted(char quote, Tok type, const char* unterminated) {
  for (;;) {
    if (atEnd()) return error(unterminated);
    char c = in_[pos_];
    if (c == '\n') return error(unterminated);
    advanceTo(pos_ + 1);
    if (c == '\\') {
      if (atEnd() || peekc() == '\n') return error(unterminated);
      advanceTo(pos_ + 1);
    } else if (c == quote) {
      return emit(type);
    }
  }
}

Token Lexer::lexRawQuote() {
  std::size_t x = in_.find('`', pos_);
  if (x == std::string_view::npos) return error("unterminated raw quoted string");
  advanceTo(x + 1);
  return emit(Tok::RawString);
}

bool Lexer::accept(std::string_view set) {
  if (!atEnd() && set.find(in_[pos_]) != std::string_view::npos) {
    advanceTo(pos_ + 1);
    return true;
  }
  return false;
}

void Lexer::acceptRun(std::string_view set) {
  while (accept(set)) {
  }
}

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
    advanceTo(pos_ + 1);
    return false;
  }
  return true;
}

Token Lexer::lexNumber() {
  if (!scanNumber()) return error("bad number syntax: " + goQuote(in_.substr(start_, pos_ - start_)));
  char sign = peekc();
  if (!atEnd() && (sign == '+' || sign == '-')) {
    if (!scanNumber() || in_[pos_ - 1] != 'i')
      return error("bad number syntax: " + goQuote(in_.substr(start_, pos_ - start_)));
    return emit(Tok::Complex);
  }
  return emit(Tok::Number);
}

}  // namespace tmpl::detail
