#include "delivery_health.hpp"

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

std::optional<std::string> DeliveryHealth::failure() const {
  if (!failing_.load(std::memory_order_acquire)) return std::nullopt;
  const std::lock_guard lock(mutex_);
  if (!failing_.load(std::memory_order_relaxed)) return std::nullopt;
  return cause_;
}

}  // namespace app
