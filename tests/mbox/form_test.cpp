#include "mbox/form.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/logger.hpp"

namespace {

http::FormValues formOf(std::initializer_list<std::pair<std::string, std::string>> fields) {
  http::FormValues values;
  for (const auto& [name, value] : fields) values.add(name, value);
  return values;
}

// The fields a site's form has for its own checks, as the default pages name them.
constexpr std::array<std::string_view, 4> kSiteFields{"tarvo", "captchaId", "captchaSolution", "tarvo_website"};

mbox::Form parse(std::initializer_list<std::pair<std::string, std::string>> fields) {
  return mbox::ParseFormGPG(formOf(fields), kSiteFields);
}

// Sends the process log to a temporary file for the life of the object.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()), previous_(base::processLogger().output()) {
    base::processLogger().setOutput(fileno(file_));
  }
  ~LogCapture() {
    base::processLogger().setOutput(previous_);
    std::fclose(file_);
  }
  std::string text() const {
    std::string out;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(fileno(file_), buffer, sizeof buffer, at);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  std::FILE* file_;
  int previous_;
};

TEST(ParseFormGPG, WorkedExample) {
  const mbox::Form form = parse({{"email", "visitor@example.org"},
                                 {"subject", ""},
                                 {"message", "Hi"},
                                 {"captchaid", "abc"},
                                 {"captchasolution", "123"},
                                 {"tarvo", "token"},
                                 {"phone", "123"}});
  EXPECT_EQ(form.Subject, "[New Message]");
  EXPECT_EQ(form.Message, "message: Hi\n\nAdditional:\nphone: 123\n");
  EXPECT_EQ(form.Email, "visitor@example.org");
  EXPECT_EQ(form.Name, "");
}

TEST(ParseFormGPG, SkipsTheNamedFieldsWhateverTheirCase) {
  const std::array<std::string_view, 2> skipped{"captchaId", "tarvo_website"};
  const mbox::Form form = mbox::ParseFormGPG(
      formOf({{"message", "m"}, {"CAPTCHAID", "1"}, {"Tarvo_Website", "x"}, {"tarvo", "t"}}), skipped);
  EXPECT_EQ(form.Message, "message: m\n\nAdditional:\ntarvo: t\n");
}

TEST(ParseFormGPG, FieldNamesAreLowerCased) {
  for (const char* name : {"EMAIL", "Email", "email", "EMA\u0130L"}) {
    EXPECT_EQ(parse({{name, "a@b.c"}}).Email, "a@b.c") << name;
  }
  EXPECT_EQ(parse({{"message", "m"}, {"Phone", "1"}}).Message, "message: m\n\nAdditional:\nphone: 1\n");
}

TEST(ParseFormGPG, LaterNameOfTheSameFieldWins) {
  EXPECT_EQ(parse({{"Email", "first@b.c"}, {"EMAIL", "second@b.c"}}).Email, "second@b.c");
}

TEST(ParseFormGPG, OnlyTheFirstValueCounts) {
  http::FormValues values;
  values.add("subject", "one");
  values.add("subject", "two");
  values.add("x", "1");
  values.add("x", "2");
  const mbox::Form form = mbox::ParseFormGPG(values, kSiteFields);
  EXPECT_EQ(form.Subject, "one");
  EXPECT_EQ(form.Message, "Message:\nx: 1\n");
}

TEST(ParseFormGPG, DefaultFieldsOnlyHaveNoAdditionalSection) {
  const mbox::Form form = parse({{"email", "a@b.c"},
                                 {"subject", "Hello"},
                                 {"message", "text"},
                                 {"captchaid", "id"},
                                 {"captchasolution", "42"},
                                 {"tarvo", "t"}});
  EXPECT_EQ(form.Subject, "Hello");
  EXPECT_EQ(form.Message, "message: text\n");
}

TEST(ParseFormGPG, AdditionalFieldsInOrderOfFirstAppearance) {
  EXPECT_EQ(parse({{"b", "2"}, {"a", "1"}}).Message, "Message:\nb: 2\na: 1\n");
  EXPECT_EQ(parse({{"x", "y"}}).Message, "Message:\nx: y\n");
  EXPECT_EQ(parse({}).Message, "");
}

