/*
 * Checks which handler the router picks for a method and path, how path templates match and yield
 * variables, and how unclean paths are redirected before routing. Handlers made by answer write
 * their number into the body, so a test reads from the response which route ran. siteRouter builds
 * a full route table whose registration order decides between matches, and dispatch sends one
 * request through a router. Most cases sit in value tables, with separate tests for order,
 * variables and redirects.
 */
#include "router/router.hpp"

#include "clean_path.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Routes are numbered from 1, which leaves 0 free for the not-found handler.
constexpr int kNotFound = 0;

// Sets only the body and leaves the status alone. That is why SiteRoutes expects 200 even where
// the not-found handler ran.
http::Handler answer(int index) {
  return [index](http::Request&, http::Response& response) { response.body = std::to_string(index); };
}

// The site's route table, numbered from 1 in registration order; ext is the
// text appended to the extra-files template.
router::Router siteRouter(std::string_view ext) {
  router::Router router;
  router.setNotFound(answer(kNotFound));
  int index = 0;
  auto add = [&](std::vector<std::string> methods, std::string_view pathTemplate) {
    // The number rises with each registration, so adding, removing or moving a route here
    // renumbers those after it and the expected values in the table below must follow.
    router.handle(std::move(methods), pathTemplate, answer(++index));
  };
  // An empty method list accepts any method.
  add({}, "/");
  // The outer braces mark the variable, and the inner pair belongs to its name, which is therefore
  // "{whatever}".
  add({}, "/{{whatever}}/send");
  add({"GET"}, "/favicon.ico");
  add({"GET"}, "/robots.txt");
  add({"GET"}, "/sitemap.xml");
  // These eleven suffixes take the numbers 6 to 16, so "/files/" below is 17.
  for (const char* suffix : {".css", ".js", ".png", ".jpg", ".jpeg", ".woff", ".ttf", ".txt", ".mp3", ".m3u", ".md"}) {
    add({"GET"}, std::string("/static/{dir}/{whatever}") + suffix);
  }
  add({"GET"}, "/files/");
  // ext goes in as template text, not as a literal: "{ext:pdf|txt|html}" becomes a second variable
  // with a pattern of its own.
  add({"GET"}, std::string("/files/{whatever}.") + std::string(ext));
  add({"GET"}, "/captcha/{captchacode}.png");
  add({"GET"}, "/captcha/download/{captchacode}.wav");
  add({"GET"}, "/captcha/{captchacode}.wav");
  return router;
}

// Starts from a fresh request and response each time, so no variables, headers or status carry
// over between calls.
http::Response dispatch(const router::Router& router, std::string method, std::string path, std::string rawQuery = "") {
  http::Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.rawQuery = std::move(rawQuery);
  http::Response response;
  router(request, response);
  return response;
}

struct RouteCase {
  std::string ext;
  std::string method;
  std::string path;
  int route;  // kNotFound for the not-found handler
};

// GoogleTest finds this overload by its name and uses it to print the parameter when a case fails.
void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.method << " " << c.path << " (ext " << c.ext << ")"; }

class SiteRoutes : public testing::TestWithParam<RouteCase> {};

TEST_P(SiteRoutes, PicksTheFirstMatchingRoute) {
  const auto& c = GetParam();
  auto router = siteRouter(c.ext);
  auto response = dispatch(router, c.method, c.path);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, std::to_string(c.route)) << c.method << " " << c.path << " with ext " << c.ext;
  // find names the route that answered, by its place from 0.
  http::Request request;
  request.method = c.method;
  request.path = c.path;
  const auto found = router.find(request);
  // find counts from 0 and the table from 1. For "/robots.txt" it returns 3, which becomes 4; no
  // route becomes kNotFound.
  EXPECT_EQ(found ? static_cast<int>(*found) + 1 : kNotFound, c.route);
}

