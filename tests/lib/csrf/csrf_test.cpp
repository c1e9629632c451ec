/*
 * Drives the handler that csrf::protect builds with hand-made requests and checks what reaches the
 * wrapped handler and what goes back to the client. The free functions build cookies and masked
 * tokens from OpenSSL primitives, so a layer that merely agrees with itself would still fail.
 * CsrfTest::run builds a fresh layer for each request, which means that whatever links two
 * requests has to travel in the cookie and the token. A typical test fetches or builds a cookie,
 * submits a token with it, and looks at Outcome.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <regex>
#include <string>

#include "csrf/csrf.hpp"

namespace {

// Its characters serve as the HMAC key just as they stand: cookieFor passes them to HMAC without
// base64-decoding them, in spite of the padding at the end.
const std::string key = "k3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3y==";

// Written independently of the layer, with OpenSSL's encoder.
std::string base64(std::string_view bytes, bool urlSafe) {
  // EVP_EncodeBlock ends its output with a NUL, hence the extra byte: 32 input bytes need 4 * 11 +
  // 1 = 45. The returned count leaves the NUL out, so the resize brings this to 44.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n);
  // Swaps just the two characters that differ between the alphabets; the = padding stays in the
  // result.
  if (urlSafe)
    for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// The token is wrapped twice: quoted base64 with a newline, then URL-alphabet base64. The MAC
// covers the cookie's name, the time and that value, but the name is not part of the result. The
// time goes in unchecked, so a test can sign one that is not a number.
std::string cookieFor(const std::string& token, const std::string& withKey, const std::string& t = "1700000000") {
  std::string v = base64("\"" + base64(token, false) + "\"\n", true);
  std::string signedText = "tarvo|" + t + "|" + v;
  unsigned char mac[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), withKey.data(), static_cast<int>(withKey.size()),
       reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size(), mac, &len);
  return base64(t + "|" + v + "|" + std::string(reinterpret_cast<char*>(mac), len), true);
}

// A pad of zero bytes leaves the token itself in the second half.
std::string maskedWithZeroPad(const std::string& token) { return base64(std::string(32, '\0') + token, false); }

// What one request led to. When the wrapped handler is not called, reached stays false and field
// stays empty.
struct Outcome {
  http::Response response;
  bool reached = false;
  std::string field;
};

class CsrfTest : public testing::Test {
 protected:
  // Fills in the response alone; a test that brings its own layer has to record in its own handler
  // whether it was reached.
  Outcome run(http::Request request, const http::Handler& layer) {
    Outcome outcome;
    layer(request, outcome.response);
    return outcome;
  }

  // The names a site gives the layer; these tests use the ones tarvo does.
  static csrf::Options options() { return {key, "tarvo", "tarvo", "X-CSRF-Token"}; }

  // The field has to be read inside the wrapped handler, because templateField gives an empty
  // string for a request that did not come through the layer.
  Outcome run(http::Request request) {
    Outcome outcome;
    auto layer = csrf::protect(options(), [&](http::Request& r, http::Response&) {
      outcome.reached = true;
      outcome.field = csrf::templateField(r);
    });
    layer(request, outcome.response);
    return outcome;
  }

  // Puts another cookie in front, so the layer has to find its own by name. An empty cookie
  // argument means no Cookie header at all.
  static http::Request request(std::string method, std::string cookie = {}) {
    http::Request r;
    r.method = std::move(method);
    r.target = "/";
    r.path = "/";
    if (!cookie.empty()) r.headers.set("Cookie", "other=1; tarvo=" + cookie);
    return r;
  }

  // Skips the six characters of "tarvo=" and stops before the first attribute: "tarvo=abc; Path=/"
  // has its semicolon at 9, so three characters are taken from position 6.
  static std::string setCookieValue(const http::Response& response) {
    std::string header(response.headers.get("Set-Cookie"));
    if (header.empty()) return {};
    return header.substr(6, header.find(';') - 6);
  }

  // The whole field must match, or the result is empty. A 32-byte pad followed by a 32-byte masked
  // token is 64 bytes, which base64 turns into 88 characters.
  static std::string maskedToken(const std::string& field) {
    std::smatch m;
    std::regex pattern(R"re(^<input type="hidden" name="tarvo" value="([A-Za-z0-9+/=]{88})">$)re");
    return std::regex_match(field, m, pattern) ? m[1].str() : std::string();
  }

  // Exactly 32 bytes, the same length as the pad in maskedWithZeroPad.
  const std::string token_ = std::string("0123456789abcdef0123456789ABCDEF");
};

TEST_F(CsrfTest, GetWithoutCookieSetsOneAndPasses) {
  auto out = run(request("GET"));
  EXPECT_TRUE(out.reached);
  const std::string header(out.response.headers.get("Set-Cookie"));
  EXPECT_TRUE(std::regex_match(header, std::regex("^tarvo=[A-Za-z0-9_=-]+; Path=/; HttpOnly; SameSite=Lax$")))
      << header;
  EXPECT_EQ(out.response.headers.get("Vary"), "Cookie");
  EXPECT_FALSE(maskedToken(out.field).empty()) << out.field;
}

TEST_F(CsrfTest, SecureCookieIsMarkedSecure) {
  csrf::Options secure = options();
  secure.secureCookie = true;
  auto out = run(request("GET"), csrf::protect(secure, [](http::Request&, http::Response&) {}));
  const std::string header(out.response.headers.get("Set-Cookie"));
  EXPECT_TRUE(std::regex_match(header, std::regex("^tarvo=[A-Za-z0-9_=-]+; Path=/; HttpOnly; SameSite=Lax; Secure$")))
      << header;
}

TEST_F(CsrfTest, PostWithoutCookieIsRefused) {
  auto out = run(request("POST"));
  EXPECT_FALSE(out.reached);
  EXPECT_EQ(out.response.status, 403u);
  EXPECT_EQ(out.response.body, "Forbidden - CSRF token invalid\n");
  EXPECT_EQ(out.response.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(out.response.headers.get("X-Content-Type-Options"), "nosniff");
  // Even a refusal hands out a cookie, so that the client has one for its next attempt.
  EXPECT_FALSE(setCookieValue(out.response).empty());
  EXPECT_EQ(out.response.headers.count("Vary"), 0u);
}

TEST_F(CsrfTest, HandBuiltCookieAndTokenAreAccepted) {
  auto r = request("POST", cookieFor(token_, key));
  r.headers.set("X-CSRF-Token", maskedWithZeroPad(token_));
  auto out = run(r);
  EXPECT_TRUE(out.reached);
  // A cookie that is still good is not issued again.
  EXPECT_EQ(out.response.headers.count("Set-Cookie"), 0u);
}

// HMAC pads a key of up to one block and hashes a longer one first: both sides of the edge.
TEST_F(CsrfTest, CookiesSignedUnderKeysOfEveryKindOfLengthAreAccepted) {
  for (std::size_t length : {1, 44, 63, 64, 65, 200}) {
    const std::string withKey(length, 'k');
    bool reached = false;
    // Built here rather than with options(), since the layer and cookieFor must share the key
    // under test.
    auto layer = csrf::protect({withKey, "tarvo", "tarvo", "X-CSRF-Token"},
                               [&](http::Request&, http::Response&) { reached = true; });
    auto r = request("POST", cookieFor(token_, withKey));
    r.headers.set("X-CSRF-Token", maskedWithZeroPad(token_));
    run(r, layer);
    EXPECT_TRUE(reached) << length;
  }
}

TEST_F(CsrfTest, TokenIsTakenFromHeaderThenFormThenMultipart) {
  const auto cookie = cookieFor(token_, key);
  const auto good = maskedWithZeroPad(token_);
  std::string escaped;
  // In a form body a bare + would be read as a space, so the token is percent-encoded there. The
  // multipart body below carries it raw.
  for (char c : good) escaped += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);

  auto form = request("POST", cookie);
  form.headers.set("Content-Type", "application/x-www-form-urlencoded");
  form.body = "name=x&tarvo=" + escaped;
  EXPECT_TRUE(run(form).reached);

  auto multipart = request("POST", cookie);
  multipart.headers.set("Content-Type", "multipart/form-data; boundary=B");
  multipart.body = "--B\r\nContent-Disposition: form-data; name=\"tarvo\"\r\n\r\n" + good + "\r\n--B--\r\n";
  EXPECT_TRUE(run(multipart).reached);

  // A wrong header is not rescued by a right form field: once the header is present, it decides.
  auto headerWins = request("POST", cookie);
  headerWins.headers.set("X-CSRF-Token", "bm90IGEgdG9rZW4=");
  headerWins.headers.set("Content-Type", "application/x-www-form-urlencoded");
  headerWins.body = "tarvo=" + escaped;
  EXPECT_FALSE(run(headerWins).reached);

  // The right token in the query string does not count.
  auto inQuery = request("POST", cookie);
  inQuery.rawQuery = "tarvo=" + escaped;
  EXPECT_FALSE(run(inQuery).reached);
}

TEST_F(CsrfTest, MaskedTokensDifferPerRequestAndAllUnmaskToTheCookie) {
  auto first = run(request("GET"));
  const auto cookie = setCookieValue(first.response);
  auto second = run(request("GET", cookie));
  EXPECT_EQ(second.response.headers.count("Set-Cookie"), 0u);
  // Each response masks the token with a different pad, so the texts differ while both still match
  // the one cookie.
  const auto a = maskedToken(first.field), b = maskedToken(second.field);
  EXPECT_NE(a, b);
  for (const auto& masked : {a, b}) {
    auto post = request("PUT", cookie);
    post.headers.set("X-CSRF-Token", masked);
    EXPECT_TRUE(run(post).reached);
  }
}

TEST_F(CsrfTest, BadCookiesCountAsNone) {
  auto tampered = cookieFor(token_, key);
  // Position 5 falls within the encoded timestamp. Choosing B where an A already stands makes sure
  // the cookie really changes.
  tampered[5] = tampered[5] == 'A' ? 'B' : 'A';
  const std::string shortToken(16, 'x');
  // In order: an altered cookie, one signed under another key, a token of 16 bytes, a time that is
  // not a number, and a value one character longer than 4096. The third and fourth carry a correct
  // MAC, so a matching signature alone must not be enough.
  for (const auto& cookie : {tampered, cookieFor(token_, "another key"), cookieFor(shortToken, key),
                             cookieFor(token_, key, "soon"), std::string(4097, 'A')}) {
    auto r = request("POST", cookie);
    r.headers.set("X-CSRF-Token", maskedWithZeroPad(token_));
    auto out = run(r);
    EXPECT_FALSE(out.reached) << cookie;
    EXPECT_EQ(out.response.status, 403u);
    EXPECT_FALSE(setCookieValue(out.response).empty());
  }
}

TEST_F(CsrfTest, MalformedSubmittedTokensAreRefused) {
  const auto cookie = cookieFor(token_, key);
  // Not base64 at all, then 32 bytes where 64 are due, then 65.
  for (std::string submitted : {std::string("!!!"), base64(token_, false), base64(token_ + token_ + "x", false)}) {
    auto r = request("DELETE", cookie);
    r.headers.set("X-CSRF-Token", submitted);
    EXPECT_FALSE(run(r).reached) << submitted;
  }
}

TEST_F(CsrfTest, AnotherLayerWithTheSameKeyAcceptsTheCookie) {
  auto first = run(request("GET"));
  auto r = request("POST", setCookieValue(first.response));
  r.headers.set("X-CSRF-Token", maskedToken(first.field));
  bool reached = false;
  // A separately built layer has nothing but the key and the names in common with the first, so
  // acceptance shows that no token is kept in memory.
  auto later = csrf::protect(options(), [&](http::Request&, http::Response&) { reached = true; });
  run(r, later);
  EXPECT_TRUE(reached);
}

TEST_F(CsrfTest, ExemptMethodsNeedNoToken) {
  for (std::string method : {"GET", "HEAD", "OPTIONS", "TRACE"}) EXPECT_TRUE(run(request(method)).reached) << method;
  EXPECT_FALSE(run(request("PATCH")).reached);
  // Method names are compared with their case, so "get" is not exempt.
  EXPECT_FALSE(run(request("get")).reached);
}

TEST_F(CsrfTest, HttpsTargetsNeedAMatchingReferer) {
  // Cookie and token are right in each request made here, which leaves the Referer to decide. It
  // must agree in scheme as well as host: the plain http address of the same host is refused.
  auto make = [&](std::string referer) {
    auto r = request("POST", cookieFor(token_, key));
    r.scheme = "https";
    r.authority = "example.com";
    r.headers.set("X-CSRF-Token", maskedWithZeroPad(token_));
    if (!referer.empty()) r.headers.set("Referer", referer);
    return r;
  };
  EXPECT_EQ(run(make("")).response.body, "Forbidden - referer not supplied\n");
  EXPECT_EQ(run(make("https://evil.example/x")).response.body, "Forbidden - referer invalid\n");
  EXPECT_EQ(run(make("http://example.com/x")).response.body, "Forbidden - referer invalid\n");
  EXPECT_TRUE(run(make("https://example.com/form")).reached);
}

TEST(TemplateField, IsEmptyOutsideTheLayer) {
  http::Request request;
  EXPECT_EQ(csrf::templateField(request), "");
  EXPECT_EQ(csrf::token(request), "");
}

}  // namespace
