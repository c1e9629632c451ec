/*
 * Checks the text that the mime functions write for mail messages: header fields, addresses,
 * quoted-printable bodies, dates and a whole composed message. Small readers decode the output
 * again, and the parameterized suites compare the result with what a recipient should see, while
 * separate checks hold the raw lines to length and character limits. The field and body readers
 * and the field check split text with the same line splitter, so its handling of CRLF underlies
 * them all. Other tests pin exact bytes. Those that compose or format a date set TZ for the whole
 * process first, because the expected text depends on the local offset.
 */
#include "mime/message.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono;

// ---- readers, as a receiving mail program reads what was written ----------------

std::vector<std::string> linesOf(std::string_view text) {
  // A final CRLF ends its line and opens no new one, so "a\r\n" and "a" both give the single line
  // "a", and empty text gives no lines. A bare CR or LF does not split and stays inside its line.
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find("\r\n");
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 2);
  }
  return lines;
}

std::string unbase64(std::string_view text) {
  // Four base64 characters carry three bytes, so this is the room the decoder needs before padding
  // is trimmed.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  EXPECT_GE(n, 0) << text;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut here. "SGk=" decodes to
  // 3 bytes, and dropping 1 leaves "Hi".
  out.resize(static_cast<std::size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0));
  return out;
}

// A field's value, unfolded, its encoded words decoded (white space between two of them dropped).
std::string fieldValue(std::string_view field, std::string_view name) {
  std::string unfolded;
  // Only the CRLF is removed. The space that opens a folded line stays, since it is part of the
  // value: "a\r\n b" reads as "a b".
  for (const std::string& line : linesOf(field)) unfolded += line;
  EXPECT_TRUE(unfolded.starts_with(std::string(name) + ": ")) << field;
  std::string_view rest = std::string_view(unfolded).substr(name.size() + 2);
  std::string out;
  bool afterWord = false;
  while (!rest.empty()) {
    if (rest.starts_with("=?utf-8?b?")) {
      // The opening marker is 10 characters long, so the payload runs from there to the closing
      // "?=".
      const auto end = rest.find("?=", 10);
      out += unbase64(rest.substr(10, end - 10));
      rest.remove_prefix(end + 2);
      afterWord = true;
      continue;
    }
    const auto space = rest.find_first_not_of(' ');
    // Spaces are skipped only when another encoded word follows them. In an encoded name followed
    // by " <address>" the space is real text and falls through to be copied.
    if (afterWord && space != std::string_view::npos && rest.substr(space).starts_with("=?utf-8?b?")) {
      rest.remove_prefix(space);
      continue;
    }
    out += rest[0];
    rest.remove_prefix(1);
    // Once plain text has been read, spaces before the next encoded word count as content again.
    afterWord = false;
  }
  return out;
}

std::string unquotePrintable(std::string_view text) {
  std::string out;
  for (const std::string& line : linesOf(text)) {
    std::string_view l = line;
    // A trailing "=" marks a soft break, which exists only to keep lines short. It is dropped and
    // the next line is joined on without a line feed.
    const bool soft = l.ends_with('=');
    if (soft) l.remove_suffix(1);
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (l[i] == '=') {
        out += static_cast<char>(std::stoi(std::string(l.substr(i + 1, 2)), nullptr, 16));
        // Together with the loop's own step this passes all three characters of an escape such as
        // "=C3", which became the one byte 0xC3.
        i += 2;
      } else {
        out += l[i];
      }
    }
    if (!soft) out += '\n';
  }
  return out;
}

// Every line ASCII without controls, within the limit; lines after the first folded (start with a space).
void expectWellFormedField(const std::string& field, std::size_t limit) {
  const auto lines = linesOf(field);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_LE(lines[i].size(), limit);
    // Bytes of 0x80 and above fail whether char is signed or not: they are either negative or
    // greater than '~'.
    for (char c : lines[i]) EXPECT_TRUE(c >= ' ' && c <= '~') << static_cast<int>(c);
    if (i > 0) {
      EXPECT_TRUE(lines[i].starts_with(' '));
    }
  }
}

// Thirty numbered words and "end" make 203 characters with plenty of spaces, so the field has to
// be folded but never needs encoding.
const std::string kLongAscii = [] {
  std::string s;
  for (int i = 0; i < 30; ++i) s += "word" + std::to_string(i) + " ";
  return s + "end";
}();