// Outside braces the bars in "pdf|txt|html" are plain characters, so only a file name ending in
// that exact text matches. Inside a variable's pattern they separate choices. The unclosed
// "{ext:pdf" makes the whole route match nothing, and the request falls through to not found.
INSTANTIATE_TEST_SUITE_P(
    Table, SiteRoutes,
    testing::Values(
        // "/" and the submission route accept every method.
        RouteCase{"pdf", "GET", "/", 1}, RouteCase{"pdf", "POST", "/", 1}, RouteCase{"pdf", "DELETE", "/", 1},
        RouteCase{"pdf", "GET", "/ABC123/send", 2}, RouteCase{"pdf", "POST", "/ABC123/send", 2},
        RouteCase{"pdf", "GET", "/anything/send/", kNotFound}, RouteCase{"pdf", "POST", "/a/b/send", kNotFound},
        RouteCase{"pdf", "POST", "/send", kNotFound}, RouteCase{"pdf", "POST", "/{whatever}/send", 2},
        // Method lists compare exactly: HEAD is not GET, and case matters.
        RouteCase{"pdf", "GET", "/favicon.ico", 3}, RouteCase{"pdf", "HEAD", "/favicon.ico", kNotFound},
        RouteCase{"pdf", "get", "/favicon.ico", kNotFound}, RouteCase{"pdf", "GET", "/robots.txt", 4},
        RouteCase{"pdf", "POST", "/robots.txt", kNotFound}, RouteCase{"pdf", "GET", "/sitemap.xml", 5},
        RouteCase{"pdf", "GET", "/favicon.ico/", kNotFound}, RouteCase{"pdf", "GET", "/favicon.icon", kNotFound},
        // One directory segment between "/static/" and the name; literal dots.
        RouteCase{"pdf", "GET", "/static/css/site.css", 6}, RouteCase{"pdf", "GET", "/static/js/app.min.js", 7},
        RouteCase{"pdf", "GET", "/static/i/a.png", 8}, RouteCase{"pdf", "GET", "/static/i/a.jpg", 9},
        RouteCase{"pdf", "GET", "/static/i/a.jpeg", 10}, RouteCase{"pdf", "GET", "/static/f/a.woff", 11},
        RouteCase{"pdf", "GET", "/static/f/a.ttf", 12}, RouteCase{"pdf", "GET", "/static/t/a.txt", 13},
        RouteCase{"pdf", "GET", "/static/s/a.mp3", 14}, RouteCase{"pdf", "GET", "/static/s/a.m3u", 15},
        RouteCase{"pdf", "GET", "/static/d/a.md", 16}, RouteCase{"pdf", "GET", "/static/site.css", kNotFound},
        RouteCase{"pdf", "GET", "/static/a/b/site.css", kNotFound},
        RouteCase{"pdf", "GET", "/static/css/.css", kNotFound},
        RouteCase{"pdf", "GET", "/static/css/siteXcss", kNotFound},
        RouteCase{"pdf", "GET", "/static/css/site.CSS", kNotFound},
        RouteCase{"pdf", "GET", "/static/css/site.css.map", kNotFound},
        RouteCase{"pdf", "HEAD", "/static/css/site.css", kNotFound},
        // Extra files: the -ext value is template text.
        RouteCase{"pdf", "GET", "/files/", 17}, RouteCase{"pdf", "GET", "/files", kNotFound},
        RouteCase{"pdf", "GET", "/files/a.pdf", 18}, RouteCase{"pdf", "GET", "/files/a.PDF", kNotFound},
        RouteCase{"pdf", "GET", "/files/sub/a.pdf", kNotFound},
        RouteCase{"pdf|txt|html", "GET", "/files/a.pdf", kNotFound},
        RouteCase{"pdf|txt|html", "GET", "/files/a.pdf|txt|html", 18},
        RouteCase{"{ext:pdf|txt|html}", "GET", "/files/a.pdf", 18},
        RouteCase{"{ext:pdf|txt|html}", "GET", "/files/a.txt", 18},
        RouteCase{"{ext:pdf|txt|html}", "GET", "/files/a.html", 18},
        RouteCase{"{ext:pdf|txt|html}", "GET", "/files/a.htm", kNotFound},
        RouteCase{"{ext:pdf|txt|html}", "GET", "/files/a.pdfx", kNotFound},
        RouteCase{"{ext:pdf", "GET", "/files/a.pdf", kNotFound},
        // CAPTCHA media.
        RouteCase{"pdf", "GET", "/captcha/abc.png", 19}, RouteCase{"pdf", "GET", "/captcha/download/abc.wav", 20},
        RouteCase{"pdf", "GET", "/captcha/abc.wav", 21},
        RouteCase{"pdf", "GET", "/captcha/download/abc.png", kNotFound},
        RouteCase{"pdf", "POST", "/captcha/abc.png", kNotFound}, RouteCase{"pdf", "GET", "/captcha/.png", kNotFound},
        RouteCase{"pdf", "GET", "/elsewhere", kNotFound}));

