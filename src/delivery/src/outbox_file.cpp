/*
 * Turns a message into the text of its queue file and back, and does the same for the file names
 * that carry the queue's times and tries. formatFile picks for the subject and the sender's name
 * either the plain form or encoded words, and parseFile undoes that choice through decodeValue and
 * parseMailbox, so a change to one side needs its match on the other. FileName keeps its state in
 * the name alone: text() writes it and parse() reads it back. Times go through whole UTC seconds
 * in both directions.
 */
#include "outbox_file.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/date.hpp"
#include "base/secure_random.hpp"
#include "base/utf8.hpp"

namespace delivery::outbox {

namespace {

using namespace std::chrono;

// A raw header value stays well inside the 998 bytes a line may hold.
constexpr std::size_t kLongestRawValue = 900;
// 45 bytes are 60 base64 characters: with "=?utf-8?b?" and "?=" an encoded word stays within 75.
constexpr std::size_t kEncodedChunk = 45;
// Ten characters; with 60 of base64 and the closing "?=" a full word has 72.
constexpr std::string_view kEncodedOpen = "=?utf-8?b?";

// "Mon, 04 Jan 2027 18:29:57 +0000"
std::string formatDate(Clock::time_point t) { return base::formatDate(base::utcTime(floor<seconds>(t))); }

template <class Int>
bool readInt(std::string_view text, Int& out) {
  // from_chars must use up the whole text: "1x", an empty string or a number too large for Int is
  // refused, and so is a leading '+'.
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

std::optional<Clock::time_point> fromCivil(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  const year_month_day day{year(y), month(mo), std::chrono::day(d)};
  // day.ok() refuses dates such as 30 February. Second 60, a leap second, is let through and
  // becomes the first second of the next minute.
  if (!day.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return Clock::time_point(sys_days(day) + hours(h) + minutes(mi) + seconds(s));
}

std::optional<Clock::time_point> parseDate(std::string_view text) {
  // "Mon, 04 Jan 2027 18:29:57 +0000": the weekday is not needed to know the day.
  if (text.size() != 31 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text[25] != ' ')
    return std::nullopt;
  // The fixed length and separators checked above make the substr offsets below valid.
  unsigned d = 0;
  int y = 0, h = 0, mi = 0, s = 0, zone = 0;
  const auto mo = base::monthNumber(text.substr(8, 3));
  if (!mo || !readInt(text.substr(5, 2), d) || !readInt(text.substr(12, 4), y) || !readInt(text.substr(17, 2), h) ||
      !readInt(text.substr(20, 2), mi) || !readInt(text.substr(23, 2), s) || (text[26] != '+' && text[26] != '-') ||
      !readInt(text.substr(27, 4), zone))
    return std::nullopt;
  auto t = fromCivil(y, *mo, d, h, mi, s);
  if (!t) return std::nullopt;
  // The zone is read as one number, hhmm: "+0130" gives 130, thus 1 hour and 30 minutes. A zone
  // east of UTC is ahead of it, so its offset is subtracted: 18:29 +0130 is 16:59 UTC.
  const auto offset = hours(zone / 100) + minutes(zone % 100);
  return text[26] == '+' ? *t - offset : *t + offset;
}

std::string base64(std::string_view bytes) {
  // Four characters for every three bytes begun: 45 bytes give 60, 46 give 64. EVP_EncodeBlock
  // also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding's bytes as zeros.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  // "YQ==" decodes to 3 bytes, of which 2 are padding, leaving "a".
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// Takes in tab, CR and LF, so a value holding one of them is never written raw.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Whether value can be written as it is: printable UTF-8 that unfolds, trims and decodes back to itself.
bool plainValue(std::string_view value) {
  // A raw "=?" would be taken for an encoded word on reading, so such a value is encoded even if
  // it is otherwise plain.
  if (value.size() > kLongestRawValue || value.find("=?") != std::string_view::npos) return false;
  // parseFile trims the value, so outer spaces would be lost unless encoded.
  if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) return false;
  for (std::string_view rest = value; !rest.empty();) {
    const base::DecodedRune r = base::decodeRune(rest);
    if (r.width == 0 || (r.width == 1 && isControl(static_cast<unsigned char>(rest[0])))) return false;
    rest.remove_prefix(r.width);
  }
  return true;
}

// RFC 2047 encoded words, each whole characters where the text is UTF-8, folded onto lines of their own.
std::string encodedWords(std::string_view value) {
  std::string out;
  while (!value.empty()) {
    // Steps back while the next chunk would begin with a UTF-8 continuation byte: with a
    // three-byte character at bytes 44 to 46, n goes from 45 to 44. It stops at 1, so that even
    // malformed text makes progress.
    std::size_t n = std::min(kEncodedChunk, value.size());
    while (n < value.size() && n > 1 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80) --n;
    // The space makes the next line a continuation; decodeValue drops it again between words.
    if (!out.empty()) out += "\n ";
    out += kEncodedOpen;
    out += base64(value.substr(0, n));
    out += "?=";
    value.remove_prefix(n);
  }
  return out;
}

std::string headerValue(std::string_view value) { return plainValue(value) ? std::string(value) : encodedWords(value); }

// The backslash before a quote or backslash is what parseMailbox takes off: a"b is written "a\"b".
std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// Line breaks in what the outbox writes for a person become spaces: they would end the line.
std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A sequence of encoded words (white space between them ignored), or the value as it is.
base::Result<std::string> decodeValue(std::string_view value) {
  // Only the start decides: a value that begins otherwise is returned whole, even with "=?"
  // further on.
  if (!value.starts_with("=?")) return std::string(value);
  std::string out;
  // Trimming at each turn drops the white space left by folding, so "=?utf-8?b?YQ==?=
  // =?utf-8?b?Yg==?=" gives "ab". Plain text after a word is an error.
  for (std::string_view rest = value; !(rest = trim(rest)).empty();) {
    if (rest.size() < 12 || rest.substr(0, 2) != "=?") return base::fail("a broken encoded word");
    const std::size_t q1 = rest.find('?', 2);
    // The encoding must be a single letter between two question marks.
    if (q1 == std::string_view::npos || q1 + 2 >= rest.size() || rest[q1 + 2] != '?')
      return base::fail("a broken encoded word");
    const std::string_view charset = rest.substr(2, q1 - 2);
    const char encoding = rest[q1 + 1];
    if ((charset != "utf-8" && charset != "UTF-8") || (encoding != 'b' && encoding != 'B'))
      return base::fail("an encoded word in " + std::string(charset) + "?" + encoding + ", not utf-8?b");
    const std::size_t end = rest.find("?=", q1 + 3);
    if (end == std::string_view::npos) return base::fail("an unclosed encoded word");
    auto bytes = unbase64(rest.substr(q1 + 3, end - q1 - 3));
    if (!bytes) return base::fail("an encoded word that is not base64");
    out += *bytes;
    rest.remove_prefix(end + 2);
  }
  return out;
}

struct Mailbox {
  std::string name;
  std::string address;
};

// `"Name" <address>`, `=?utf-8?b?…?= <address>` or `<address>`; the address is all up to the last '>'.
base::Result<Mailbox> parseMailbox(std::string_view value) {
  Mailbox box;
  std::string_view rest = value;
  if (rest.starts_with('"')) {
    std::size_t i = 1;
    for (; i < rest.size() && rest[i] != '"'; ++i) {
      // Steps over the backslash so that the character after it is taken literally, and an escaped
      // quote does not end the name.
      if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
      box.name += rest[i];
    }
    if (i == rest.size()) return base::fail("From: an unclosed quoted name");
    rest.remove_prefix(i + 1);
  } else if (rest.starts_with("=?")) {
    // Base64 holds no '<', so the first " <" ends the name even when it spans several encoded
    // words.
    const std::size_t open = rest.find(" <");
    if (open == std::string_view::npos) return base::fail("From: no address");
    auto name = decodeValue(rest.substr(0, open));
    if (!name) return base::fail("From: " + name.error().message);
    box.name = std::move(*name);
    rest.remove_prefix(open);
  }
  rest = trim(rest);
  // A name that is neither quoted nor encoded is still in rest here, and fails.
  if (!rest.starts_with('<') || !rest.ends_with('>')) return base::fail("From: no <address>");
  box.address = std::string(rest.substr(1, rest.size() - 2));
  return box;
}

// name points into the text given to parseFile, so a Field must not outlive it.
struct Field {
  std::string_view name;
  std::string value;  // unfolded: continuation lines joined with their leading white space
};

}  // namespace

base::Result<std::string> formatFile(const Message& message, const Envelope& envelope) {
  // The address is written raw between angle brackets, where a line break would start a new header
  // line.
  if (message.senderAddress.find_first_of("\r\n") != std::string::npos)
    return base::fail("the sender's address holds a line break");
  const std::string& sender = envelope.sender.empty() ? message.senderAddress : envelope.sender;
  std::string from = "<" + message.senderAddress + ">";
  if (!message.senderName.empty())
    from =
        (plainValue(message.senderName) ? quoted(message.senderName) : encodedWords(message.senderName)) + " " + from;
  // No value may put an empty line into the header, since parseFile takes the first one as its
  // end: oneLine flattens the envelope's texts, and the other values are plain or encoded. The
  // body follows unchanged and may hold empty lines.
  std::string text = fmt::format(
      "X-Tarvo-Via: {}\n"
      "X-Tarvo-Envelope-From: <{}>\n"
      "X-Tarvo-Envelope-To: {}\n"
      "X-Tarvo-Encrypted: {}\n"
      "From: {}\n"
      "To: {}\n"
      "Subject: {}\n"
      "Date: {}\n"
      "MIME-Version: 1.0\n"
      "Content-Type: text/plain; charset=utf-8\n"
      "Content-Transfer-Encoding: 8bit\n"
      "\n",
      oneLine(envelope.via), oneLine(sender), oneLine(envelope.recipient), message.encrypted ? "yes" : "no", from,
      oneLine(envelope.recipient), headerValue(message.subject), formatDate(message.date));
  text += message.body;
  return text;
}

base::Result<Message> parseFile(std::string_view text) {
  const std::size_t end = text.find("\n\n");
  if (end == std::string_view::npos || text.starts_with('\n')) return base::fail("no blank line after the header");
  std::vector<Field> fields;
  // The header's last newline is kept, so find below succeeds for every line.
  for (std::string_view head = text.substr(0, end + 1); !head.empty();) {
    const std::size_t eol = head.find('\n');
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 1);
    if (line.starts_with(' ') || line.starts_with('\t')) {
      if (fields.empty()) return base::fail("a continuation line before any header");
      // The leading white space stays, as decodeValue and trim deal with it later.
      fields.back().value += line;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return base::fail("a header line without a colon");
    fields.push_back({line.substr(0, colon), std::string(line.substr(colon + 1))});
  }
  // Setting bit 0x20 makes ASCII letters compare without case, so "from" matches "From". The first
  // match wins, and the pointer stays valid because fields no longer changes.
  auto field = [&fields](std::string_view name) -> const std::string* {
    for (const Field& f : fields)
      if (f.name.size() == name.size() &&
          std::equal(name.begin(), name.end(), f.name.begin(), [](char a, char b) { return (a | 0x20) == (b | 0x20); }))
        return &f.value;
    return nullptr;
  };
  const std::string* from = field("From");
  const std::string* subject = field("Subject");
  const std::string* date = field("Date");
  const std::string* encrypted = field("X-Tarvo-Encrypted");
  if (!from || !subject || !date) return base::fail("a From:, Subject: or Date: line is missing");

  Message message;
  auto box = parseMailbox(trim(*from));
  if (!box) return std::unexpected(box.error());
  message.senderName = std::move(box->name);
  message.senderAddress = std::move(box->address);
  auto decoded = decodeValue(trim(*subject));
  if (!decoded) return base::fail("Subject: " + decoded.error().message);
  message.subject = std::move(*decoded);
  auto when = parseDate(trim(*date));
  if (!when) return base::fail("Date: not a date: " + std::string(trim(*date)));
  message.date = *when;
  // A file without this line counts as not encrypted; the other X-Tarvo lines are not read back.
  message.encrypted = encrypted && trim(*encrypted) == "yes";
  message.body = std::string(text.substr(end + 2));
  return message;
}

std::string formatStamp(Clock::time_point t) {
  const base::CivilTime c = base::utcTime(floor<seconds>(t));
  // Zero-padded to a fixed width, as parseStamp reads by position.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::optional<Clock::time_point> parseStamp(std::string_view text) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  int y = 0, h = 0, mi = 0, s = 0;
  unsigned mo = 0, d = 0;
  if (!readInt(text.substr(0, 4), y) || !readInt(text.substr(4, 2), mo) || !readInt(text.substr(6, 2), d) ||
      !readInt(text.substr(9, 2), h) || !readInt(text.substr(11, 2), mi) || !readInt(text.substr(13, 2), s))
    return std::nullopt;
  return fromCivil(y, mo, d, h, mi, s);
}

std::string FileName::text() const {
  // A name never tried carries no next: parse then takes the queued time for it.
  if (tries == 0) return id;
  return fmt::format("{},tries={},next={}", id, tries, formatStamp(next));
}

std::optional<FileName> FileName::parse(std::string_view name) {
  const std::size_t comma = name.find(',');
  const std::string_view id = name.substr(0, comma);
  // "20270104T182957Z." and 16 hexadecimal digits
  if (id.size() != 33 || id[16] != '.' || id.substr(17).find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return std::nullopt;
  auto queued = parseStamp(id.substr(0, 16));
  if (!queued) return std::nullopt;
  // Stands as it is when no comma follows; otherwise tries and next are overwritten below.
  FileName file{.queued = *queued, .id = std::string(id), .tries = 0, .next = *queued};
  if (comma == std::string_view::npos) return file;
  const std::string_view rest = name.substr(comma);
  constexpr std::string_view kTries = ",tries=", kNext = ",next=";
  const std::size_t next = rest.find(kNext);
  // For ",tries=2,next=20270104T183357Z" next is 8 and kTries is 7 long, so the one character "2"
  // is read as the count.
  if (!rest.starts_with(kTries) || next == std::string_view::npos ||
      !readInt(rest.substr(kTries.size(), next - kTries.size()), file.tries))
    return std::nullopt;
  auto due = parseStamp(rest.substr(next + kNext.size()));
  if (!due) return std::nullopt;
  file.next = *due;
  return file;
}

base::Result<FileName> FileName::fresh(Clock::time_point now) {
  // Eight bytes become the 16 hexadecimal digits that parse insists on, for 33 characters with the
  // stamp and the dot.
  std::array<unsigned char, 8> random{};
  if (auto ok = base::secureRandom(random); !ok) return std::unexpected(ok.error());
  std::string hex;
  for (unsigned char b : random) hex += fmt::format("{:02x}", b);
  // Cut to the second, so queued equals what parse will read from the name.
  const auto queued = floor<seconds>(now);
  return FileName{.queued = queued, .id = formatStamp(queued) + "." + hex, .tries = 0, .next = queued};
}

}  // namespace delivery::outbox
