#include "routes.hpp"

#include "captcha_media.hpp"
#include "form_fields.hpp"
#include "handlers.hpp"
#include "http/file_server.hpp"

namespace app {

namespace {

constexpr const char* staticExtensions[] = {".css", ".js",  ".png", ".jpg", ".jpeg", ".woff",
                                            ".ttf", ".txt", ".mp3", ".m3u", ".md"};
constexpr int captchaWidth = 240;
constexpr int captchaHeight = 90;

// handler with its parts handed in.
template <class Parts>
http::Handler withParts(const Parts& parts, void (*handler)(const Parts&, http::Request&, http::Response&)) {
  return [parts, handler](http::Request& request, http::Response& response) { handler(parts, request, response); };
}

// A page view or CAPTCHA picture or sound of a client within TARVO_PAGE_LIMIT; past it 429,
// and 503 when the count cannot be reached.
http::Handler limitedView(const ClientGate& gate, http::Handler handler) {
  return [gate, handler = std::move(handler)](http::Request& request, http::Response& response) {
    const auto client = clientOf(request, gate.trustedProxies);
    const Verdict verdict = gate.limits.view(client);
    if (!verdict) return unavailable(request, response);
    if (const auto& refused = *verdict) {
      gate.refusals.note("Too many requests from " + refused->who + ": " + refused->limit);
      response.set("Retry-After", std::to_string(refused->retryAfter.count()));
      response.set("Cache-Control", "no-store");
      return http::error(response, "Too many requests", 429);
    }
    handler(request, response);
  };
}

}  // namespace

router::Router route(const RouteParts& parts) {
  router::Router r;
  r.setNotFound(redirecthomeHandler);
  r.handle({}, "/", limitedView(parts.views, withParts(parts.home, homeHandler)));
  r.handle({}, "/{{whatever}}/send", withParts(parts.send, emailHandler));

  if (!parts.staticDir.empty()) {
    auto staticFiles = http::fileServer(parts.staticDir);
    for (const char* path : {"/favicon.ico", "/robots.txt", "/sitemap.xml"}) r.handle({"GET"}, path, staticFiles);
    auto staticTree = http::stripPrefix("/static", staticFiles);
    for (const char* ext : staticExtensions)
      r.handle({"GET"}, std::string("/static/{dir}/{whatever}") + ext, staticTree);

    // "/files/a.pdf" is <cwd>/files/a.pdf.
    auto extraFiles = http::fileServer(parts.cwd);
    r.handle({"GET"}, "/files/", extraFiles);
    if (const std::string& extension = parts.customExtension; !extension.empty())
      r.handle({"GET"}, "/files/{whatever}." + extension, extraFiles);
  }

  auto media = limitedView(parts.views, mediaHandler(parts.home.captchas, captchaWidth, captchaHeight, unavailable));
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
