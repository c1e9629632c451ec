#pragma once
// The running site's parts, owned in one place for the life of the process. Start-up builds
// them once, before the first request, and hands each handler and background thread only
// the parts it uses (routeParts, operatorParts); no part holds a reference back to this whole.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/logger.hpp"
#include "captcha/keeper.hpp"
#include "captcha/store.hpp"
#include "client_limits.hpp"
#include "delivery/delivery.hpp"
#include "http/handler.hpp"
#include "log_summary.hpp"
#include "routes.hpp"
#include "settings.hpp"
#include "site_metrics.hpp"
#include "state.hpp"
#include "timer.hpp"
#include "url_key.hpp"
#include "visits.hpp"

namespace delivery {
class Outbox;
}  // namespace delivery

namespace app {

class Fleet;

// Make it after the signals that its threads (the CAPTCHA store's sweeper, the timer) must
// not receive are masked. Start-up fills in the settings, then applySettings makes the parts
// they decide and start-up chooses the delivery, all before the first request.
struct Context {
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Settings settings;
  // When the process started: the page's uptime, the "booted:" and "Uptime:" lines count from it.
  std::chrono::system_clock::time_point timeboot;
  Random random;
  URLKeys urlKeys;
  IndexPage indexPage;
  SiteMetrics siteMetrics;
  captcha::Store captchaStore;

  // The state shared with the site's other instances through Redis; null without TARVO_REDIS.
  std::unique_ptr<Fleet> fleet;
  // The home page's visits, counted with the fleet when there is one.
  std::optional<Visits> visits;
  // The per-client limits on submissions and page views.
  std::optional<ClientLimits> clientLimits;
  // Their refusal lines, each at most once a minute with the count of the rest.
  RefusalLog refusals{[](const std::string& line) { base::logLine(line); }};
  // Where every submission goes: the mailbox, SendGrid or an SMTP relay.
  std::unique_ptr<delivery::Delivery> delivery;
  // The outbox in front of the relay, when TARVO_OUTBOX asks for one (delivery is it); else null.
  delivery::Outbox* outbox = nullptr;
  // The periodic work that never waits: the summaries' flushes each second, and a lone
  // instance's key rotation. Last, so it stops before the parts its tasks use go.
  Timer timer;

  // Makes the fleet (with TARVO_REDIS), the visit count, the client limits and the CAPTCHA
  // store's bound from the final settings.
  void applySettings();

  // Where the CAPTCHAs are kept: the fleet's Redis, or captchaStore.
  captcha::Keeper& captchaKeeper();

  // The parts of the routes and of the operators' listener; call them once the delivery is chosen.
  // cwd: the working directory, absolute, without a trailing "/"; staticDir ends in "/".
  RouteParts routeParts(std::string cwd, std::string staticDir);
  OperatorParts operatorParts();

  // The site's one composition, for the serving loop and the fuzz harness alike: the route
  // table over routeParts, and the chain every request meets in front of it (each answer
  // counted in siteMetrics, then the CSRF layer under the site's key, then the routes).
  std::shared_ptr<const SiteRoutes> siteRoutes(std::string cwd, std::string staticDir);
  http::Handler siteHandler(std::shared_ptr<const SiteRoutes> routes);

 private:
  captcha::MemoryKeeper memoryKeeper_{captchaStore};
};

}  // namespace app
