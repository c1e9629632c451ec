/*
 * Checks the text form in which a message waits in the outbox, and the file names that carry its
 * schedule. formatFile() turns a message and its envelope into mail headers and a body, and
 * parseFile() must give back an equal message, whatever a visitor typed. Damaged files are refused
 * with an exact reason. FileName holds the queue time, the number of tries and the next try, and
 * has to survive the same round trip through text() and parse().
 */
#include "outbox_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;
using delivery::Message;
using namespace delivery::outbox;

// 2027-01-04 18:29:57 UTC, a Monday.
const Clock::time_point kMonday = sys_days{year{2027} / 1 / 4} + 18h + 29min + 57s;
// Has a sender of its own, so X-Tarvo-Envelope-From differs from the visitor's address in From.
const Envelope kEnvelope{.via = "smtp", .sender = "forms@example.net", .recipient = "Owner <owner@example.org>"};

// The date is a whole second, because the file keeps no fractions and a round trip could not
// return them.
Message message(std::string subject, std::string body, std::string name = "Ann",
                std::string address = "a@example.org") {
  return {.senderAddress = std::move(address),
          .senderName = std::move(name),
          .subject = std::move(subject),
          .body = std::move(body),
          .date = kMonday,
          .encrypted = false};
}

// Compares field by field, so a new field in Message needs a line here, or its loss in the file
// would go unnoticed.
void expectSame(const Message& got, const Message& want) {
  EXPECT_EQ(got.senderAddress, want.senderAddress);
  EXPECT_EQ(got.senderName, want.senderName);
  EXPECT_EQ(got.subject, want.subject);
  EXPECT_EQ(got.body, want.body);
  EXPECT_EQ(got.date, want.date);
  EXPECT_EQ(got.encrypted, want.encrypted);
}

// Keeps the line feed of the last header line and drops the blank line: "A: 1\n\nbody" gives "A:
// 1\n". The loop that walks the header relies on that final line feed.
std::string headerOf(const std::string& text) { return text.substr(0, text.find("\n\n") + 1); }

TEST(OutboxFile, ReadsAsAPersonWouldWriteIt) {
  Message m = message("Hello", "Hi there\n");
  auto text = formatFile(m, kEnvelope);
  ASSERT_TRUE(text) << text.error().message;
  // The full text is compared, so the order of the headers and the spelling of the date are part
  // of the format. Files already waiting in an outbox have to stay readable when either changes.
  EXPECT_EQ(*text,
            "X-Tarvo-Via: smtp\n"
            "X-Tarvo-Envelope-From: <forms@example.net>\n"
            "X-Tarvo-Envelope-To: Owner <owner@example.org>\n"
            "X-Tarvo-Encrypted: no\n"
            "From: \"Ann\" <a@example.org>\n"
            "To: Owner <owner@example.org>\n"
            "Subject: Hello\n"
            "Date: Mon, 04 Jan 2027 18:29:57 +0000\n"
            "MIME-Version: 1.0\n"
            "Content-Type: text/plain; charset=utf-8\n"
            "Content-Transfer-Encoding: 8bit\n"
            "\n"
            "Hi there\n");
  // Without an envelope sender of its own, the relay sends from the visitor.
  auto plain = formatFile(m, {.via = "sendgrid", .sender = "", .recipient = "owner@example.org"});
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find("X-Tarvo-Envelope-From: <a@example.org>\n"), std::string::npos) << *plain;
}

