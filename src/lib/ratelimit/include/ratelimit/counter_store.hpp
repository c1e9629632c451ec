#pragma once
// Counters of events per key (a client), each held to a rate. The callers see only this
// interface, so the counters can live in this process or in a shared server.

#include <string_view>

#include "base/error.hpp"

#include "ratelimit/rate.hpp"

namespace ratelimit {

class CounterStore {
 public:
  virtual ~CounterStore() = default;

  // Counts one event for key unless rate.count events are already counted in the
  // window; whether it was counted. Atomic: concurrent takes never exceed the rate.
  // An error when the counts cannot be reached: the caller must not take it for a yes.
  virtual base::Result<bool> take(std::string_view key, const Rate& rate) = 0;
  // Uncounts one event counted by take (one that turned out not to count after all).
  virtual void giveBack(std::string_view key, const Rate& rate) = 0;
};

}  // namespace ratelimit
