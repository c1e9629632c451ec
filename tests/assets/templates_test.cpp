// The built-in page templates, parsed and run by the template engine as the home page does.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "assets/bindata.hpp"
#include "tmpl/template.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Distinctive enough that counting it in a page finds just the places where the template inserts
// CaptchaId. The input below it holds quotes and angle brackets, so an escaped copy would no
// longer match.
constexpr const char* captchaId = "Zq3CaptchaIdentifier";
constexpr const char* csrfInput = R"(<input type="hidden" name="tarvo" value="masked+token/==">)";

// Values for one page; the tests vary just the status, and an empty one must leave the status
// paragraph out. Key is forty times "k", which the form's action has to repeat between "/" and
// "/send". csrfField is marked as trusted HTML so that it goes in as markup, whereas the plain
// strings are escaped.
tmpl::Map pageData(std::string status) {
  return {{"Now", "Tue Jun 7 07:47:42 2016"},
          {"Status", std::move(status)},
          {"Version", "0.9.test"},
          {"Hits", std::int64_t{7}},
          {"Uptime", "3m7.25s"},
          {"Key", std::string(40, 'k')},
          {"csrfField", tmpl::Trusted{tmpl::Trust::HTML, csrfInput}},
          {"CaptchaId", captchaId}};
}

// Uses EXPECT because gtest's ASSERT macros can't stand in a function that returns a value. A
// missing asset is recorded as a failure and parsed as empty text.
std::string render(const std::string& file, const std::string& name, const tmpl::Map& data) {
  auto text = assets::Asset("templates/" + file);
  EXPECT_TRUE(text.has_value());
  auto set = tmpl::Set::parse(name, text.value_or(""), file);
  EXPECT_TRUE(set.has_value()) << (set ? "" : set.error().message);
  // Without a set there is nothing to run, so the caller gets an empty page and its own checks
  // fail as well.
  if (!set) return {};
  std::string out;
  auto done = set->execute(name, data, out);
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().message);
  return out;
}

// Counts matches that don't overlap, as the search goes on behind the last match: "aa" is found
// twice in "aaaa". The part must not be empty, or the search would stay at the same place for
// ever.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(IndexTemplate, RendersThePageParts) {
  const std::string page = render("index.html", "Index", pageData(""));
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_THAT(page, HasSubstr(R"(action="/kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk/send")"));
  EXPECT_THAT(page, HasSubstr(csrfInput));  // markup, not escaped text
  EXPECT_EQ(count(page, captchaId), 4u);    // image, audio, download link, hidden field
  // The target of the "#contact" redirect, by id for browsers and by name for older readers.
  EXPECT_THAT(page, HasSubstr(R"(<a id="contact" name="contact"></a>)"));
  EXPECT_THAT(page, HasSubstr("<p>tarvo 0.9.test</p>"));
  EXPECT_THAT(page, HasSubstr("counter: 7"));
  EXPECT_THAT(page, HasSubstr("uptime: 3m7.25s"));
  // With an empty status there is no paragraph at all, not an empty one. The lines after it check
  // that no HTML comment and no unreplaced "@...@" marker reaches the page.
  EXPECT_THAT(page, Not(HasSubstr("class=\"status\"")));
  EXPECT_THAT(page, Not(HasSubstr("custom pages!")));
  EXPECT_THAT(page, Not(HasSubstr("<!--")));
  EXPECT_THAT(page, Not(HasSubstr("@TARVO_SOURCE_URL@")));
  for (const char* function :
       {"function setSrcQuery(e, q)", "function reload()", "function playAudio()", "function changeLang()"}) {
    EXPECT_THAT(page, HasSubstr(function));
  }
}

