#pragma once
// What /healthz knows of the deliveries: the cause of the last one when it failed, until
// the next one succeeds.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace app {

class DeliveryHealth {
 public:
  void succeeded();
  // cause: where and why, as "mailbox: no space left on device".
  void failed(std::string cause);
  // The last delivery's cause when it failed; none after a success or before any delivery.
  std::optional<std::string> failure() const;

 private:
  std::atomic<bool> failing_{false};  // lets the usual success skip the lock
  mutable std::mutex mutex_;
  std::string cause_;
};

}  // namespace app
