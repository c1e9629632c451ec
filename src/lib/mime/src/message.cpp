#include "mime/message.hpp"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>

#include "base/base64.hpp"
#include "base/date.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace mime {
namespace {

// RFC 2047's limit for a line holding encoded words, and the aim for every other line.
constexpr std::size_t kLineLimit = 76;
// RFC 5322's hard limit (without the CR LF): past it a plain text is encoded instead.
constexpr std::size_t kHardLimit = 998;
constexpr std::string_view kWordStart = "=?utf-8?b?";
constexpr std::string_view kWordEnd = "?=";

// Valid UTF-8 with every control character (and Unicode's line and paragraph separators) as a
// space, and every byte that is not UTF-8 as U+FFFD: nothing left can end a header line.
std::string headerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  base::forEachRune(text, [&](base::DecodedRune decoded, std::string_view bytes) {
    if (decoded.width == 0)
      out += "\uFFFD";
    else if (base::breaksLine(decoded.rune))
      out += ' ';
    else
      out += bytes;
  });
  return out;
}

bool printableAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

// A header field being written: tokens joined by spaces, a line broken before a token that
// would pass the limit (folding: the CR LF goes before the space, which unfolding keeps).
class Field {
 public:
  explicit Field(std::string_view name) : out_(name) {
    out_ += ':';
    line_ = out_.size();
  }

  // Room on this line for " " + a token.
  std::size_t room() const { return line_ + 1 >= kLineLimit ? 0 : kLineLimit - line_ - 1; }
  void breakLine() {
    out_ += "\r\n";
    line_ = 0;
  }
  void add(std::string_view token) {
    if (tokens_ > 0 && token.size() > room()) breakLine();
    append(" ");
    append(token);
    ++tokens_;
  }
  // Text glued to the line as it is; a leading space is where a fold may go.
  void addSegment(std::string_view segment) {
    if (tokens_ > 0 && line_ + segment.size() > kLineLimit && segment.starts_with(' ')) breakLine();
    append(segment);
    ++tokens_;
  }
  // The longest line so far, for the hard limit.
  std::size_t longest() const { return std::max(longest_, line_); }
  std::string take() && { return std::move(out_); }

 private:
  void append(std::string_view text) {
    out_ += text;
    line_ += text.size();
    longest_ = std::max(longest_, line_);
  }

  std::string out_;
  std::size_t line_ = 0;
  std::size_t longest_ = 0;
  int tokens_ = 0;
};