// The draft stays in the tab's session storage, and a page from the back/forward cache reloads.
TEST(IndexTemplate, ScriptKeepsADraftAndReloadsFromTheCache) {
  const std::string page = render("index.html", "Index", pageData(""));
  // Takes the text from the last plain script tag onwards, so the checks below don't see earlier
  // markup. Without such a tag, substr throws and the test fails.
  const std::string script = page.substr(page.rfind("<script>"));
  for (const char* part : {"window.sessionStorage", R"(["email", "subject", "message"])", "store.removeItem(place)",
                           R"(addEventListener("input")", R"(addEventListener("pageshow")", "event.persisted"})
    EXPECT_THAT(script, HasSubstr(part));
  // The draft must not outlast the tab or leave it, so the script may not name longer-lived
  // storage, cookies or requests.
  for (const char* elsewhere : {"localStorage", "document.cookie", "fetch(", "XMLHttpRequest"})
    EXPECT_THAT(script, Not(HasSubstr(elsewhere)));
}

TEST(IndexTemplate, ShowsAndEscapesTheStatus) {
  const std::string page = render("index.html", "Index", pageData("Your message was not sent: <b>Bad</b>"));
  // The tags in the status come out as text, while the paragraph around them is the template's own
  // markup.
  EXPECT_THAT(page, HasSubstr("<p class=\"status\">Your message was not sent: &lt;b&gt;Bad&lt;/b&gt;</p>"));
}

// A text input that people neither see, reach nor have filled in for them.
void expectHoneypot(const std::string& page) {
  const auto at = page.find(R"(name="tarvo_website")");
  ASSERT_NE(at, std::string::npos);
  // Cuts out the whole tag: back from the name to its "<input", forward to the closing ">". The +
  // 1 keeps that ">": from 100 to 180 makes 81 characters.
  const std::string input = page.substr(page.rfind("<input", at), page.find('>', at) - page.rfind("<input", at) + 1);
  for (const char* attribute : {R"(type="text")", R"(aria-hidden="true")", R"(tabindex="-1")", R"(autocomplete="off")"})
    EXPECT_THAT(input, HasSubstr(attribute));
  const std::string before = page.substr(0, at);
  // The last "<div" before the field is taken as its box, so the field has to stay directly inside
  // the hidden one.
  const std::string box = before.substr(before.rfind("<div"));
  EXPECT_THAT(box, HasSubstr(R"(aria-hidden="true")"));
}

TEST(IndexTemplate, HidesTheHoneypotOffScreen) {
  const std::string page = render("index.html", "Index", pageData(""));
  expectHoneypot(page);
  EXPECT_THAT(page, HasSubstr(R"(<div class="away" aria-hidden="true">)"));
  EXPECT_THAT(page, HasSubstr(".away { position: absolute; left: -10000px;"));
}

TEST(ContactTemplate, IsTheFormFragment) {
  const std::string form = render("form.html", "Contact", pageData(""));
  EXPECT_TRUE(form.starts_with("<!DOCTYPE html>"));
  EXPECT_THAT(form, HasSubstr(csrfInput));
  // The raw string needs the delimiter x because changeLang()" contains the two characters that
  // would otherwise end it.
  EXPECT_THAT(form, HasSubstr(R"x(<select id="lang" onchange="changeLang()")x"));
  // The fragment calls changeLang() but brings no script, so a page that embeds it has to define
  // that function.
  EXPECT_THAT(form, Not(HasSubstr("<script")));
  EXPECT_EQ(count(form, captchaId), 4u);
  expectHoneypot(form);
  EXPECT_THAT(form, HasSubstr(R"(<div style="position: absolute; left: -10000px;)"));
}

TEST(ErrorTemplate, InsertsTheError) {
  EXPECT_THAT(render("error.html", "Error", {{"err", "disk <full>"}}), HasSubstr("(disk &lt;full&gt;)"));
}

TEST(Templates, EachFileIsOneDefinition) {
  for (const auto& [file, name] :
       {std::pair{"index.html", "Index"}, {"form.html", "Contact"}, {"error.html", "Error"}}) {
    const std::string text = *assets::Asset(std::string("templates/") + file);
    // Text outside the definition would not belong to the named template, so the file must begin
    // with the define and finish with its end. The names are those that the tests above pass to
    // render().
    EXPECT_TRUE(text.starts_with(std::string("{{define \"") + name + "\"}}")) << file;
    EXPECT_TRUE(text.ends_with("{{end}}\n")) << file;
    EXPECT_EQ(count(text, "{{define"), 1u) << file;
  }
}

}  // namespace
