/*
 * Calls the redirect, error and status text helpers on plain request and response objects, with no
 * server running. A table covers how a target is resolved against the request path; the remaining
 * tests fix when a body and a content type are written.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/handler.hpp"

namespace {

// The path is that of the request, the url is the target passed to redirect, and the location is
// the header expected from the two.
struct RedirectCase {
  std::string method;
  std::string path;
  std::string url;
  std::string location;
};

class RedirectTest : public testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectTest, LocationLikeThePlatform) {
  const auto& c = GetParam();
  http::Request request;
  request.method = c.method;
  request.path = c.path;
  http::Response response;
  http::redirect(request, response, c.url, 302);
  EXPECT_EQ(response.status, 302u);
  EXPECT_EQ(response.headers.get("Location"), c.location);
}

// Relative targets replace the last path segment: "c" from /a/b gives /a/c. Surplus ".." steps
// stop at the root, and dots inside a query are left alone. Targets with a host or a bad escape
// pass through unchanged, but "///x/../y" has an empty host and is cleaned to /y. Bytes outside
// ASCII are escaped in lower-case hex.
INSTANTIATE_TEST_SUITE_P(
    Table, RedirectTest,
    testing::Values(RedirectCase{"GET", "/a/b", "/?status=0&r=3#contact", "/?status=0&r=3#contact"},
                    RedirectCase{"GET", "/a/b", "c", "/a/c"}, RedirectCase{"GET", "/a/b/", "../c/", "/a/c/"},
                    RedirectCase{"GET", "/a/b", "../../../x?y=/../z", "/x?y=/../z"},
                    RedirectCase{"GET", "/", "//example.com/x/../y", "//example.com/x/../y"},
                    RedirectCase{"GET", "/", "///x/../y", "/y"},
                    RedirectCase{"GET", "/", "http://example.com/a/../b", "http://example.com/a/../b"},
                    RedirectCase{"GET", "/", "/bad%zz/../x", "/bad%zz/../x"},
                    RedirectCase{"GET", "/", "/caf\xC3\xA9", "/caf%c3%a9"}, RedirectCase{"GET", "/dir/", "", "/dir/"},
                    RedirectCase{"POST", "/a//b", "./", "/a/"}));

TEST(Redirect, GetHasTheShortHtmlBody) {
  http::Request request;
  request.method = "GET";
  request.path = "/";
  http::Response response;
  http::redirect(request, response, "/?a=1&b=<2>", 301);
  EXPECT_EQ(response.headers.get("Content-Type"), "text/html; charset=utf-8");
  // The target is escaped for HTML here, while Location carries it as a URL.
  EXPECT_EQ(response.body, "<a href=\"/?a=1&amp;b=&lt;2&gt;\">Moved Permanently</a>.\n\n");
}

TEST(Redirect, HeadAndPostHaveNoBody) {
  for (std::string method : {"HEAD", "POST"}) {
    http::Request request;
    request.method = method;
    request.path = "/";
    http::Response response;
    http::redirect(request, response, "/x", 302);
    EXPECT_EQ(response.body, "") << method;
    // HEAD announces the type GET would have, without the body; POST gets neither.
    EXPECT_EQ(response.headers.count("Content-Type"), method == "HEAD" ? 1u : 0u) << method;
  }
}

TEST(Redirect, ExistingContentTypeSuppressesTheBody) {
  http::Request request;
  request.method = "GET";
  request.path = "/";
  http::Response response;
  // A type set beforehand tells redirect that the caller supplies the body, so it adds none.
  response.set("Content-Type", "text/plain");
  http::redirect(request, response, "/x", 302);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.headers.get("Content-Type"), "text/plain");
}

TEST(Error, IsPlainTextWithNoSniff) {
  http::Response response;
  // A length set earlier would not match the error text, so error removes it.
  response.set("Content-Length", "99");
  http::error(response, "404 page not found", 404);
  EXPECT_EQ(response.status, 404u);
  EXPECT_EQ(response.body, "404 page not found\n");
  EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(response.headers.count("Content-Length"), 0u);
}

TEST(StatusText, UsesThePlatformsTexts) {
  EXPECT_EQ(http::statusText(302), "Found");
  EXPECT_EQ(http::statusText(413), "Request Entity Too Large");
  EXPECT_EQ(http::statusText(418), "I'm a teapot");
  // An unknown code gives an empty text, not an error.
  EXPECT_EQ(http::statusText(299), "");
}

}  // namespace
