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

  // An error while Redis is away or refuses to count (a full Redis answers OOM): the event
  // is then neither counted nor allowed.
  base::Result<bool> take(std::string_view key, const ratelimit::Rate& rate) override;
  void giveBack(std::string_view key, const ratelimit::Rate& rate) override;

 private:
  redis::Client& client_;
  std::string prefix_;
  std::chrono::milliseconds timeout_;
};

}  // namespace app