TEST(OutboxFile, HostileMessagesReadBackUnchanged) {
  // Four characters of three bytes each, 400 times, make 4800 bytes. That is far beyond one mail
  // line, so the writer has to split the subject and the name.
  const std::string longCjk = [] {
    std::string s;
    for (int i = 0; i < 400; ++i) s += "漢字かな";
    return s;
  }();
  struct Case {
    const char* what;
    Message message;
  };
  // Each case aims at one way in which text could be taken for structure or get lost: separators,
  // encoded words, line breaks, bytes that aren't UTF-8. The strings with a NUL are built with
  // their length, since a plain literal would end at the NUL.
  std::vector<Case> cases = {
      {"Cyrillic, CJK and emoji", message("Привет, 你好 👋🏽", "Тело письма\n中文内容 🎉\n", "Анна 李")},
      {"mbox and SMTP line starts", message("From here", "From the start\n.\n..two dots\n>From quoted\n.")},
      {"header lines in the body", message("s", "Subject: forged\nBcc: x@example.org\n\nFrom: evil@example.org\n")},
      {"empty body, subject and name", message("", "", "")},
      {"body without a final line feed", message("s", "no newline at the end")},
      {"body of blank lines", message("s", "\n\n\n")},
      {"a CR left in the body", message("s", "one\r\ntwo\rthree")},
      {"quotes and backslashes in the name", message("s", "b", R"(O"Brien \ "the" \\ Co)")},
      {"spaces around the subject", message("  padded  ", "b", " padded name ")},
      {"text that looks encoded", message("=?utf-8?b?SGk=?=", "b", "=?utf-8?q?x?=")},
      {"controls and line breaks", message("a\r\nBcc: x@example.org\tb\x01", "b", "n\nBcc: y@example.org")},
      {"a NUL", message(std::string("a\0b", 3), std::string("c\0d", 3), std::string("e\0f", 3))},
      {"not UTF-8", message("\xff\xfe bad \xc3", "\xc3\x28 body", "\xe2\x82")},
      {"a very long subject", message(longCjk, "b", longCjk)},
      {"an address with angle brackets and quotes", message("s", "b", "N", "\"odd <x>\"@example.org")},
      {"an empty address", message("s", "b", "", "")},
  };
  // The body has a blank line of its own, which must not be taken for the end of the header.
  Message encrypted = message("s", "-----BEGIN PGP MESSAGE-----\n\nwcBMA\n-----END PGP MESSAGE-----\n");
  encrypted.encrypted = true;
  cases.push_back({"an encrypted body", encrypted});
  Message epoch = message("s", "b");
  // A zero time is a valid date and must not read as a missing one.
  epoch.date = Clock::time_point{};
  cases.push_back({"the epoch", epoch});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto text = formatFile(c.message, kEnvelope);
    ASSERT_TRUE(text) << text.error().message;
    auto back = parseFile(*text);
    ASSERT_TRUE(back) << back.error().message << "\n" << *text;
    expectSame(*back, c.message);
    // Nothing the visitor wrote adds a header line or makes one too long for mail.
    std::set<std::string> fields;
    const std::string header = headerOf(*text);
    // Walks the header line by line. headerOf() leaves a line feed at the end of the last line, so
    // the find succeeds for each line.
    for (std::size_t at = 0, eol; at < header.size(); at = eol + 1) {
      eol = header.find('\n', at);
      const std::string line = header.substr(at, eol - at);
      // Internet mail allows 998 characters in a line, without its line break. Continuation lines
      // are measured too.
      EXPECT_LE(line.size(), 998u);
      // A folded line continues the field above it, so it adds no name to the set.
      if (line.starts_with(' ')) continue;
      fields.insert(line.substr(0, line.find(':')));
    }
    EXPECT_EQ(fields, (std::set<std::string>{"X-Tarvo-Via", "X-Tarvo-Envelope-From", "X-Tarvo-Envelope-To",
                                             "X-Tarvo-Encrypted", "From", "To", "Subject", "Date", "MIME-Version",
                                             "Content-Type", "Content-Transfer-Encoding"}));
  }
}

TEST(OutboxFile, DatesKeepTheirSecond) {
  Message m = message("s", "b");
  m.date = kMonday + 750ms;
  auto back = parseFile(*formatFile(m, kEnvelope));
  ASSERT_TRUE(back);
  // The 750 ms are cut off, not rounded up: 18:29:57.750 reads back as 18:29:57.
  EXPECT_EQ(back->date, kMonday);
}

// Unlike a subject or a name, which read back with their line breaks, an address with one is an
// error, and a lone CR is enough.
TEST(OutboxFile, AnAddressWithALineBreakIsRefused) {
  for (const char* address : {"a@example.org\nBcc: b@example.org", "a@example.org\r"}) {
    auto text = formatFile(message("s", "b", "", address), kEnvelope);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "the sender's address holds a line break");
  }
}

