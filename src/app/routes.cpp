#include "routes.hpp"

#include "captcha_media.hpp"
#include "context.hpp"
#include "form_fields.hpp"
#include "handlers.hpp"
#include "http/file_server.hpp"

namespace app {

namespace {

constexpr const char* staticExtensions[] = {".css", ".js",  ".png", ".jpg", ".jpeg", ".woff",
                                            ".ttf", ".txt", ".mp3", ".m3u", ".md"};
constexpr int captchaWidth = 240;
constexpr int captchaHeight = 90;

// handler with context handed in.
http::Handler withContext(Context& context, void (*handler)(Context&, http::Request&, http::Response&)) {
  return [&context, handler](http::Request& request, http::Response& response) { handler(context, request, response); };
}

}  // namespace

router::Router route(Context& context, const std::string& cwd, const std::string& staticDir) {
  router::Router r;
  r.setNotFound(redirecthomeHandler);
  r.handle({}, "/", withContext(context, homeHandler));
  r.handle({}, "/{{whatever}}/send", withContext(context, emailHandler));

  if (!staticDir.empty()) {
    auto staticFiles = http::fileServer(staticDir);
    for (const char* path : {"/favicon.ico", "/robots.txt", "/sitemap.xml"}) r.handle({"GET"}, path, staticFiles);
    auto staticTree = http::stripPrefix("/static", staticFiles);
    for (const char* ext : staticExtensions)
      r.handle({"GET"}, std::string("/static/{dir}/{whatever}") + ext, staticTree);

    // "/files/a.pdf" is <cwd>/files/a.pdf.
    auto extraFiles = http::fileServer(cwd);
    r.handle({"GET"}, "/files/", extraFiles);
    if (const std::string& extension = context.settings.customExtension; !extension.empty())
      r.handle({"GET"}, "/files/{whatever}." + extension, extraFiles);
  }

  auto media = mediaHandler(context.captchaKeeper(), captchaWidth, captchaHeight, unavailable);
  r.handle({"GET"}, "/captcha/{captchacode}.png", media);
  r.handle({"GET"}, "/captcha/download/{captchacode}.wav", media);
  r.handle({"GET"}, "/captcha/{captchacode}.wav", media);
  return r;
}

csrf::Options csrfOptions(std::string key, bool secureCookie) {
  return {.key = std::move(key),
          .cookieName = "tarvo",
          .fieldName = std::string(formFields.csrf),
          .headerName = "X-CSRF-Token",
          .secureCookie = secureCookie};
}

}  // namespace app