TEST(Router, ExtractsVariablesIntoTheRequestContext) {
  router::Router router;
  router.handle({}, "/{{whatever}}/send", answer(1));
  // The pattern has a group of its own inside a. If groups were simply counted, b would receive
  // the text of that inner group instead of "z".
  router.handle({}, "/g/{a:(x|y)+}/{b}", answer(2));
  http::Request request;
  request.method = "POST";
  request.path = "/ABC123/send";
  http::Response response;
  // Before any routing, asking for a variable gives an empty string rather than failing.
  EXPECT_EQ(router::variable(request, "{whatever}"), "");
  router(request, response);
  EXPECT_EQ(router::variable(request, "{whatever}"), "ABC123");
  EXPECT_EQ(router::variable(request, "whatever"), "");

  // A pattern's own groups do not shift the variables after it.
  request.path = "/g/xyx/z";
  // The same request goes through a second time, so the variables of the new route must be
  // readable after those of the first.
  router(request, response);
  EXPECT_EQ(router::variable(request, "a"), "xyx");
  EXPECT_EQ(router::variable(request, "b"), "z");
}

struct TemplateCase {
  std::string pathTemplate;
  std::string path;
  bool matches;
};

// Names the template and path in GoogleTest's failure output.
void PrintTo(const TemplateCase& c, std::ostream* out) { *out << c.pathTemplate << " vs " << c.path; }

class Templates : public testing::TestWithParam<TemplateCase> {};

// Each case has a router with a single route, so the body is "1" on a match and "0" from the
// not-found handler otherwise.
TEST_P(Templates, MatchTheWholePath) {
  const auto& c = GetParam();
  router::Router router;
  router.setNotFound(answer(kNotFound));
  router.handle({}, c.pathTemplate, answer(1));
  EXPECT_EQ(dispatch(router, "GET", c.path).body, c.matches ? "1" : "0") << c.pathTemplate << " vs " << c.path;
}

// "/ab{x:.*}ba" needs at least five characters, three before the variable and two after. "/aba"
// has four, so the two literal ends may not share the b; "/abba" fits with x empty. The pattern
// "a)(b" would balance if pasted between brackets, yet it is invalid by itself and must make the
// template match nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, Templates,
    testing::Values(
        // Regular-expression characters outside braces are literal.
        TemplateCase{"/a.b", "/a.b", true}, TemplateCase{"/a.b", "/aXb", false}, TemplateCase{"/a+b", "/a+b", true},
        TemplateCase{"/a+b", "/aab", false}, TemplateCase{"/(x)|y", "/(x)|y", true},
        TemplateCase{"/(x)|y", "/x", false}, TemplateCase{"/$^*?[]\\", "/$^*?[]\\", true},
        // Anchored at both ends.
        TemplateCase{"/a", "/a/", false}, TemplateCase{"/a/", "/a", false}, TemplateCase{"/a", "/xa", false},
        // Patterns, nested braces inside a pattern, the default pattern.
        TemplateCase{"/n/{id:[0-9]+}", "/n/123", true}, TemplateCase{"/n/{id:[0-9]+}", "/n/12a", false},
        TemplateCase{"/r/{x:[a-z]{2}}", "/r/ab", true}, TemplateCase{"/r/{x:[a-z]{2}}", "/r/abc", false},
        TemplateCase{"/p/{x:.*}", "/p/a/b/c", true}, TemplateCase{"/p/{x}", "/p/a/b", false},
        TemplateCase{"/e/{x:a|b}c", "/e/bc", true}, TemplateCase{"/e/{x:a|b}c", "/e/b", false},
        TemplateCase{"/u/{x}", "/u/\xc3\xa9t\xc3\xa9", true},
        // Variables that may be empty, and literal ends that would overlap.
        TemplateCase{"/p/{x:.*}", "/p/", true}, TemplateCase{"/{x:a*}b", "/b", true},
        TemplateCase{"/{x}/send", "/send", false}, TemplateCase{"/ab{x:.*}ba", "/aba", false},
        TemplateCase{"/ab{x:.*}ba", "/abba", true},
        // Invalid templates never match, not even their literal text.
        TemplateCase{"/a/{", "/a/{", false}, TemplateCase{"/a/}", "/a/}", false}, TemplateCase{"/a/{}", "/a/{}", false},
        TemplateCase{"/a/{:x}", "/a/x", false}, TemplateCase{"/a/{x:}", "/a/x", false},
        TemplateCase{"/a/{x:(}", "/a/(", false}, TemplateCase{"/a/{x:a)(b}", "/a/ab", false},
        TemplateCase{"/a/{{x}", "/a/x", false}));