TEST(OutboxFile, BrokenFilesAreRefused) {
  const std::string good = *formatFile(message("s", "b"), kEnvelope);
  // Damages a good file in one place, so that each case has a single cause for its error. The text
  // to replace must occur in the good file, or replace() throws.
  auto replaced = [&good](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The first three lack the "\n\n" that closes a header, even the one that begins with a line
  // feed. In the others the shape is nearly right: 34 January has the form of a date but is none,
  // and an encoded word is read in utf-8 with base64 alone. The leading space works as a stray
  // continuation because X-Tarvo-Via is the first line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "no blank line after the header"},
      {"From: <a@example.org>\n", "no blank line after the header"},
      {"\nbody", "no blank line after the header"},
      {replaced("Subject: s\n", ""), "a From:, Subject: or Date: line is missing"},
      {replaced("Date: Mon, 04 Jan 2027", "Date: Mon, 34 Jan 2027"),
       "Date: not a date: Mon, 34 Jan 2027 18:29:57 +0000"},
      {replaced("Subject: s", "Subject: =?utf-8?b?broken"), "Subject: an unclosed encoded word"},
      {replaced("Subject: s", "Subject: =?iso-8859-1?q?caf=E9?="),
       "Subject: an encoded word in iso-8859-1?q, not utf-8?b"},
      {replaced("From: \"Ann\" <a@example.org>", "From: a@example.org"), "From: no <address>"},
      {replaced("From: \"Ann\"", "From: \"Ann"), "From: an unclosed quoted name"},
      {replaced("X-Tarvo-Via", " X-Tarvo-Via"), "a continuation line before any header"},
      {replaced("MIME-Version: 1.0", "MIME-Version 1.0"), "a header line without a colon"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto parsed = parseFile(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, error);
  }
}

TEST(OutboxFile, DatesInOtherZonesAreRead) {
  std::string text = *formatFile(message("s", "b"), kEnvelope);
  // Replaces 14 characters by as many. 20:59:57 at +0230 is 18:29:57 in UTC, the same moment as
  // before.
  text.replace(text.find("18:29:57 +0000"), 14, "20:59:57 +0230");
  auto parsed = parseFile(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->date, kMonday);
}

TEST(OutboxFileName, NamesCarryTheQueueTimeTriesAndNextTry) {
  auto fresh = FileName::fresh(kMonday + 400ms);
  ASSERT_TRUE(fresh);
  // The time with its "Z" and the dot take 17 characters, and 16 hexadecimal digits follow, which
  // makes 33. The 400 ms are dropped, so queued and next equal the whole second.
  EXPECT_EQ(fresh->text().substr(0, 17), "20270104T182957Z.");
  EXPECT_EQ(fresh->text().size(), 33u);
  EXPECT_EQ(fresh->queued, kMonday);
  EXPECT_EQ(fresh->next, kMonday);

  FileName tried = *fresh;
  tried.tries = 12;
  tried.next = kMonday + 26h;
  // Tries and next try are appended to an unchanged id, so a message can be followed through its
  // renames. 26 hours after 18:29:57 on the 4th is 20:29:57 on the 5th.
  EXPECT_EQ(tried.text(), fresh->id + ",tries=12,next=20270105T202957Z");
  for (const FileName& name : {*fresh, tried}) {
    auto back = FileName::parse(name.text());
    ASSERT_TRUE(back) << name.text();
    EXPECT_EQ(back->id, name.id);
    EXPECT_EQ(back->queued, name.queued);
    EXPECT_EQ(back->tries, name.tries);
    EXPECT_EQ(back->next, name.next);
  }
  // Two messages queued in the same second still need different files; the digits after the dot
  // keep them apart.
  EXPECT_NE(FileName::fresh(kMonday)->id, FileName::fresh(kMonday)->id);
}

TEST(OutboxFileName, OtherNamesAreNotOurs) {
  // Near misses, among them 15 digits instead of 16, a "g", a dash for the dot, month 13, capital
  // digits, and tries without a next try. The parser has to refuse them rather than guess a
  // schedule.
  for (const char* name :
       {"", "message.eml", "20270104T182957Z.3f9a2b1c0d4e5f6", "20270104T182957Z.3f9a2b1c0d4e5f6g",
        "20270104T182957Z-3f9a2b1c0d4e5f60", "20271304T182957Z.3f9a2b1c0d4e5f60", "20270104T182957Z.3F9A2B1C0D4E5F60",
        "20270104T182957Z.3f9a2b1c0d4e5f60,tries=x,next=20270104T182957Z", "20270104T182957Z.3f9a2b1c0d4e5f60,tries=2",
        "20270104T182957Z.3f9a2b1c0d4e5f60,tries=2,next=soon"}) {
    EXPECT_FALSE(FileName::parse(name)) << name;
  }
}

}  // namespace
