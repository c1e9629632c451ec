#include "context.hpp"

#include "fleet.hpp"
#include "ratelimit/memory_store.hpp"
#include "redis_counter_store.hpp"

namespace app {

Context::Context() : siteMetrics(settings.version) {}

Context::~Context() = default;

void Context::applySettings() {
  if (settings.redis) fleet = std::make_unique<Fleet>(*settings.redis, *this);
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

base::Result<Visit> Context::countVisit(std::size_t captchaDigits) {
  if (!fleet) return Visit{++hitcounter, std::nullopt};
  auto visit = fleet->countVisitWithCaptcha(captchaDigits);
  if (!visit) return std::unexpected(visit.error());
  // The latest count seen here, for the log's "Hits:" line and the page.
  for (auto seen = hitcounter.load(); seen < visit->number && !hitcounter.compare_exchange_weak(seen, visit->number);) {
  }
  return Visit{visit->number, std::move(visit->captchaId)};
}

}  // namespace app
