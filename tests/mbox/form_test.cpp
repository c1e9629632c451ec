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
  EXPECT_EQ(form.Message, "message: Hi\n\n<br>Additional:\n<br>phone: 123\n");
  EXPECT_EQ(form.Email, "visitor@example.org");
  EXPECT_EQ(form.Name, "");
}

TEST(ParseFormGPG, SkipsTheNamedFieldsWhateverTheirCase) {
  const std::array<std::string_view, 2> skipped{"captchaId", "tarvo_website"};
  const mbox::Form form = mbox::ParseFormGPG(
      formOf({{"message", "m"}, {"CAPTCHAID", "1"}, {"Tarvo_Website", "x"}, {"tarvo", "t"}}), skipped);
  EXPECT_EQ(form.Message, "message: m\n\n<br>Additional:\n<br>tarvo: t\n");
}

TEST(ParseFormGPG, FieldNamesAreLowerCased) {
  for (const char* name : {"EMAIL", "Email", "email", "EMA\u0130L"}) {
    EXPECT_EQ(parse({{name, "a@b.c"}}).Email, "a@b.c") << name;
  }
  EXPECT_EQ(parse({{"message", "m"}, {"Phone", "1"}}).Message, "message: m\n\n<br>Additional:\n<br>phone: 1\n");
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
  EXPECT_EQ(form.Message, "Message:\n<br>x: 1\n");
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
  EXPECT_EQ(parse({{"b", "2"}, {"a", "1"}}).Message, "Message:\n<br>b: 2\na: 1\n");
  EXPECT_EQ(parse({{"x", "y"}}).Message, "Message:\n<br>x: y\n");
  EXPECT_EQ(parse({}).Message, "");
}

TEST(ParseFormGPG, NameFillsNameNotEmail) {
  const mbox::Form form = parse({{"name", "Ann <b>Lee</b>"}, {"email", "ann@b.c"}});
  EXPECT_EQ(form.Name, "Ann Lee");
  EXPECT_EQ(form.Email, "ann@b.c");
}

struct SanitiseCase {
  const char* name;
  const char* field;
  const char* value;
  std::string mbox::Form::*member;
  const char* want;
};

class ParseSanitises : public testing::TestWithParam<SanitiseCase> {};

TEST_P(ParseSanitises, Field) {
  const SanitiseCase& c = GetParam();
  EXPECT_EQ(parse({{c.field, c.value}}).*c.member, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSanitises,
    testing::Values(
        SanitiseCase{"bold_and_ampersand", "message", "I <b>love</b> R&D", &mbox::Form::Message,
                     "message: I love R&amp;D\n"},
        SanitiseCase{"script", "message", "a<script>alert(1)</script>b", &mbox::Form::Message, "message: ab\n"},
        SanitiseCase{"crlf", "message", "one\r\ntwo\rthree", &mbox::Form::Message, "message: one\ntwo\nthree\n"},
        SanitiseCase{"apostrophe_in_address", "email", "o'brien@b.c", &mbox::Form::Email, "o&#39;brien@b.c"},
        SanitiseCase{"one_space_subject", "subject", " ", &mbox::Form::Subject, "[New Message]"},
        SanitiseCase{"two_space_subject", "subject", "  ", &mbox::Form::Subject, "  "},
        SanitiseCase{"subject_markup", "subject", "<i>Hi</i> & bye", &mbox::Form::Subject, "Hi &amp; bye"},
        // The visitor's control characters reach the record; the mailbox writer mends the subject.
        SanitiseCase{"subject_control", "subject", "A\013B", &mbox::Form::Subject, "A\013B"},
        SanitiseCase{"message_controls", "message", "a\x01<b>\x7f</b>\u0085", &mbox::Form::Message,
                     "message: a\x01\x7f\u0085\n"},
        SanitiseCase{"additional_control", "x", "\x02", &mbox::Form::Message, "Message:\n<br>x: \x02\n"}),
    [](const testing::TestParamInfo<SanitiseCase>& info) { return std::string(info.param.name); });

TEST(ParseFormGPG, UnclosedScriptInAdditionalRemovesLaterLines) {
  const mbox::Form form = parse({{"message", "m"}, {"a", "1"}, {"b", "<script>x"}, {"c", "3"}});
  EXPECT_EQ(form.Message, "message: m\n\n<br>Additional:\n<br>a: 1\nb: ");
}

TEST(ParseFormGPG, ParsingLogsNothing) {
  LogCapture log;
  EXPECT_EQ(parse({{"message", "plain"}}).Message, "message: plain\n");
  EXPECT_EQ(log.text(), "");
}

}  // namespace
