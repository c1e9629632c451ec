/*
 * Keeps the latest delivery's failure under a mutex, with an atomic flag that spares health checks
 * the lock while nothing is failing.
 */
#include "delivery_health.hpp"

#include "base/duration.hpp"

namespace app {

void DeliveryHealth::succeeded() {
  if (!failing_.load(std::memory_order_acquire)) return;
  const std::lock_guard lock(mutex_);
  failing_.store(false, std::memory_order_release);
}

void DeliveryHealth::failed(std::string cause) {
  const std::lock_guard lock(mutex_);
  cause_ = std::move(cause);
  failing_.store(true, std::memory_order_release);
}

std::optional<std::string> DeliveryHealth::failure(Clock::time_point now) const {
  if (failing_.load(std::memory_order_acquire)) {
    const std::lock_guard lock(mutex_);
    // Checked again under the lock, since a success may have cleared the flag after the first
    // look.
    if (failing_.load(std::memory_order_relaxed)) return cause_;
  }
  if (!oldestQueued_) return std::nullopt;
  const auto oldest = oldestQueued_();
  // A wait of exactly the limit still passes.
  if (!oldest || now - *oldest <= kQueueAgeLimit) return std::nullopt;
  return "outbox: a message has waited " + base::formatDuration(now - *oldest);
}

}  // namespace app