// The name becomes part of the test's name, so it must be unique in its suite and hold only
// letters, digits and underscores.
struct SubjectCase {
  const char* name;
  std::string subject;
  std::string reads;  // what a reader shows
  // 76 suits folded or encoded lines. Cases holding a long word without spaces raise it to 998, as
  // plain text can be folded only at a space.
  std::size_t limit = 76;
};

class Subjects : public testing::TestWithParam<SubjectCase> {};

TEST_P(Subjects, ReadBackExactlyFromWellFormedLines) {
  const SubjectCase& c = GetParam();
  const std::string field = mime::unstructuredField("Subject", c.subject);
  expectWellFormedField(field, c.limit);
  EXPECT_EQ(fieldValue(field, "Subject"), c.reads) << field;
}

// Each unwanted character turns into one space, however many bytes it takes: CR and LF give two,
// U+2028 gives one. The lookalike must itself be encoded, or the reader would show "Hi" instead of
// the typed text. Literals are split after \x01 and \xff because a following "c" or "b" would be
// taken as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Subjects,
    testing::Values(
        SubjectCase{"ascii", "Hello there", "Hello there"},
        SubjectCase{"cyrillic", "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440",
                    "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440"},
        SubjectCase{
            "cjk",
            std::string(40, 'x') + "\u4f60\u597d\u4e16\u754c\u3001\u65e5\u672c\u8a9e\u306e\u4ef6\u540d\u3067\u3059",
            std::string(40, 'x') + "\u4f60\u597d\u4e16\u754c\u3001\u65e5\u672c\u8a9e\u306e\u4ef6\u540d\u3067\u3059"},
        SubjectCase{"emoji_never_split",
                    "\U0001F600\U0001F389 " + std::string(30, 'a') +
                        "\U0001F680\U0001F680\U0001F680\U0001F680\U0001F680\U0001F680",
                    "\U0001F600\U0001F389 " + std::string(30, 'a') +
                        "\U0001F680\U0001F680\U0001F680\U0001F680\U0001F680\U0001F680"},
        SubjectCase{"long_ascii_folds_at_spaces", kLongAscii, kLongAscii},
        SubjectCase{"double_spaces_kept", "a  b" + std::string(80, 'c') + "  d", "a  b" + std::string(80, 'c') + "  d",
                    998},
        SubjectCase{"one_long_word_stays_plain", std::string(300, 'w'), std::string(300, 'w'), 998},
        SubjectCase{"over_998_is_encoded", std::string(1200, 'w'), std::string(1200, 'w')},
        SubjectCase{"crlf_cannot_add_a_header", "Hi\r\nBcc: victim@example.org", "Hi  Bcc: victim@example.org"},
        SubjectCase{"controls_and_separators",
                    "a\tb\x01"
                    "c\u0085d\u2028e",
                    "a b c d e"},
        SubjectCase{"encoded_word_lookalike", "=?utf-8?b?SGk=?=", "=?utf-8?b?SGk=?="},
        SubjectCase{"edge_spaces", " padded ", " padded "},
        SubjectCase{"not_utf8",
                    "a\xff"
                    "b",
                    "a\uFFFD"
                    "b"}),
    [](const testing::TestParamInfo<SubjectCase>& info) { return std::string(info.param.name); });

TEST(UnstructuredField, ExactForms) {
  EXPECT_EQ(mime::unstructuredField("Subject", "Hello"), "Subject: Hello");
  EXPECT_EQ(mime::unstructuredField("Subject", "\u041f\u0440\u0438\u0432\u0435\u0442"),
            "Subject: =?utf-8?b?0J/RgNC40LLQtdGC?=");
  // "Subject: " takes 9 characters, word0 to word9 with their spaces 60, and word10 another 6,
  // which makes 75. Adding " word11" would pass 76, so the break comes before that space.
  EXPECT_EQ(mime::unstructuredField("Subject", kLongAscii).find("\r\n "), 75u);
}

const std::string kEmojiName = [] {
  std::string s(20, 'n');
  for (int i = 0; i < 12; ++i) s += "\U0001F600";
  return s;
}();

struct AddressCase {
  const char* name;
  mime::Mailbox box;
  std::string field;  // empty: only read back
  std::string readsName;
};

class Addresses : public testing::TestWithParam<AddressCase> {};