// The text as encoded words, each on a line with room for it and holding whole characters.
void addEncodedWords(Field& field, std::string_view text) {
  constexpr std::size_t overhead = kWordStart.size() + kWordEnd.size();
  while (!text.empty()) {
    std::size_t room = std::min(field.room(), kLineLimit - 1);
    constexpr std::size_t widestCharacter = 8;  // four bytes take eight base64 characters
    if (room < overhead + widestCharacter) {    // a fresh line, with room for any character
      field.breakLine();
      room = std::min(field.room(), kLineLimit - 1);
    }
    std::size_t take = std::min(text.size(), (room - overhead) / 4 * 3);
    while (take < text.size() && take > 0 && (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80) --take;
    if (take == 0) take = std::max<std::size_t>(1, base::decodeRune(text).width);
    field.add(std::string(kWordStart) + base::base64Encode(text.substr(0, take)) + std::string(kWordEnd));
    text.remove_prefix(take);
  }
}

// Plain ASCII text split before each space, so that folds keep every space.
void addPlain(Field& field, std::string_view text) {
  field.add(text.substr(0, text.find(' ')));
  text.remove_prefix(std::min(text.find(' '), text.size()));
  while (!text.empty()) {
    const auto next = text.find(' ', 1);
    field.addSegment(text.substr(0, next));
    text.remove_prefix(std::min(next, text.size()));
  }
}

bool staysPlain(std::string_view text) {
  return !text.empty() && printableAscii(text) && text.find("=?") == std::string_view::npos && text.front() != ' ' &&
         text.back() != ' ';
}

bool isAtext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Words of atoms separated by single spaces: a display name that needs no quotes.
bool isPhraseOfAtoms(std::string_view text) {
  bool previousSpace = true;
  for (char c : text) {
    if (c == ' ') {
      if (previousSpace) return false;
      previousSpace = true;
    } else if (isAtext(c)) {
      previousSpace = false;
    } else {
      return false;
    }
  }
  return !previousSpace;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// One body byte's encoded form at a position of the line: the start of an output line or not.
std::string_view bodyToken(std::string_view rest, bool lineStart, bool lineEnd, char (&buffer)[3]) {
  const auto c = static_cast<unsigned char>(rest[0]);
  const bool startsBadly = lineStart && (c == '.' || rest.starts_with("From "));
  const bool trailingSpace = lineEnd && (c == ' ' || c == '\t');
  const bool literal = (c == ' ' || c == '\t' || (c > ' ' && c <= '~' && c != '='));
  if (literal && !startsBadly && !trailingSpace) {
    buffer[0] = static_cast<char>(c);
    return {buffer, 1};
  }
  buffer[0] = '=';
  buffer[1] = base::hexDigit(c >> 4, base::HexCase::upper);
  buffer[2] = base::hexDigit(c, base::HexCase::upper);
  return {buffer, 3};
}

void appendQuotedLine(std::string& out, std::string_view line) {
  std::size_t length = 0;
  char buffer[3];
  for (std::size_t i = 0; i < line.size(); ++i) {
    const bool last = i + 1 == line.size();
    std::string_view token = bodyToken(line.substr(i), length == 0, last, buffer);
    // A line's last token may use the whole line; any other leaves room for the soft break's "=".
    if (length + token.size() > (last ? kLineLimit : kLineLimit - 1)) {
      out += "=\r\n";
      length = 0;
      token = bodyToken(line.substr(i), true, last, buffer);
    }
    out += token;
    length += token.size();
  }
}

}  // namespace

std::string unstructuredField(std::string_view name, std::string_view text) {
  const std::string clean = headerText(text);
  if (staysPlain(clean)) {
    Field field(name);
    addPlain(field, clean);
    if (field.longest() <= kHardLimit) return std::move(field).take();
  }
  Field field(name);
  addEncodedWords(field, clean);
  return std::move(field).take();
}

std::string addressField(std::string_view name, const Mailbox& box) {
  Field field(name);
  const std::string display = headerText(box.name);
  const std::string address = headerText(box.address);
  if (display.empty()) {
    field.add(address);
    return std::move(field).take();
  }
  if (isPhraseOfAtoms(display)) {
    addPlain(field, display);
  } else if (printableAscii(display) && display.find("=?") == std::string::npos &&
             display.size() < kHardLimit - kLineLimit) {
    field.add(quoted(display));
  } else {
    addEncodedWords(field, display);
  }
  field.add("<" + address + ">");
  return std::move(field).take();
}

std::string quotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  while (!text.empty()) {
    const auto end = text.find_first_of("\r\n");
    appendQuotedLine(out, text.substr(0, end));
    if (end == std::string_view::npos) {
      // No line break at the end: a soft one ends the data, so the transport's CR LF adds nothing.
      out += "=\r\n";
      break;
    }
    out += "\r\n";
    text.remove_prefix(end + (text.substr(end).starts_with("\r\n") ? 2 : 1));
  }
  return out;
}

std::string date(std::chrono::system_clock::time_point when) { return base::formatDate(base::localTime(when)); }

std::string compose(const TextMessage& message) {
  std::string out;
  auto line = [&out](const std::string& field) {
    out += field;
    out += "\r\n";
  };
  line(addressField("From", message.from));
  if (!message.replyTo.address.empty()) line(addressField("Reply-To", message.replyTo));
  line(addressField("To", message.to));
  line(unstructuredField("Subject", message.subject));
  line("Date: " + date(message.date));
  line("Message-ID: <" + headerText(message.messageId) + ">");
  line("MIME-Version: 1.0");
  line("Content-Type: text/plain; charset=utf-8");
  line("Content-Transfer-Encoding: quoted-printable");
  out += "\r\n";
  out += quotedPrintable(message.body);
  return out;
}

}  // namespace mime