// The sender: the email field's address alone, with the display name written beside it or,
// when filled in, the name field's.
TEST(ParseFormGPG, SenderFromTheEmailAndNameFields) {
  struct Case {
    std::initializer_list<std::pair<std::string, std::string>> fields;
    const char* email;
    const char* name;
  };
  const Case cases[] = {
      {{{"email", "Visitor \u0412\u0430\u0441\u044f <vasya@example.org>"}},
       "vasya@example.org",
       "Visitor \u0412\u0430\u0441\u044f"},
      {{{"email", "\"Lee, Ann\" <ann@b.c>"}}, "ann@b.c", "Lee, Ann"},
      {{{"email", "<ann@b.c>"}}, "ann@b.c", ""},
      // a bare address stays as written, for the address check to judge
      {{{"email", "ann@b.c"}}, "ann@b.c", ""},
      {{{"email", " Ann@B.c. "}}, " Ann@B.c. ", ""},
      {{{"email", "ann@b.c (Ann)"}}, "ann@b.c (Ann)", ""},
      {{{"email", "Ann <ann@b.c"}}, "Ann <ann@b.c", ""},
      {{{"email", "a@b.c, d@e.f>"}}, "a@b.c, d@e.f>", ""},
      {{{"email", "o'brien@b.c"}}, "o'brien@b.c", ""},
      // the name field names the sender in whichever order it comes; it never gives the address
      {{{"name", "Ann <b>Lee</b>"}, {"email", "ann@b.c"}}, "ann@b.c", "Ann <b>Lee</b>"},
      {{{"email", "Visitor <v@b.c>"}, {"name", "Ann"}}, "v@b.c", "Ann"},
      {{{"name", "Ann"}, {"email", "Visitor <v@b.c>"}}, "v@b.c", "Ann"},
      {{{"name", " "}, {"email", "Visitor <v@b.c>"}}, "v@b.c", "Visitor"},
      {{{"name", "x@y.z"}}, "", "x@y.z"},
      // no line break or control character reaches the name
      {{{"name", "Eve\r\nBcc: x@y.z\x01"}, {"email", "e@b.c"}}, "e@b.c", "Eve Bcc: x@y.z "},
      {{{"email", "\"Eve\\\001Bcc\" <e@b.c>"}}, "\"Eve\\\001Bcc\" <e@b.c>", ""},
      {{{"email", "Eve\r\n Bcc <e@b.c>"}}, "Eve\n Bcc <e@b.c>", ""},
      {{{"email", "a@b.c\r\nBcc: x@y.z"}}, "a@b.c\nBcc: x@y.z", ""},
  };
  for (const Case& c : cases) {
    const mbox::Form form = parse(c.fields);
    EXPECT_EQ(form.Email, c.email) << c.fields.begin()->second;
    EXPECT_EQ(form.Name, c.name) << c.fields.begin()->second;
  }
}

struct TextCase {
  const char* name;
  const char* field;
  std::string_view value;
  std::string mbox::Form::*member;
  const char* want;
};

class ParseKeepsText : public testing::TestWithParam<TextCase> {};

TEST_P(ParseKeepsText, Field) {
  const TextCase& c = GetParam();
  EXPECT_EQ(parse({{c.field, std::string(c.value)}}).*c.member, c.want);
}

// The visitor's text as written: no markup removed, no character references, nothing escaped;
// only NUL goes, CR LF and CR become LF, and the subject stays on one line.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseKeepsText,
    testing::Values(TextCase{"markup_and_ampersand", "message", "I <b>love</b> R&D &amp; &#39;", &mbox::Form::Message,
                             "message: I <b>love</b> R&D &amp; &#39;\n"},
                    TextCase{"script", "message", "a<script>alert(1)</script>b", &mbox::Form::Message,
                             "message: a<script>alert(1)</script>b\n"},
                    TextCase{"bracketed_address", "message", "write to <me@example.org>", &mbox::Form::Message,
                             "message: write to <me@example.org>\n"},
                    TextCase{"url", "message", "https://example.org/?a=1&b=2", &mbox::Form::Message,
                             "message: https://example.org/?a=1&b=2\n"},
                    TextCase{"crlf", "message", "one\r\ntwo\rthree\n\rfour", &mbox::Form::Message,
                             "message: one\ntwo\nthree\n\nfour\n"},
                    TextCase{"nul", "message", std::string_view("a\0b\0", 4), &mbox::Form::Message, "message: ab\n"},
                    TextCase{"message_controls", "message", "a\x01\t\x7f\u0085\u2028", &mbox::Form::Message,
                             "message: a\x01\t\x7f\u0085\u2028\n"},
                    TextCase{"subject_markup", "subject", "Q&A: a < b > c \"x\" 'y'", &mbox::Form::Subject,
                             "Q&A: a < b > c \"x\" 'y'"},
                    TextCase{"subject_line_breaks", "subject", "Hi\r\nBcc: x@y.z\rA\nB\tC\x0b\u2028D\u0085",
                             &mbox::Form::Subject, "Hi Bcc: x@y.z A B C  D "},
                    TextCase{"one_space_subject", "subject", " ", &mbox::Form::Subject, "[New Message]"},
                    TextCase{"line_break_subject", "subject", "\r\n", &mbox::Form::Subject, "[New Message]"},
                    TextCase{"two_space_subject", "subject", "  ", &mbox::Form::Subject, "  "},
                    TextCase{"additional_markup", "x", "<i>1</i> &lt;\r\n2", &mbox::Form::Message,
                             "Message:\nx: <i>1</i> &lt;\n2\n"},
                    TextCase{"additional_control", "x", "\x02", &mbox::Form::Message, "Message:\nx: \x02\n"}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST(ParseFormGPG, UnclosedScriptInAdditionalKeepsLaterLines) {
  const mbox::Form form = parse({{"message", "m"}, {"a", "1"}, {"b", "<script>x"}, {"c", "3"}});
  EXPECT_EQ(form.Message, "message: m\n\nAdditional:\na: 1\nb: <script>x\nc: 3\n");
}

TEST(ParseFormGPG, ParsingLogsNothing) {
  LogCapture log;
  EXPECT_EQ(parse({{"message", "plain"}}).Message, "message: plain\n");
  EXPECT_EQ(log.text(), "");
}

}  // namespace
