#include "routes.hpp"

#include <array>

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

std::string_view metricsLabel(RouteLabel label) {
  constexpr std::array<std::string_view, routeLabelCount> labels{"home", "send", "captcha", "static", "files", "other"};
  return labels[static_cast<std::size_t>(label)];
}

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
SiteRoutes route(Context& context, const std::string& cwd, const std::string& staticDir) {
  using http::Lane;
  const Lane pageLane = context.fleet ? Lane::wait : Lane::io;
  std::vector<Route> routes{
      {{}, "/", limitedView(context, withContext(context, homeHandler)), RouteLabel::home, pageLane},
      {{}, "/{{whatever}}/send", withContext(context, emailHandler), RouteLabel::send, Lane::blocking},
  };

  if (!staticDir.empty()) {
    auto staticFiles = http::fileServer(staticDir);
    for (const char* path : {"/favicon.ico", "/robots.txt", "/sitemap.xml"})
      routes.push_back({{"GET"}, path, staticFiles, RouteLabel::staticFiles, Lane::io});
    auto staticTree = http::stripPrefix("/static", staticFiles);
    for (const char* ext : staticExtensions)
      routes.push_back(
          {{"GET"}, std::string("/static/{dir}/{whatever}") + ext, staticTree, RouteLabel::staticFiles, Lane::io});

    // "/files/a.pdf" is <cwd>/files/a.pdf.
    auto extraFiles = http::fileServer(cwd);
    routes.push_back({{"GET"}, "/files/", extraFiles, RouteLabel::files, Lane::io});
    if (const std::string& extension = context.settings.customExtension; !extension.empty())
      routes.push_back({{"GET"}, "/files/{whatever}." + extension, extraFiles, RouteLabel::files, Lane::io});
  }

  auto media = [&context](CaptchaMedium medium) {
    return limitedView(context,
                       mediaHandler(context.captchaKeeper(), medium, captchaWidth, captchaHeight, unavailable));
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