TEST(Router, InertRouteKeepsItsPlaceInTheOrder) {
  router::Router router;
  router.setNotFound(answer(kNotFound));
  // The unclosed brace makes this route match nothing, not even its own text. The route after it
  // still takes the request, with "{broken" as the value of x.
  router.handle({}, "/{broken", answer(1));
  router.handle({}, "/{x}", answer(2));
  EXPECT_EQ(dispatch(router, "GET", "/{broken").body, "2");
}

TEST(Router, EmptyMethodListAcceptsAnyMethodAndListsAnyOfTheirMethods) {
  router::Router router;
  router.setNotFound(answer(kNotFound));
  // Both routes have the same path. A method that the first does not list moves the search on to
  // the second, and one that neither lists ends in the not-found handler.
  router.handle({"PUT", "PATCH"}, "/x", answer(1));
  router.handle({"GET"}, "/x", answer(2));
  EXPECT_EQ(dispatch(router, "PATCH", "/x").body, "1");
  EXPECT_EQ(dispatch(router, "GET", "/x").body, "2");
  EXPECT_EQ(dispatch(router, "POST", "/x").body, "0");
}

// With no handler set, the router itself fills in the status and the plain text body.
TEST(Router, WithoutNotFoundHandlerAnswers404) {
  router::Router router;
  auto response = dispatch(router, "GET", "/nothing");
  EXPECT_EQ(response.status, 404u);
  EXPECT_EQ(response.body, "404 page not found\n");
}

struct CleanCase {
  std::string path;
  std::string rawQuery;
  std::string location;  // empty: the path is clean and routed
};

void PrintTo(const CleanCase& c, std::ostream* out) { *out << testing::PrintToString(c.path) << " ?" << c.rawQuery; }

class Cleaning : public testing::TestWithParam<CleanCase> {};

// A clean path must be answered by a handler with status 200 and no Location. Any other must give
// an empty 301 to the expected place, with its query kept.
TEST_P(Cleaning, RedirectsToTheCleanPath) {
  const auto& c = GetParam();
  auto router = siteRouter("pdf");
  auto response = dispatch(router, "GET", c.path, c.rawQuery);
  if (c.location.empty()) {
    EXPECT_EQ(response.status, 200u) << c.path;
    EXPECT_EQ(response.headers.count("Location"), 0u);
    return;
  }
  EXPECT_EQ(response.status, 301u) << c.path;
  http::Request request;
  request.method = "GET";
  request.path = c.path;
  // No route answers such a path, so find must not name one, even if the cleaned path would match.
  EXPECT_EQ(router.find(request), std::nullopt) << "the router answers a path it cleans itself";
  EXPECT_EQ(response.headers.get("Location"), c.location);
  EXPECT_EQ(response.body, "");
  // The bytes are compared as unsigned: where char is signed, one such as 0xff would be negative
  // and wrongly count as below 0x20.
  for (char ch : std::string(response.headers.get("Location"))) {
    EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << "control character in Location";
  }
}

