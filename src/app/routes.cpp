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

SiteRoutes::SiteRoutes(std::vector<Route> routes, http::Handler notFound) {
  router_.setNotFound(std::move(notFound));
  entries_.reserve(routes.size());
  for (Route& route : routes) {
    entries_.push_back({route.label, route.lane});
    router_.handle(std::move(route.methods), route.pattern, std::move(route.handler));
  }
}

RouteLabel SiteRoutes::label(const http::Request& request) const {
  const auto found = router_.find(request);
  return found ? entries_[*found].label : RouteLabel::other;
}

http::Lane SiteRoutes::lane(const http::Request& request) const {
  if (request.method != "GET" && request.method != "HEAD") return http::Lane::blocking;
  const auto found = router_.find(request);
  // The router's own answers (the clean path's redirect, the not-found one) never wait.
  return found ? entries_[*found].lane : http::Lane::io;
}

// Submissions may wait on SendGrid, encryption or a disk sync: each lane has its own
// threads, so page views never wait behind submissions, nor any visitor behind pictures and
// sounds being made. With a fleet, page views wait on Redis. Files never wait.
SiteRoutes route(const RouteParts& parts) {
  using http::Lane;
  const Lane pageLane = parts.fleet ? Lane::wait : Lane::io;
  std::vector<Route> routes{
      {{}, "/", limitedView(parts.views, withParts(parts.home, homeHandler)), RouteLabel::home, pageLane},
      {{}, "/{{whatever}}/send", withParts(parts.send, emailHandler), RouteLabel::send, Lane::blocking},
  };

  if (!parts.staticDir.empty()) {
    auto staticFiles = http::fileServer(parts.staticDir);
    for (const char* path : {"/favicon.ico", "/robots.txt", "/sitemap.xml"})
      routes.push_back({{"GET"}, path, staticFiles, RouteLabel::staticFiles, Lane::io});
    auto staticTree = http::stripPrefix("/static", staticFiles);
    for (const char* ext : staticExtensions)
      routes.push_back(
          {{"GET"}, std::string("/static/{dir}/{whatever}") + ext, staticTree, RouteLabel::staticFiles, Lane::io});

    // "/files/a.pdf" is <cwd>/files/a.pdf.
    auto extraFiles = http::fileServer(parts.cwd);
    routes.push_back({{"GET"}, "/files/", extraFiles, RouteLabel::files, Lane::io});
    if (const std::string& extension = parts.customExtension; !extension.empty())
      routes.push_back({{"GET"}, "/files/{whatever}." + extension, extraFiles, RouteLabel::files, Lane::io});
  }

  auto media = [&parts](CaptchaMedium medium) {
    return limitedView(parts.views,
                       mediaHandler(parts.home.captchas, medium, captchaWidth, captchaHeight, unavailable));
  };
  routes.push_back(
      {{"GET"}, "/captcha/{captchacode}.png", media(CaptchaMedium::picture), RouteLabel::captcha, Lane::compute});
  routes.push_back({{"GET"},
                    "/captcha/download/{captchacode}.wav",
                    media(CaptchaMedium::download),
                    RouteLabel::captcha,
                    Lane::compute});
  routes.push_back(
      {{"GET"}, "/captcha/{captchacode}.wav", media(CaptchaMedium::sound), RouteLabel::captcha, Lane::compute});
  return SiteRoutes(std::move(routes), redirecthomeHandler);
}

csrf::Options csrfOptions(std::string key, bool secureCookie) {
  return {.key = std::move(key),
          .cookieName = "tarvo",
          .fieldName = std::string(formFields.csrf),
          .headerName = "X-CSRF-Token",
          .secureCookie = secureCookie};
}

}  // namespace app
