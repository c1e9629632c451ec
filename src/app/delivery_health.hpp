#pragma once
// What /healthz knows of the deliveries: the cause of the last one when it failed, until
// the next one succeeds; and, with a queue in front of the relay (the outbox), whether a
// message has waited there too long.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace app {

class DeliveryHealth {
 public:
  using Clock = std::chrono::system_clock;
  // When the message waiting longest in the queue was queued; none when it is empty.
  using OldestQueued = std::function<std::optional<Clock::time_point>()>;
  // A message still waiting after this long makes the site unhealthy.
  static constexpr std::chrono::minutes kQueueAgeLimit{10};

  void succeeded();
  // cause: where and why, as "mailbox: no space left on device".
  void failed(std::string cause);
  // Watches a queue from now on; set it before serving begins.
  void watchQueue(OldestQueued oldest) { oldestQueued_ = std::move(oldest); }

  // The last delivery's cause when it failed, else a message waiting too long in the queue;
  // none when neither.
  std::optional<std::string> failure(Clock::time_point now = Clock::now()) const;

 private:
  std::atomic<bool> failing_{false};  // lets the usual success skip the lock
  mutable std::mutex mutex_;
  std::string cause_;
  OldestQueued oldestQueued_;
};

}  // namespace app
