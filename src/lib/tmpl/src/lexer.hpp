#pragma once
// Splits template text into text runs and the tokens of actions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tmpl::detail {

enum class Tok : std::uint8_t {
  Error,
  Eof,
  Text,
  Comment,
  LeftDelim,
  RightDelim,
  Space,
  Identifier,
  Field,
  Variable,
  String,
  RawString,
  Char,
  CharConstant,
  Number,
  Complex,
  Bool,
  Declare,
  Assign,
  Pipe,
  LeftParen,
  RightParen,
  // keywords
  Block,
  Break,
  Continue,
  Dot,
  Define,
  Else,
  End,
  If,
  Nil,
  Range,
  Template,
  With,
};

// Small enough to pass around by value: the parser copies tokens in and out
// of its look-ahead at every step.
struct Token {
  Tok type = Tok::Eof;
  std::size_t pos = 0;   // its line is counted only for a message that shows it
  std::string_view val;  // for Tok::Error, the message

  bool isKeyword() const { return type >= Tok::Block; }
  // How parse errors show the token.
  std::string describe() const;
};

class Lexer {
 public:
  explicit Lexer(std::string_view input) : in_(input) {}
  Token next();

 private:
  enum class Mode : std::uint8_t { Text, LeftDelim, Inside, StrayParen, Done };

  Token lexText();
  Token lexLeftDelim();
  Token lexComment();
  // At "}}", or at " -}}" (trim): the end of the action, or an error
  // inside parentheses.
  Token lexRightDelim(bool trim);
  Token lexInside();
  Token lexSpace();
  Token lexIdentifier();
  Token lexFieldOrVariable(Tok type);
  Token lexQuoted(char quote, Tok type, const char* unterminated);
  Token lexRawQuote();
  Token lexNumber();

  // At "}}", or at " -}}" (trim set).
  bool atRightDelim(bool* trim) const;
  bool atTerminator() const;
  bool scanNumber();
  bool accept(std::string_view set);
  void acceptRun(std::string_view set);
  char peekc() const { return peekAt(0); }
  char peekAt(std::size_t ahead) const { return in_.size() - pos_ > ahead ? in_[pos_ + ahead] : '\0'; }
  bool atEnd() const { return pos_ >= in_.size(); }
  Token emit(Tok type) {
    Token t{type, start_, std::string_view(in_.data() + start_, pos_ - start_)};
    ignore();
    return t;
  }
  Token error(std::string message);
  // Past a trim marker (trim set): a space and a dash, in either order.
  void skipTrimMarker(bool trim) {
    if (trim) pos_ += 2;
  }
  // Past white space after a trimming right delimiter.
  void skipTrimmedSpace();
  void ignore() { start_ = pos_; }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t start_ = 0;
  int parenDepth_ = 0;
  Mode mode_ = Mode::Text;
  std::string errorText_;  // what the last error token's val shows
};

}  // namespace tmpl::detail
