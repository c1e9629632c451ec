#include "captcha/store.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <utility>

#include "id_table.hpp"
#include "random.hpp"

namespace captcha {
namespace {

constexpr std::size_t kSweepThreshold = 100;
constexpr auto kLifetime = std::chrono::minutes(10);
constexpr auto kIdleSweep = std::chrono::minutes(1);
// A sweep that drops this many entries (about 1.5 MiB of tables) gives the memory back.
constexpr std::size_t kTrimAfter = 65536;

using TimePoint = std::chrono::steady_clock::time_point;

// The entries, spread over many small tables, each with its own lock and its own
// creation order: page views on many threads rarely meet on one lock, and growing
// one table rehashes only a small part of the entries (a single table of a million
// entries would block every view for tens of milliseconds while it grows). Past the
// capacity, each new entry drops the oldest of its own table (of another table when its
// own holds nothing else): identifiers are random, so the tables age alike and the
// oldest of one is about the oldest of all.
class IdMap {
 public:
  void setCapacity(std::size_t capacity) { capacity_ = capacity; }

  void put(IdKey key, Packed digits, TimePoint now) {
    {
      auto& shard = shardFor(key);
      std::lock_guard lock(shard.mutex);
      // A reload keeps its place in the order: it never lengthens a CAPTCHA's life.
      if (!shard.entries.put(key, digits)) return;
      shard.created.push_back({now, key});
      if (live_.fetch_add(1, std::memory_order_relaxed) < capacity_) return;
      if (dropOldest(shard, key)) return;
    }
    for (auto& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      if (dropOldest(shard, key)) return;
    }
  }
  std::optional<Packed> get(IdKey key) const {
    const auto& shard = shardFor(key);
    std::lock_guard lock(shard.mutex);
    return shard.entries.get(key);
  }
  std::optional<Packed> take(IdKey key) {
    auto& shard = shardFor(key);
    std::lock_guard lock(shard.mutex);
    return taken(shard.entries.take(key));
  }
  // Drops what was stored before the cutoff, one table at a time; how many were dropped.
  std::size_t eraseStoredBefore(TimePoint cutoff) {
    std::size_t dropped = 0;
    for (auto& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      while (!shard.created.empty() && shard.created.front().at < cutoff) {
        if (taken(shard.entries.take(shard.created.front().key))) ++dropped;
        shard.created.pop_front();
      }
      if (shard.created.empty()) shard.created.shrink_to_fit();
    }
    return dropped;
  }
  std::size_t size() const { return live_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kShards = 256;
  struct Created {
    TimePoint at;
    IdKey key;
  };
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    IdTable entries;
    std::deque<Created> created;  // in storing order; taken entries stay until swept
  };
  // The table takes the low bits of the hash; the shard takes the top ones.
  static std::size_t shardOf(IdKey key) { return hashOf(key) >> (64 - 8); }
  Shard& shardFor(IdKey key) { return shards_[shardOf(key)]; }
  const Shard& shardFor(IdKey key) const { return shards_[shardOf(key)]; }

  std::optional<Packed> taken(std::optional<Packed> digits) {
    if (digits) live_.fetch_sub(1, std::memory_order_relaxed);
    return digits;
  }

  // Drops the locked shard's oldest entry but keep; whether there was one.
  bool dropOldest(Shard& shard, IdKey keep) {
    while (!shard.created.empty() && !(shard.created.front().key == keep)) {
      const IdKey oldest = shard.created.front().key;
      shard.created.pop_front();
      if (taken(shard.entries.take(oldest))) return true;
    }
    return false;
  }

  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> live_ = 0;
  std::size_t capacity_ = std::numeric_limits<std::size_t>::max();
};

// A typed solution: its digits, or that it holds more digits than any CAPTCHA has.
struct Answer {
  Packed digits;
  bool tooLong = false;
};

std::optional<Answer> parseSolution(std::string_view solution) {
  Answer answer;
  std::size_t count = 0;
  const bool attempt = forEachSolutionDigit(solution, [&](unsigned char digit) {
    if (++count > Store::kMaxDigits)
      answer.tooLong = true;
    else
      answer.digits.push(digit);
  });
  if (!attempt) return std::nullopt;
  return answer;
}

}  // namespace

struct Store::Impl {
  explicit Impl(Clock c) : clock(c ? std::move(c) : Clock([] { return std::chrono::steady_clock::now(); })) {}

