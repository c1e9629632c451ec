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

// A page view or CAPTCHA picture or sound of a client within TARVO_PAGE_LIMIT; past it 429,
// and 503 when the count cannot be reached.
http::Handler limitedView(Context& context, http::Handler handler) {
  return [&context, handler = std::move(handler)](http::Request& request, http::Response& response) {
    const auto client = clientOf(request, context.settings.trustedProxies);
    const Verdict verdict = context.clientLimits->view(client);
    if (!verdict) return unavailable(request, response);
    if (const auto& refused = *verdict) {
      context.refusals.note("Too many requests from " + refused->who + ": " + refused->limit);
      response.set("Retry-After", std::to_string(refused->retryAfter.count()));
      response.set("Cache-Control", "no-store");
      return http::error(response, "Too many requests", 429);
    }
    handler(request, response);
  };
}

}  // namespace

router::Router route(Context& context, const std::string& cwd, const std::string& staticDir) {
  router::Router r;
  r.setNotFound(redirecthomeHandler);
  r.handle({}, "/", limitedView(context, withContext(context, homeHandler)));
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

  auto media = limitedView(context, mediaHandler(context.captchaKeeper(), captchaWidth, captchaHeight, unavailable));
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
