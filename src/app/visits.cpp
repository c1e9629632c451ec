#include "visits.hpp"

#include "fleet.hpp"

namespace app {

base::Result<Visit> Visits::count(std::size_t captchaDigits) {
  if (!fleet_) return Visit{++hitcounter_, std::nullopt};
  auto visit = fleet_->countVisitWithCaptcha(captchaDigits);
  if (!visit) return std::unexpected(visit.error());
  // The highest count seen here: the replies of concurrent visits may come back in any order.
  for (auto seen = hitcounter_.load();
       seen < visit->number && !hitcounter_.compare_exchange_weak(seen, visit->number);) {
  }
  return Visit{visit->number, std::move(visit->captchaId)};
}

}  // namespace app
