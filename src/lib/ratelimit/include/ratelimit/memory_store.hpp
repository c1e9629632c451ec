#pragma once
// Counters in this process's memory.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "ratelimit/counter_store.hpp"

namespace ratelimit {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// A token bucket per key, kept as the one instant at which the bucket is full again
// (the generic cell rate algorithm): rate.count events at once, then one more each
// window / count. A key whose bucket is full again holds nothing and is dropped, so
// entries live at most one window. At most `capacity` keys are held: past it, the keys
// nearest to a full bucket are forgotten first. Thread-safe; keys are spread over
// independently locked shards.
class MemoryStore final : public CounterStore {
 public:
  static constexpr std::size_t kDefaultCapacity = std::size_t{1} << 20;

  explicit MemoryStore(std::size_t capacity = kDefaultCapacity, Clock clock = {});  // default: steady_clock::now
  ~MemoryStore() override;
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  // Never fails.
  base::Result<bool> take(std::string_view key, const Rate& rate) override;
  void giveBack(std::string_view key, const Rate& rate) override;

  // The keys held now, expired or not (for tests and measurements).
  std::size_t size() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ratelimit
