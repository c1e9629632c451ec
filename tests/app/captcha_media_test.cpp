/*
 * Sends hand-built requests through the router into the CAPTCHA media handler and checks the
 * status, headers and body that come back. A test creates a CAPTCHA in a local store, fetches it
 * by identifier, and can then look in the same store to see whether the request changed the
 * digits. A second keeper, whose operations all fail, drives the path for an unavailable server.
 */
#include <png.h>

#include <gtest/gtest.h>

#include <string>

#include "captcha/store.hpp"
#include "captcha_media.hpp"
#include "router/router.hpp"
#include "spoken_language.hpp"

namespace app {
namespace {

using captcha::Digits;
using captcha::Keeper;
using captcha::MemoryKeeper;
using captcha::spokenLanguage;
using captcha::Store;

// The media routes as the site declares them: the handler reads the CAPTCHA from the route.
router::Router mediaRoutes(Keeper& keeper, const http::Handler& unavailable = {}) {
  router::Router routes;
  routes.handle({"GET"}, "/captcha/{captchacode}.png",
                mediaHandler(keeper, CaptchaMedium::picture, 240, 90, unavailable));
  // Both .wav routes answer with RIFF data; the medium passed here decides the content type,
  // application/octet-stream for a download and audio/x-wav for plain sound.
  routes.handle({"GET"}, "/captcha/download/{captchacode}.wav",
                mediaHandler(keeper, CaptchaMedium::download, 240, 90, unavailable));
  routes.handle({"GET"}, "/captcha/{captchacode}.wav",
                mediaHandler(keeper, CaptchaMedium::sound, 240, 90, unavailable));
  return routes;
}

class MediaHandlerTest : public testing::Test {
 protected:
  // Keeps the three views of the address consistent: path "/captcha/x.png" with query "reload=1"
  // gives the target "/captcha/x.png?reload=1", and an empty query adds no question mark. The
  // Range header is set only when one is given, so other requests ask for the whole body.
  http::Response get(const std::string& path, const std::string& query = "", const std::string& range = "") {
    http::Request request;
    request.method = "GET";
    request.path = path;
    request.rawQuery = query;
    request.target = query.empty() ? path : path + "?" + query;
    if (!range.empty()) request.headers.set("Range", range);
    http::Response response;
    handler(request, response);
    return response;
  }

  static std::string header(const http::Response& response, const char* name) {
    return std::string(response.headers.get(name));
  }

