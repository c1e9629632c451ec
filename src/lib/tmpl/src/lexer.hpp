#pragma once
// Splits template text into text runs and the tokens of actions.

#include <cstddef>
#include <string>
#include <string_view>

namespace tmpl::detail {

enum class Tok {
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

struct Token {
  Tok type = Tok::Eof;
  std::size_t pos = 0;
  int line = 1;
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
  enum class Mode { Text, LeftDelim, Inside, RightDelim, Done };

  Token lexText();
  Token lexLeftDelim();
  Token lexComment();
  Token lexRightDelim();
  Token lexInside();
  Token lexSpace();
  Token lexIdentifier();
  Token lexFieldOrVariable(Tok type);
  Token lexQuoted(char quote, Tok type, const char* unterminated);
  Token lexRawQuote();
  Token lexNumber();

  bool atRightDelim(bool* trim) const;
  bool atTerminator() const;
  bool scanNumber();
  bool accept(std::string_view set);
  void acceptRun(std::string_view set);
  char peekc() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }
  bool atEnd() const { return pos_ >= in_.size(); }
  Token emit(Tok type) {
    Token t{type, start_, startLine_, std::string_view(in_.data() + start_, pos_ - start_)};
    start_ = pos_;
    startLine_ = line_;
    return t;
  }
  Token error(std::string message);
  void advanceTo(std::size_t p) {
    // The common short steps, over a byte, a delimiter or a trim marker, are
    // counted here, without a call or a search.
    constexpr std::size_t kShortStep = 4;
    if (p > pos_ && p - pos_ <= kShortStep && p <= in_.size()) {
      for (std::size_t i = pos_; i < p; ++i) line_ += in_[i] == '\n';
      pos_ = p;
      return;
    }
    advanceFar(p);
  }
  void advanceFar(std::size_t p);
  // Past a run of identifier bytes; none of them is a newline.
  void skipAlphaNumeric();
  void ignore() {
    start_ = pos_;
    startLine_ = line_;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t start_ = 0;
  int line_ = 1;
  int startLine_ = 1;
  int parenDepth_ = 0;
  Mode mode_ = Mode::Text;
  std::string pendingError_;
  std::string errorText_;  // what the last error token's val shows
};

}  // namespace tmpl::detail