// In a path, "?" and "#" become %3F and %23, or the rest would be read as a query or fragment.
// Line breaks become %0D%0A in path and query alike, so they cannot start a new header, while an
// existing escape such as %20 in the query is left as it is. Names like ".x" and "..y" are
// ordinary segments; only "." and ".." alone are resolved.
INSTANTIATE_TEST_SUITE_P(
    Table, Cleaning,
    testing::Values(CleanCase{"/static//css/site.css", "", "/static/css/site.css"},
                    CleanCase{"/static//css/site.css", "a=1&b=%202", "/static/css/site.css?a=1&b=%202"},
                    CleanCase{"", "", "/"}, CleanCase{"static/css/site.css", "", "/static/css/site.css"},
                    CleanCase{"//", "", "/"}, CleanCase{"/a/./b", "", "/a/b"}, CleanCase{"/a/../b", "", "/b"},
                    CleanCase{"/../../x", "", "/x"}, CleanCase{"/a/.", "", "/a"}, CleanCase{"/a/..", "", "/"},
                    CleanCase{"/a//", "", "/a/"}, CleanCase{"/files/./", "", "/files/"}, CleanCase{"/a/b/", "", ""},
                    CleanCase{"/", "", ""}, CleanCase{"/.x/..y", "", ""},
                    // The Location never carries what the request smuggled in.
                    CleanCase{"/a\r\nSet-Cookie: x=1//b", "", "/a%0D%0ASet-Cookie:%20x=1/b"},
                    CleanCase{"//x", "q=\r\nEvil: 1\x7f", "/x?q=%0D%0AEvil:%201%7F"},
                    CleanCase{"//a?b#c\xff", "", "/a%3Fb%23c%FF"}));

// Every path of up to seven of "/", "." and "a": the router's quick test of a clean path
// agrees with cleaning it.
TEST(CleanPath, IsCleanExactlyWhenCleaningChangesNothing) {
  std::vector<std::string> paths{""};
  // begin and end bound the paths of the current length, and each of them is extended by all three
  // characters. The lengths 0 to 7 give 1 + 3 + 9 and so on up to 2187, together 3280 paths.
  for (std::size_t begin = 0, length = 0; length < 7; ++length) {
    const std::size_t end = paths.size();
    // Works by index because push_back may move the vector's storage, which would invalidate
    // iterators.
    for (std::size_t i = begin; i < end; ++i)
      for (char c : {'/', '.', 'a'}) paths.push_back(paths[i] + c);
    begin = end;
  }
  // isClean must be true exactly when cleanPath returns its input. If it passed an unclean path,
  // that path would be routed without a redirect.
  for (const auto& path : paths) EXPECT_EQ(router::isClean(path), router::cleanPath(path) == path) << path;
}

TEST(Router, CleaningRedirectsEveryMethodBeforeRouting) {
  auto router = siteRouter("pdf");
  for (const char* method : {"GET", "HEAD", "POST"}) {
    // The cleaned path has a route that takes all three methods, but the redirect comes first, so
    // no handler runs, not even for POST.
    auto response = dispatch(router, method, "/x/../ABC/send");
    EXPECT_EQ(response.status, 301u) << method;
    EXPECT_EQ(response.headers.get("Location"), "/ABC/send");
  }
}

TEST(Router, AbsoluteFormTargetKeepsSchemeAndHostInLocation) {
  auto router = siteRouter("pdf");
  http::Request request;
  request.method = "GET";
  // With a scheme and authority set, the Location must be a full URL with the host and port, not
  // just the path "/a/b".
  request.scheme = "http";
  request.authority = "example.com:8080";
  request.path = "/a//b";
  http::Response response;
  router(request, response);
  EXPECT_EQ(response.status, 301u);
  EXPECT_EQ(response.headers.get("Location"), "http://example.com:8080/a/b");
}

}  // namespace