  // The order of these three members matters: the keeper is built from the store and the routes
  // from the keeper, and members are constructed from top to bottom.
  Store store;
  MemoryKeeper keeper{store};
  router::Router handler = mediaRoutes(keeper);
};

TEST_F(MediaHandlerTest, ServesEachKindWithItsTypeAndNoCaching) {
  // One identifier serves all three requests, so the check after the loop covers a CAPTCHA that
  // has already been fetched three times.
  const std::string id = store.create(4);
  const struct {
    std::string path;
    const char* type;
    // The first four bytes of the body. In "\x89PNG" the hex escape ends before the P, which is
    // not a hex digit.
    const char* magic;
  } cases[] = {{"/captcha/" + id + ".png", "image/png", "\x89PNG"},
               {"/captcha/" + id + ".wav", "audio/x-wav", "RIFF"},
               {"/captcha/download/" + id + ".wav", "application/octet-stream", "RIFF"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const http::Response response = get(c.path);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(header(response, "Content-Type"), c.type);
    EXPECT_EQ(header(response, "Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(header(response, "Pragma"), "no-cache");
    EXPECT_EQ(header(response, "Expires"), "0");
    EXPECT_EQ(header(response, "Last-Modified"), "");
    EXPECT_EQ(response.body.substr(0, 4), c.magic);
  }
  EXPECT_TRUE(store.digits(id).has_value()) << "rendering does not consume";
}

TEST_F(MediaHandlerTest, ThePictureIs240By90) {
  const http::Response response = get("/captcha/" + store.create(3) + ".png");
  // libpng's simplified API needs a zeroed structure with its version set before reading begins.
  // Beginning the read is enough to learn the dimensions; since the read is never finished, the
  // image has to be freed explicitly.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, response.body.data(), response.body.size()));
  EXPECT_EQ(image.width, 240u);
  EXPECT_EQ(image.height, 90u);
  png_image_free(&image);
}

// An identifier the store does not hold is not an error to the client: the answer stays 200 with
// the usual type and no content, even when the request also asks for a reload.
TEST_F(MediaHandlerTest, UnknownIdentifierGetsAnEmptyBodyWithTheType) {
  for (const auto& [path, type] :
       {std::pair{"/captcha/AAAAAAAAAAAAAAAAAAAA.png", "image/png"}, std::pair{"/captcha/nope.wav", "audio/x-wav"},
        std::pair{"/captcha/download/nope.wav", "application/octet-stream"}}) {
    const http::Response response = get(path, "reload=1");
    EXPECT_EQ(response.status, 200u) << path;
    EXPECT_EQ(header(response, "Content-Type"), type) << path;
    EXPECT_EQ(response.body, "") << path;
  }
}

TEST_F(MediaHandlerTest, ReloadDrawsNewDigitsOnlyWhenTheValueIsNonEmpty) {
  // Fifteen digits make it practically impossible for a fresh draw to repeat the old one by
  // chance, so the final inequality is a dependable sign of a reload.
  const std::string id = store.create(15);
  const Digits before = *store.digits(id);
  get("/captcha/" + id + ".png", "reload=");
  EXPECT_EQ(*store.digits(id), before);
  get("/captcha/" + id + ".png", "reload=1");
  const Digits after = *store.digits(id);
  EXPECT_EQ(after.size(), before.size());
  EXPECT_NE(after, before);
}

TEST_F(MediaHandlerTest, LanguageIsCaseInsensitiveAndEnglishByDefault) {
  // With a single digit the sound holds one spoken digit, and its value is what spokenLanguage
  // needs to recognise the language. No request here asks for a reload, so the value read once
  // stays right for each case. An unsupported language such as fr falls back to English, as a
  // missing one does.
  const std::string id = store.create(1);
  const int digit = (*store.digits(id))[0];
  const struct {
    const char* query;
    captcha::voices::Language expected;
  } cases[] = {{"lang=RU", captcha::voices::Language::ru},
               {"lang=zh", captcha::voices::Language::zh},
               {"lang=fr", captcha::voices::Language::en},
               {"", captcha::voices::Language::en}};
  for (const auto& c : cases)
    EXPECT_EQ(spokenLanguage(get("/captcha/" + id + ".wav", c.query).body, digit), c.expected) << c.query;
}

TEST_F(MediaHandlerTest, ByteRangesAreHonoured) {
  // Both ends of a byte range are inclusive, so 0-3 asks for four bytes, exactly the RIFF tag.
  const http::Response response = get("/captcha/" + store.create(3) + ".wav", "", "bytes=0-3");
  EXPECT_EQ(response.status, 206u);
  EXPECT_EQ(response.body, "RIFF");
}

// A keeper whose server is away.
class AwayKeeper final : public Keeper {
 public:
  base::Result<std::string> create(std::size_t) override { return base::fail("away"); }
  base::Result<void> reload(std::string_view) override { return base::fail("away"); }
  base::Result<bool> verify(std::string_view, std::string_view) override { return base::fail("away"); }
  base::Result<void> discard(std::string_view) override { return base::fail("away"); }
  // The outer Result reports a failed lookup, while the optional inside leaves room for a lookup
  // that worked but found nothing. Only the former leads to the 503 answer.
  base::Result<std::optional<Digits>> digits(std::string_view) override { return base::fail("away"); }
};

TEST(MediaHandler, AFailingKeeperGetsTheUnavailableAnswer) {
  AwayKeeper keeper;
  http::Request request;
  request.method = "GET";
  request.path = "/captcha/AAAAAAAAAAAAAAAAAAAA.png";
  request.target = request.path;

  // Without a handler of its own the route still answers 503; the second half passes one and finds
  // the header it set in the response.
  http::Response plain;
  mediaRoutes(keeper)(request, plain);
  EXPECT_EQ(plain.status, 503u);

  http::Response own;
  mediaRoutes(keeper, [](http::Request&, http::Response& response) {
    response.status = 503;
    response.set("Retry-After", "5");
  })(request, own);
  EXPECT_EQ(own.status, 503u);
  EXPECT_EQ(own.headers.get("Retry-After"), "5");
}

}  // namespace
}  // namespace app