  Packed drawDigits(std::size_t count) {
    std::array<unsigned char, kMaxDigits> room;
    return Packed(captcha::drawDigits(random, count, room));
  }

  std::string drawId() { return captcha::drawId(random); }

  // Stores the digits under the identifier and starts a sweep once the threshold is passed.
  void put(std::string_view id, IdKey key, Packed digits) {
    entries.put(key, digits, clock());
    // Only the store that passes the threshold asks: under load the stores that follow it,
    // until the sweep begins, would otherwise all queue for the sweeper's lock.
    if (sinceSweep.fetch_add(1, std::memory_order_relaxed) == kSweepThreshold) requestSweep();
    if (observer) observer(id, digits.unpack());
  }

  void requestSweep() {
    {
      std::lock_guard lock(sweepMutex);
      ++sweepsRequested;
    }
    sweepWake.notify_one();
  }

  void sweep() {
    sinceSweep.store(0, std::memory_order_relaxed);
    const std::size_t dropped = entries.eraseStoredBefore(clock() - kLifetime);
    // The tables shrank, but the allocator keeps the freed pages for the next flood unless told.
#ifdef __GLIBC__
    if (dropped >= kTrimAfter) ::malloc_trim(0);
#endif
  }

  // The background sweeper: one sweep answers every request made before it began,
  // so a burst of requests costs one pass, not one each. While anything is stored it
  // also sweeps now and then unasked, so a flood's CAPTCHAs go once expired, even
  // when no page view follows.
  void runSweeps(std::stop_token stop) {
    std::unique_lock lock(sweepMutex);
    while (!stop.stop_requested()) {
      const bool asked = sweepWake.wait_for(lock, stop, kIdleSweep, [&] { return sweepsRequested > sweepsFinished; });
      if (stop.stop_requested()) return;
      if (!asked && entries.size() == 0) continue;
      const auto answered = sweepsRequested;
      lock.unlock();
      sweep();
      lock.lock();
      sweepsFinished = answered;
      sweepsDone.notify_all();
    }
  }

  Clock clock;
  Observer observer;
  SecureRandom random;

  IdMap entries;
  std::atomic<std::size_t> sinceSweep = 0;

  std::mutex sweepMutex;
  std::condition_variable_any sweepWake;
  std::condition_variable_any sweepsDone;
  std::uint64_t sweepsRequested = 0;
  std::uint64_t sweepsFinished = 0;
  std::jthread sweeper{[this](std::stop_token stop) { runSweeps(stop); }};  // last: stopped and joined first
};

Store::Store(Clock clock) : impl_(std::make_unique<Impl>(std::move(clock))) {}

Store::~Store() = default;

std::string Store::create(std::size_t digitCount) {
  std::string id = impl_->drawId();
  impl_->put(id, *toKey(id), impl_->drawDigits(digitCount));
  return id;
}

void Store::reload(std::string_view id) {
  const auto key = toKey(id);
  if (!key) return;
  const auto current = impl_->entries.get(*key);
  if (!current) return;
  impl_->put(id, *key, impl_->drawDigits(current->size()));
}

bool Store::verify(std::string_view id, std::string_view solution) {
  const auto answer = parseSolution(solution);
  if (!answer) return false;
  const auto key = toKey(id);
  if (!key) return false;
  const auto stored = impl_->entries.take(*key);
  if (!stored) return false;
  return !answer->tooLong && answer->digits == *stored;
}

void Store::discard(std::string_view id) {
  if (const auto key = toKey(id)) impl_->entries.take(*key);
}

std::optional<Digits> Store::digits(std::string_view id) const {
  const auto key = toKey(id);
  if (!key) return std::nullopt;
  const auto found = impl_->entries.get(*key);
  if (!found) return std::nullopt;
  return found->unpack();
}

void Store::setObserver(Observer observer) { impl_->observer = std::move(observer); }

void Store::setCapacity(std::size_t capacity) { impl_->entries.setCapacity(std::max<std::size_t>(1, capacity)); }

std::size_t Store::size() const { return impl_->entries.size(); }

void Store::awaitSweeps() const {
  auto& impl = *impl_;
  std::unique_lock lock(impl.sweepMutex);
  const auto target = impl.sweepsRequested;
  impl.sweepsDone.wait(lock, [&] { return impl.sweepsFinished >= target; });
}

}  // namespace captcha
