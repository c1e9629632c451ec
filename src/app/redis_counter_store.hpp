#pragma once
// The per-client counters of a fleet, in Redis: every instance counts against the same
// bucket, so a client spread over the instances gets no more attempts than at one.

#include <chrono>
#include <string>
#include <string_view>

#include "ratelimit/counter_store.hpp"
#include "redis/client.hpp"

namespace app {

class RedisCounterStore final : public ratelimit::CounterStore {
 public:
  // Keys are prefix + the counter's key; each call waits at most timeout.
  RedisCounterStore(redis::Client& client, std::string prefix, std::chrono::milliseconds timeout);

  // While Redis is away every event is counted as allowed: the submission fails on its
  // CAPTCHA, which lives in Redis too, so nothing passes unlimited.
  bool take(std::string_view key, const ratelimit::Rate& rate) override;
  void giveBack(std::string_view key, const ratelimit::Rate& rate) override;

 private:
  redis::Client& client_;
  std::string prefix_;
  std::chrono::milliseconds timeout_;
};

}  // namespace app
