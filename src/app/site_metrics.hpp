#pragma once
// What the site counts for its operators, and the second listener's answers: /healthz
// and /metrics in the Prometheus text format. Route labels are a small fixed set, never
// the path a visitor sent.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "delivery_health.hpp"
#include "http/handler.hpp"
#include "http/server.hpp"
#include "metrics/metrics.hpp"
#include "outcome.hpp"

namespace delivery {
class Outbox;
}  // namespace delivery

namespace app {

enum class Via : std::size_t { mbox, sendgrid, smtp };

// The routes' labels in tarvo_http_requests_total; other: no route takes the request (the
// not-found redirect, or a path the router cleans first).
enum class RouteLabel : std::size_t { home, send, captcha, staticFiles, files, other };
inline constexpr std::size_t routeLabelCount = static_cast<std::size_t>(RouteLabel::other) + 1;
std::string_view metricsLabel(RouteLabel label);

class SiteRoutes;

class Fleet;

class SiteMetrics {
 public:
  // version: the running build's, for tarvo_build_info.
  explicit SiteMetrics(const std::string& version);

  // An answered request, by its route and the answer's status class.
  void request(RouteLabel route, unsigned status);
  void submission(Outcome outcome);
  void delivery(Via via, bool ok, std::chrono::steady_clock::duration took);

  metrics::Counter captchasCreated;
  metrics::Counter captchasSolved;
  metrics::Counter captchasFailed;
  metrics::Counter redisErrors;
  // The last delivery's failure, for /healthz.
  DeliveryHealth deliveryHealth;

  // start: when the process started, for its process series.
  std::string render(std::size_t openConnections, std::chrono::system_clock::time_point start) const;

 private:
  metrics::Family<metrics::Counter> requests_;
  metrics::Family<metrics::Counter> submissions_;
  metrics::Family<metrics::Counter> deliveries_;
  metrics::Family<metrics::Histogram> deliveryDuration_;
  metrics::Family<metrics::Gauge> buildInfo_;
};

// Counts each answer of handler in metrics, under the label of the route in routes that the
// request takes (whether or not a layer in front answered it before routing).
http::Handler countRequests(SiteMetrics& metrics, std::shared_ptr<const SiteRoutes> routes, http::Handler handler);

// What the second listener reports on, all of which outlives its server.
struct OperatorParts {
  SiteMetrics& metrics;
  Fleet* fleet = nullptr;                          // the site's Redis; null without one
  delivery::Outbox* outbox = nullptr;              // the queue in front of the relay; null without one
  std::chrono::system_clock::time_point timeboot;  // when the process started
};

// The second listener's handler: /healthz and /metrics of parts; 404 for anything else.
http::Handler operatorHandler(OperatorParts parts, const http::Engine& engine);

}  // namespace app
