/*
 * Counts what the site does and answers the operators' listener with those counts. Each family in
 * SiteMetrics is indexed by the numeric value of an enumeration, so the order of a label list and
 * the order of its enumeration must stay the same. Requests enter through countRequests, which
 * wraps the site's handler and records the answer once it is made. Nothing is formatted until
 * operatorHandler gets a scrape; it then renders the families, values read at that moment, and the
 * outbox's figures into one body.
 */
#include "site_metrics.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "delivery/outbox.hpp"
#include "fleet.hpp"
#include "metrics/process.hpp"
#include "routes.hpp"

namespace app {

namespace {

// statusClass gives the index into this list: 204 / 100 - 2 is 0, 404 / 100 - 2 is 2, and 503
// takes the fallback 3.
const std::vector<std::string> kCodes{"2xx", "3xx", "4xx", "5xx"};
// Every label of an enumeration whose values count from 0 to count - 1.
template <class Enum>
std::vector<std::string> labelsOf(std::size_t count) {
  std::vector<std::string> labels;
  // The label of value i lands at position i, which is what lets the recording methods use a cast
  // enumeration value as an index.
  for (std::size_t i = 0; i < count; ++i) labels.emplace_back(metricsLabel(static_cast<Enum>(i)));
  return labels;
}
// In the order of Via.
const std::vector<std::string> kVias{"mbox", "sendgrid", "smtp"};

// 1xx answers are never the final answer of a handler; anything out of range counts as 5xx.
std::size_t statusClass(unsigned status) { return status >= 200 && status < 500 ? status / 100 - 2 : 3; }

// Why the site cannot take messages now; none when it can.
std::optional<std::string> unavailable(const OperatorParts& parts) {
  // Redis is asked first, so when both fail the cause given is "redis" and not the delivery
  // failure.
  if (parts.fleet != nullptr && !parts.fleet->client().up()) return "redis";
  return parts.metrics.deliveryHealth.failure();
}

// The outbox's files, counted at each scrape: other instances may share its directory.
void appendOutbox(std::string& out, const delivery::OutboxStats& stats) {
  metrics::Family<metrics::Gauge> messages({{"state", {"queued", "failed"}}});
  messages.at({0}).set(static_cast<std::int64_t>(stats.queued));
  messages.at({1}).set(static_cast<std::int64_t>(stats.failed));
  messages.append(out, "tarvo_outbox_messages", "Messages in the outbox: waiting for the relay, or given up on.");
}

}  // namespace

// The array follows the order of RouteLabel; a new route needs its label at the same position,
// with other kept last because routeLabelCount is computed from it.
std::string_view metricsLabel(RouteLabel label) {
  constexpr std::array<std::string_view, routeLabelCount> labels{"home", "send", "captcha", "static", "files", "other"};
  return labels[static_cast<std::size_t>(label)];
}

// The label lists fix the indexes used below: in deliveries_, {1, 2} is a failed delivery through
// smtp. buildInfo_ has a constant value of 1, since its information is in the version label.
SiteMetrics::SiteMetrics(const std::string& version)
    : requests_({{"route", labelsOf<RouteLabel>(routeLabelCount)}, {"code", kCodes}}),
      submissions_({{"outcome", labelsOf<Outcome>(outcomeCount)}}),
      deliveries_({{"result", {"ok", "error"}}, {"via", kVias}}),
      deliveryDuration_({{"via", kVias}}, std::vector<double>{.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}),
      buildInfo_({{"version", {version}}}) {
  buildInfo_.at({0}).set(1);
}

void SiteMetrics::request(RouteLabel route, unsigned status) {
  requests_.at({static_cast<std::size_t>(route), statusClass(status)}).inc();
}

void SiteMetrics::submission(Outcome outcome) { submissions_.at({static_cast<std::size_t>(outcome)}).inc(); }

void SiteMetrics::delivery(Via via, bool ok, std::chrono::steady_clock::duration took) {
  const auto v = static_cast<std::size_t>(via);
  deliveries_.at({ok ? 0u : 1u, v}).inc();
  // Fractional seconds match the unit of the histogram's bounds: 250 ms is observed as 0.25.
  // Failed deliveries are timed as well.
  deliveryDuration_.at({v}).observe(std::chrono::duration<double>(took).count());
}

std::string SiteMetrics::render(std::size_t openConnections, std::chrono::system_clock::time_point start) const {
  std::string out;
  requests_.append(out, "tarvo_http_requests_total", "HTTP requests answered, by route and status class.");
  submissions_.append(out, "tarvo_submissions_total", "Contact form submissions, by outcome.");
  metrics::append(out, "tarvo_captchas_created_total", "CAPTCHAs made for pages.", captchasCreated);
  metrics::append(out, "tarvo_captchas_solved_total", "CAPTCHAs answered right.", captchasSolved);
  metrics::append(out, "tarvo_captchas_failed_total", "CAPTCHAs answered wrong, unknown or expired.", captchasFailed);
  deliveries_.append(out, "tarvo_deliveries_total", "Delivery attempts, by result and way (mbox, sendgrid, smtp).");
  deliveryDuration_.append(out, "tarvo_delivery_duration_seconds", "Time taken to deliver a message.");
  // The count belongs to the engine, so a gauge made for this one scrape carries it.
  metrics::Gauge open;
  open.set(static_cast<std::int64_t>(openConnections));
  metrics::append(out, "tarvo_open_connections", "HTTP connections open now, on both listeners.", open);
  metrics::append(out, "tarvo_redis_errors_total", "Failed Redis calls and lost Redis connections.", redisErrors);
  buildInfo_.append(out, "tarvo_build_info", "The running build.");
  metrics::appendProcess(out, start);
  return out;
}

http::Handler countRequests(SiteMetrics& metrics, std::shared_ptr<const SiteRoutes> routes, http::Handler handler) {
  return [&metrics, routes = std::move(routes), handler = std::move(handler)](http::Request& request,
                                                                              http::Response& response) {
    // The status is known only after the handler has run, so counting comes second; a handler that
    // throws is not counted.
    handler(request, response);
    metrics.request(routes->label(request), response.status);
  };
}

// parts is copied into the handler, but what it refers to is not: the metrics, the fleet, the
// outbox and the engine must outlive the handler.
http::Handler operatorHandler(OperatorParts parts, const http::Engine& engine) {
  return [parts, &engine](http::Request& request, http::Response& response) {
    response.set("Cache-Control", "no-store");
    if (request.path != "/healthz" && request.path != "/metrics")
      return http::error(response, "404 page not found", 404);
    // The path is checked before the method, so a POST to /healthz gets 405 while a POST to an
    // unknown path gets 404.
    if (request.method != "GET" && request.method != "HEAD") {
      response.set("Allow", "GET, HEAD");
      return http::error(response, "405 method not allowed", 405);
    }
    if (request.path == "/healthz") {
      if (auto cause = unavailable(parts)) return http::error(response, "unavailable: " + *cause, 503);
      response.set("Content-Type", "text/plain; charset=utf-8");
      response.body = "ok\n";
      return;
    }
    response.set("Content-Type", metrics::kContentType);
    response.body = parts.metrics.render(engine.openConnections(), parts.timeboot);
    // Appended after render, whose result replaces the whole body.
    if (parts.outbox) appendOutbox(response.body, parts.outbox->stats());
  };
}

}  // namespace app