TEST_P(Addresses, WrittenSafely) {
  const AddressCase& c = GetParam();
  const std::string field = mime::addressField("Reply-To", c.box);
  expectWellFormedField(field, 998);
  if (!c.field.empty()) {
    EXPECT_EQ(field, c.field);
  }
  const std::string value = fieldValue(field, "Reply-To");
  EXPECT_TRUE(value.ends_with(c.box.name.empty() ? c.box.address : " <" + c.box.address + ">")) << value;
  // The reader does not undo quoting, so cases with a quoted name leave readsName empty and rely
  // on the exact field instead.
  if (!c.readsName.empty()) {
    EXPECT_TRUE(value.starts_with(c.readsName)) << value;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Addresses,
    testing::Values(AddressCase{"bare", {"", "ann@example.org"}, "Reply-To: ann@example.org", ""},
                    AddressCase{
                        "atoms", {"Ann Lee", "ann@example.org"}, "Reply-To: Ann Lee <ann@example.org>", "Ann Lee"},
                    AddressCase{"specials_quoted",
                                {"Lee, Ann \"A.\" \\o/", "ann@example.org"},
                                "Reply-To: \"Lee, Ann \\\"A.\\\" \\\\o/\" <ann@example.org>",
                                ""},
                    AddressCase{"cyrillic_encoded",
                                {"\u0410\u043d\u043d\u0430", "ann@example.org"},
                                "Reply-To: =?utf-8?b?0JDQvdC90LA=?= <ann@example.org>",
                                "\u0410\u043d\u043d\u0430"},
                    AddressCase{"crlf_in_name",
                                {"Ann\r\nBcc: victim@example.org", "ann@example.org"},
                                "Reply-To: \"Ann  Bcc: victim@example.org\" <ann@example.org>",
                                ""},
                    AddressCase{"long_emoji_name_folds", {kEmojiName, "ann@example.org"}, "", kEmojiName},
                    AddressCase{"long_cjk_name",
                                {"\u5c71\u7530\u592a\u90ce\u5c71\u7530\u592a\u90ce\u5c71\u7530\u592a\u90ce\u5c71\u7530"
                                 "\u592a\u90ce\u5c71\u7530\u592a\u90ce",
                                 "taro@example.jp"},
                                "",
                                "\u5c71\u7530\u592a\u90ce\u5c71\u7530\u592a\u90ce\u5c71\u7530\u592a\u90ce\u5c71\u7530"
                                "\u592a\u90ce\u5c71\u7530\u592a\u90ce"}),
    [](const testing::TestParamInfo<AddressCase>& info) { return std::string(info.param.name); });

struct BodyCase {
  const char* name;
  std::string body;
  std::string reads;  // with LF line breaks
};

class Bodies : public testing::TestWithParam<BodyCase> {};

TEST_P(Bodies, ReadBackExactlyFromSafeLines) {
  const BodyCase& c = GetParam();
  const std::string encoded = mime::quotedPrintable(c.body);
  // Output that is not empty must end in CRLF even when the body has no final line break. Such a
  // body then has to end with a soft break, "=\r\n", or the reader would add a line feed that was
  // never there.
  EXPECT_TRUE(encoded.empty() || encoded.ends_with("\r\n"));
  for (const std::string& line : linesOf(encoded)) {
    SCOPED_TRACE(line);
    EXPECT_LE(line.size(), 76u);
    for (char ch : line) EXPECT_TRUE(ch > ' ' - 1 && ch <= '~' && ch != '\t') << static_cast<int>(ch);
    // SMTP gives a leading dot a special meaning, mbox files use "From " to start a message, and
    // spaces at a line's end may be lost on the way. All three must therefore be escaped.
    EXPECT_FALSE(line.starts_with('.'));
    EXPECT_FALSE(line.starts_with("From "));
    EXPECT_FALSE(line.ends_with(' '));
  }
  EXPECT_EQ(unquotePrintable(encoded), c.reads);
}

// Each round encodes to 17 characters (four escaped bytes, "=3D", a dot and a space), about 680 in
// all. Since 75 is not a multiple of 17, soft breaks fall at different places in the pattern.
const std::string kLongLine = [] {
  std::string s;
  for (int i = 0; i < 40; ++i) s += "\u0436\u00e9=. ";  // two-byte characters, "=", dots, spaces
  return s;
}();

// In the soft break case the 75 letters fill a line, so the dot would open the next one and needs
// escaping although it is mid-line in the source. CRLF, a lone CR and a lone LF each read back as
// one line feed.
INSTANTIATE_TEST_SUITE_P(
    Cases, Bodies,
    testing::Values(
        BodyCase{"ascii", "message: Hi there\n", "message: Hi there\n"},
        BodyCase{"cyrillic", "\u0417\u0434\u0440\u0430\u0432\u0441\u0442\u0432\u0443\u0439\u0442\u0435!\n",
                 "\u0417\u0434\u0440\u0430\u0432\u0441\u0442\u0432\u0443\u0439\u0442\u0435!\n"},
        BodyCase{"cjk", "\u3053\u3093\u306b\u3061\u306f\u4e16\u754c\n", "\u3053\u3093\u306b\u3061\u306f\u4e16\u754c\n"},
        BodyCase{"emoji", "\U0001F600 \U0001F468\u200D\U0001F469\u200D\U0001F467\n",
                 "\U0001F600 \U0001F468\u200D\U0001F469\u200D\U0001F467\n"},
        BodyCase{"long_line_soft_breaks", kLongLine + "\n", kLongLine + "\n"},
        BodyCase{"long_ascii_line", std::string(200, 'a') + "\n", std::string(200, 'a') + "\n"},
        BodyCase{"dot_and_from_lines", ".\n..\nFrom me\n>From you\nFrom\n", ".\n..\nFrom me\n>From you\nFrom\n"},
        BodyCase{"dot_after_a_soft_break", std::string(75, 'a') + ".b\n", std::string(75, 'a') + ".b\n"},
        BodyCase{"line_breaks_of_every_kind", "one\r\ntwo\rthree\n\nfour\n", "one\ntwo\nthree\n\nfour\n"},
        BodyCase{"trailing_white_space", "tab\t\nspace \n", "tab\t\nspace \n"},
        BodyCase{"no_final_line_break", "-----END PGP MESSAGE-----", "-----END PGP MESSAGE-----"},
        BodyCase{"controls",
                 "a\x01\x7f"
                 "b\n",
                 "a\x01\x7f"
                 "b\n"},
        BodyCase{"empty", "", ""}),
    [](const testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

TEST(QuotedPrintable, ExactForm) {
  EXPECT_EQ(mime::quotedPrintable("a=b \n.x\nFrom me\n\u00e9\n"), "a=3Db=20\r\n=2Ex\r\n=46rom me\r\n=C3=A9\r\n");
  // The "=" of a soft break counts towards the 76, which leaves 75 letters on the first line and 5
  // on the second.
  EXPECT_EQ(mime::quotedPrintable(std::string(80, 'a') + "\n"),
            std::string(75, 'a') + "=\r\n" + std::string(5, 'a') + "\r\n");
}

TEST(Compose, HeadersInOrderThenTheBody) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const mime::TextMessage message{
      .from = {"", "form@example.org"},
      .replyTo = {"Ann Lee", "ann@example.net"},
      .to = {"Owner", "owner@example.org"},
      .subject = "Hello",
      .body = "message: hi\n",
      .date = sys_days{year{2026} / 12 / 1} + 8h + 5min + 3s,
      .messageId = "abc.123@example.org",
  };
  EXPECT_EQ(mime::compose(message),
            "From: form@example.org\r\n"
            "Reply-To: Ann Lee <ann@example.net>\r\n"
            "To: Owner <owner@example.org>\r\n"
            "Subject: Hello\r\n"
            "Date: Tue, 01 Dec 2026 08:05:03 +0000\r\n"
            "Message-ID: <abc.123@example.org>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "message: hi\r\n");
  // An empty mailbox must remove the whole Reply-To line, not leave a field without a value.
  mime::TextMessage anonymous = message;
  anonymous.replyTo = {};
  EXPECT_EQ(mime::compose(anonymous).find("Reply-To"), std::string::npos);
}

TEST(Date, CarriesTheLocalOffset) {
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  // 18:30 UTC plus 5:30 is exactly midnight, so the weekday and the day must move forward along
  // with the time.
  EXPECT_EQ(mime::date(sys_days{year{2027} / 1 / 4} + 18h + 30min), "Tue, 05 Jan 2027 00:00:00 +0530");
  ::setenv("TZ", "America/St_Johns", 1);
  ::tzset();
  // The negative half-hour offset takes midnight back to 20:30 on the previous day, and the sign
  // must appear once, before both hours and minutes.
  EXPECT_EQ(mime::date(sys_days{year{2027} / 1 / 4}), "Sun, 03 Jan 2027 20:30:00 -0330");
}

}  // namespace
