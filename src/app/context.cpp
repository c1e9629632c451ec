/*
 * Builds the parts that depend on the settings and lends them to the route table, the handler
 * chain and the operators' listener. Whether there is a fleet decides where visits, limit counts
 * and CAPTCHAs are kept: shared through Redis, or in this process. routeParts dereferences visits,
 * clientLimits and delivery without a check, so applySettings and the choice of the delivery must
 * come before it.
 */
#include "context.hpp"

#include "csrf/csrf.hpp"
#include "fleet.hpp"
#include "ratelimit/memory_store.hpp"
#include "redis_counter_store.hpp"

namespace app {

using namespace std::chrono_literals;

Context::Context() : siteMetrics(settings.version) {
  timer.every(1s, [this] { refusals.flush(); });
}

// Defined here, where Fleet is a complete type: the header only declares it, and unique_ptr cannot
// delete an incomplete one.
Context::~Context() = default;

void Context::applySettings() {
  if (settings.redis)
    fleet = std::make_unique<Fleet>(*settings.redis, FleetParts{.urlKeys = urlKeys,
                                                                .random = random,
                                                                .redisErrors = siteMetrics.redisErrors,
                                                                .quiet = settings.quiet,
                                                                .debug = settings.debug});
  // The task holds a bare pointer, so applySettings may run only once: a second run would replace
  // the fleet under the running timer.
  if (fleet) timer.every(1s, [shared = fleet.get()] { shared->flushOutages(); });
  visits.emplace(fleet.get());
  std::unique_ptr<ratelimit::CounterStore> counters;
  if (fleet)
    counters = std::make_unique<RedisCounterStore>(fleet->client(), "tarvo:limit:", Fleet::callTimeout);
  else
    counters = std::make_unique<ratelimit::MemoryStore>();
  clientLimits.emplace(LimitRates{settings.submitLimit, settings.captchaLimit, settings.pageLimit},
                       std::move(counters));
  captchaStore.setCapacity(settings.captchaMax);
}

captcha::Keeper& Context::captchaKeeper() {
  if (fleet) return fleet->captchas();
  return memoryKeeper_;
}

RouteParts Context::routeParts(std::string cwd, std::string staticDir) {
  // ClientLimits cannot be copied, so the gate refers to the one held here; send and views get the
  // same gate and so share its limits.
  const ClientGate gate{.limits = *clientLimits, .refusals = refusals, .trustedProxies = settings.trustedProxies};
  return {.home = {.urlKeys = urlKeys,
                   .visits = *visits,
                   .captchas = captchaKeeper(),
                   .page = indexPage,
                   .metrics = siteMetrics,
                   .random = random,
                   .trustedProxies = settings.trustedProxies,
                   .version = settings.version,
                   .timeboot = timeboot,
                   .quiet = settings.quiet},
          .send = {.urlKeys = urlKeys,
                   .captchas = captchaKeeper(),
                   .gate = gate,
                   .delivery = *delivery,
                   .metrics = siteMetrics,
                   .publicKey = settings.publicKey,
                   .debug = settings.debug},
          .views = gate,
          .cwd = std::move(cwd),
          .staticDir = std::move(staticDir),
          .customExtension = settings.customExtension,
          .fleet = fleet != nullptr};
}

std::shared_ptr<const SiteRoutes> Context::siteRoutes(std::string cwd, std::string staticDir) {
  return std::make_shared<const SiteRoutes>(route(routeParts(std::move(cwd), std::move(staticDir))));
}

http::Handler Context::siteHandler(std::shared_ptr<const SiteRoutes> routes) {
  // The lambda copies the shared pointer before routes is moved from below, which keeps the route
  // table alive as long as the layer.
  auto layer = csrf::protect(csrfOptions(settings.antiCSRFkey, settings.secureCookie),
                             [routes](http::Request& q, http::Response& s) { (*routes)(q, s); });
  return countRequests(siteMetrics, std::move(routes), std::move(layer));
}

OperatorParts Context::operatorParts() {
  return {.metrics = siteMetrics, .fleet = fleet.get(), .outbox = outbox, .timeboot = timeboot};
}

}  // namespace app
