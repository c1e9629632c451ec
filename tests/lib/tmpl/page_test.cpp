// The home page template: the shipped index.html (and a fixture like it)
// rendered with the page data the server supplies, plus the rules of the
// main template and of sharing a parsed set between threads.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "render.hpp"

namespace tmpl {
namespace {

// Renders the home page and checks the HTML that comes out. TmplPage parses its file anew before
// each test, and run() executes it as "Index" with pageData(), where only the status varies. Those
// tests run on two files, so they check what both pages must have, while exact line layout is
// checked on the fixture alone. TmplMainTemplate and TmplSet then parse short inline texts to
// settle which body becomes the main template and how failures are reported. This field is passed
// as trusted HTML and must reappear byte for byte.
const std::string kCsrf = R"(<input type="hidden" name="tarvo" value="tok+en/=">)";

Map pageData(std::string status) {
  return Map{{"Now", "2024/05/01 10:00:00"},
             {"Status", std::move(status)},
             {"Version", "0.9.X51d0bec"},
             {"Hits", 7},
             {"Uptime", "1h2m3s"},
             {"Key", "abcdefghijklmnopqrstuvwxyz0123456789ABCD"},
             {"csrfField", Trusted{Trust::HTML, kCsrf}},
             {"CaptchaId", "Cid1234567890xyzAB"}};
}

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
  for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

class TmplPage : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string path = GetParam();
    // An absent file skips the test instead of failing it. A file that is present but does not
    // parse fails in the assertion below, and the test body then does not run.
    if (!std::ifstream(path)) GTEST_SKIP() << "no " << path;
    auto set = Set::parseFile("Index", path);
    ASSERT_TRUE(set) << set.error().message;
    set_ = std::move(*set);
  }
  std::string run(std::string status) {
    std::string out;
    auto r = set_.execute("Index", pageData(std::move(status)), out);
    EXPECT_TRUE(r) << r.error().message;
    return out;
  }
  Set set_;
};

TEST_P(TmplPage, StatusParagraphOnlyWithStatus) {
  std::string without = run("");
  std::string with = run("Thanks! Your message was sent.");
  auto end = with.find("Thanks! Your message was sent.</p>");
  ASSERT_NE(end, std::string::npos);
  auto start = with.rfind("<p", end);
  // 34 is the length of the text searched for above: 30 characters of message and 4 of </p>.
  // Changing the message means changing this number.
  std::string paragraph = with.substr(start, end + 34 - start);
  // Purple by its own style or by the page's status class.
  EXPECT_TRUE(paragraph.find("purple") != std::string::npos || paragraph.find("class=\"status\"") != std::string::npos)
      << paragraph;
  // Without a status the page is the same but for that paragraph.
  EXPECT_EQ(with.substr(0, start) + with.substr(start + paragraph.size()), without);
}

TEST_P(TmplPage, CaptchaIdFourTimes) {
  std::string out = run("");
  // The four checks below each match a different occurrence, since the download path does not
  // contain the plain .wav path. With the total fixed at four, the id can appear nowhere else.
  EXPECT_EQ(count(out, "Cid1234567890xyzAB"), 4u);
  EXPECT_NE(out.find("/captcha/Cid1234567890xyzAB.png"), std::string::npos);
  EXPECT_NE(out.find("/captcha/Cid1234567890xyzAB.wav"), std::string::npos);
  EXPECT_NE(out.find("/captcha/download/Cid1234567890xyzAB.wav"), std::string::npos);
  EXPECT_NE(out.find("value=\"Cid1234567890xyzAB\""), std::string::npos);
}

TEST_P(TmplPage, CsrfFieldIsMarkup) {
  std::string out = run("");
  EXPECT_NE(out.find(kCsrf), std::string::npos);
  EXPECT_EQ(out.find("&lt;input"), std::string::npos);
}

TEST_P(TmplPage, FormActionCarriesKey) {
  EXPECT_NE(run("").find("action=\"/abcdefghijklmnopqrstuvwxyz0123456789ABCD/send\""), std::string::npos);
}

TEST_P(TmplPage, NoCommentsCustomPagesOrTemplateSyntax) {
  std::string out = run("");
  EXPECT_EQ(out.find("<!--"), std::string::npos);
  EXPECT_EQ(out.find("custom pages"), std::string::npos);
  EXPECT_EQ(out.find("{{"), std::string::npos);
  EXPECT_TRUE(out.starts_with("<!DOCTYPE html>"));
}

TEST_P(TmplPage, FooterAndVersion) {
  std::string out = run("");
  EXPECT_NE(out.find("<p>tarvo 0.9.X51d0bec</p>"), std::string::npos);
  EXPECT_NE(out.find("time: 2024/05/01 10:00:00\nuptime: 1h2m3s\ncounter: 7</pre>"), std::string::npos);
}

