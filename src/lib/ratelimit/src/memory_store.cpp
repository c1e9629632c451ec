#include "ratelimit/memory_store.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace ratelimit {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

constexpr std::size_t kShardBits = 4;
constexpr std::size_t kShards = std::size_t{1} << kShardBits;
constexpr std::size_t kFirstSweep = 64;

// Keys are held as their hash, 64 bits on 64-bit machines: a small fixed-size entry whatever
// the key. Two clients share a count only if their keys collide; among a million keys the
// chance that any two do is about 3 in 10^8. About 48 bytes a key (ratelimit_bench).
using KeyHash = std::size_t;

KeyHash hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }

// The time one event takes to drain from the bucket.
Duration interval(const Rate& rate) { return std::max(Duration{1}, rate.window / rate.count); }

struct alignas(64) Shard {
  std::mutex mutex;
  // When each key's bucket is full again; only future instants mean anything.
  std::unordered_map<KeyHash, TimePoint> fullAt;
  std::size_t sweepAt = kFirstSweep;
};

}  // namespace

struct MemoryStore::Impl {
  Impl(std::size_t capacity, Clock c)
      : perShard(std::max<std::size_t>(1, capacity / kShards)),
        clock(c ? std::move(c) : Clock([] { return std::chrono::steady_clock::now(); })) {}

  // The table's own hash uses the low bits; the shard takes the top ones.
  Shard& shardFor(KeyHash key) { return shards[key >> (8 * sizeof(KeyHash) - kShardBits)]; }

  // Before a new key goes into the locked shard: once the shard has doubled since its last
  // sweep, or is at its capacity, the keys whose buckets are full again go; at the capacity
  // the quarter nearest to full goes too. Each sweep is paid for by the inserts before it.
  void makeRoom(Shard& shard, TimePoint now) const {
    if (shard.fullAt.size() < shard.sweepAt && shard.fullAt.size() < perShard) return;
    std::erase_if(shard.fullAt, [now](const auto& entry) { return entry.second <= now; });
    if (shard.fullAt.size() >= perShard) forgetNearestFull(shard);
    shard.sweepAt = std::max(kFirstSweep, 2 * shard.fullAt.size());
  }

  static void forgetNearestFull(Shard& shard) {
    std::vector<TimePoint> times;
    times.reserve(shard.fullAt.size());
    for (const auto& entry : shard.fullAt) times.push_back(entry.second);
    const auto cut = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 4);
    std::nth_element(times.begin(), cut, times.end());
    const TimePoint threshold = *cut;
    std::erase_if(shard.fullAt, [threshold](const auto& entry) { return entry.second <= threshold; });
  }

  const std::size_t perShard;
  const Clock clock;
  std::array<Shard, kShards> shards;
};

MemoryStore::MemoryStore(std::size_t capacity, Clock clock)
    : impl_(std::make_unique<Impl>(capacity, std::move(clock))) {}

MemoryStore::~MemoryStore() = default;

base::Result<bool> MemoryStore::take(std::string_view key, const Rate& rate) {
  const TimePoint now = impl_->clock();
  const Duration step = interval(rate);
  // A bucket may run this far ahead of now and still take one more event.
  const Duration burst = step * (rate.count - 1);
  const KeyHash hash = hashOf(key);
  Shard& shard = impl_->shardFor(hash);
  std::lock_guard lock(shard.mutex);
  const auto found = shard.fullAt.find(hash);
  if (found != shard.fullAt.end()) {
    const TimePoint from = std::max(found->second, now);
    if (from - now > burst) return false;
    found->second = from + step;
    return true;
  }
  impl_->makeRoom(shard, now);
  shard.fullAt.emplace(hash, now + step);
  return true;
}

void MemoryStore::giveBack(std::string_view key, const Rate& rate) {
  const TimePoint now = impl_->clock();
  const KeyHash hash = hashOf(key);
  Shard& shard = impl_->shardFor(hash);
  std::lock_guard lock(shard.mutex);
  const auto found = shard.fullAt.find(hash);
  if (found == shard.fullAt.end()) return;
  found->second -= interval(rate);
  if (found->second <= now) shard.fullAt.erase(found);
}

std::size_t MemoryStore::size() const {
  std::size_t total = 0;
  for (auto& shard : impl_->shards) {
    std::lock_guard lock(shard.mutex);
    total += shard.fullAt.size();
  }
  return total;
}

}  // namespace ratelimit