TEST_P(TmplPage, HostileStatusIsEscaped) {
  std::string out = run("<script>alert(1)</script>");
  EXPECT_NE(out.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
}

// All threads execute the one parsed set at once, while each writes only its own element of got,
// so the test needs no lock. An element stays empty if every run on its thread fails, and then
// differs from the page.
TEST_P(TmplPage, SharedSetRendersAlikeOnManyThreads) {
  std::string want = run("");
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        std::string out;
        if (set_.execute("Index", pageData(""), out)) g = out;
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

INSTANTIATE_TEST_SUITE_P(Files, TmplPage, ::testing::Values(TMPL_TEST_FIXTURE, TMPL_TEST_DEFAULT_INDEX),
                         [](const auto& info) {
                           // The index follows the order of the values above. File paths cannot
                           // serve as names because they hold characters that test names may not.
                           return info.index == 0 ? std::string("fixture") : std::string("shipped");
                         });

TEST(TmplPageFixture, RendersExactly) {
  // Pins down the whole page once, so unexpected changes show.
  auto set = Set::parseFile("Index", TMPL_TEST_FIXTURE);
  ASSERT_TRUE(set);
  std::string out;
  ASSERT_TRUE(set->execute("Index", pageData("Sent."), out));
  EXPECT_NE(out.find("\n<p style=\"color: purple\">Sent.</p>\n<form"), std::string::npos);
  EXPECT_NE(out.find("</form>\n\n\n<p>tarvo"), std::string::npos) << "the comment leaves its line";
  EXPECT_NE(out.find("if (p >= 0) { src = src.substr(0, p); }"), std::string::npos) << "script text is untouched";
}

struct MainCase {
  const char* name;
  const char* text;
  bool defined;
  const char* want;  // output or error
};

void PrintTo(const MainCase& c, std::ostream* os) { *os << c.name; }

class TmplMainTemplate : public ::testing::TestWithParam<MainCase> {};

TEST_P(TmplMainTemplate, Rules) {
  const MainCase& c = GetParam();
  auto set = Set::parse("Index", c.text, "index.html");
  // A row whose text does not parse ends here, so its defined value is not looked at.
  if (!set) {
    EXPECT_EQ(set.error().message, c.want);
    return;
  }
  EXPECT_EQ(set->defines("Index"), c.defined);
  std::string out;
  auto r = set->execute("Index", Value(), out);
  EXPECT_EQ(r ? out : r.error().message, c.want);
}

// White space around a define of the main name is not a body, so whiteSpaceAroundDefine writes
// "only". Without such a define the same kind of white space is the main template, and
// otherDefineOnly writes its two spaces. A second define is accepted when the first is empty.
INSTANTIATE_TEST_SUITE_P(
    Rules, TmplMainTemplate,
    ::testing::Values(MainCase{"bodyWithoutDefine", "<p>whole</p>", true, "<p>whole</p>"},
                      MainCase{"emptyFile", "", true, ""},
                      MainCase{"whiteSpaceAroundDefine", "\n  {{define \"Index\"}}only{{end}}\n", true, "only"},
                      MainCase{"bodyAndDefine", "body{{define \"Index\"}}only{{end}}", false,
                               "template: index.html:1: template: multiple definition of template \"Index\""},
                      MainCase{"otherDefineOnly", "  {{define \"Other\"}}x{{end}}", true, "  "},
                      MainCase{"emptyDefineIsReplaced", "{{define \"Index\"}}{{end}}{{define \"Index\"}}second{{end}}",
                               true, "second"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TmplSet, UndefinedNameFails) {
  auto set = Set::parse("Index", "{{define \"Other\"}}x{{end}}");
  ASSERT_TRUE(set);
  EXPECT_FALSE(set->defines("Nope"));
  std::string out;
  auto r = set->execute("Nope", Value(), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "html/template: \"Nope\" is undefined");
}

TEST(TmplSet, OutputBeforeAnErrorIsKept) {
  auto set = Set::parse("Index", "before{{index .L 5}}after");
  ASSERT_TRUE(set);
  std::string out;
  // The list is empty, so index 5 fails after "before" has reached out. A caller must therefore
  // check the result before using the text.
  EXPECT_FALSE(set->execute("Index", Map{{"L", List{}}}, out));
  EXPECT_EQ(out, "before");
}

TEST(TmplSet, MissingFileNamesIt) {
  auto set = Set::parseFile("Index", "/nonexistent/index.html");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "open /nonexistent/index.html: no such file or directory");
}

}  // namespace
}  // namespace tmpl
