#include "captcha/store.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>

#include "random.hpp"

namespace captcha {
namespace {

constexpr std::size_t kIdLength = 20;
constexpr std::size_t kSweepThreshold = 100;
constexpr auto kLifetime = std::chrono::minutes(10);
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
static_assert(kAlphabet.size() == 62);

using Id = std::array<char, kIdLength>;
using TimePoint = std::chrono::steady_clock::time_point;

std::optional<Id> toId(std::string_view text) {
  if (text.size() != kIdLength) return std::nullopt;
  Id id;
  std::copy(text.begin(), text.end(), id.begin());
  return id;
}

// Identifiers are random, so mixing their bytes is all a hash needs to do.
struct IdHash {
  std::size_t operator()(const Id& id) const noexcept {
    std::uint64_t a, b;
    std::uint32_t c;
    std::memcpy(&a, id.data(), 8);
    std::memcpy(&b, id.data() + 8, 8);
    std::memcpy(&c, id.data() + 16, 4);
    std::uint64_t h = a * 0x9E3779B97F4A7C15u ^ std::rotl(b * 0xC2B2AE3D27D4EB4Fu, 31) ^ c * 0x165667B19E3779F9u;
    return h ^ (h >> 29);
  }
};

// Up to 15 digits, four bits each from the low end, and the count in the top four bits.
class Packed {
 public:
  Packed() = default;
  explicit Packed(std::span<const unsigned char> digits) {
    for (unsigned char d : digits) push(d);
  }
  void push(unsigned char digit) {
    bits_ |= std::uint64_t(digit) << (4 * size());
    bits_ += std::uint64_t(1) << 60;
  }
  std::size_t size() const { return bits_ >> 60; }
  Digits unpack() const {
    Digits digits(size());
    for (std::size_t i = 0; i < digits.size(); ++i) digits[i] = (bits_ >> (4 * i)) & 0xF;
    return digits;
  }
  friend bool operator==(Packed, Packed) = default;

 private:
  std::uint64_t bits_ = 0;
};

// The entries, spread over many small tables, each with its own lock and its own
// creation order: page views on many threads rarely meet on one lock, and growing
// one table rehashes only a small part of the entries (a single table of a million
// entries would block every view for tens of milliseconds while it grows).
class IdMap {
 public:
  void put(const Id& id, Packed digits, TimePoint now) {
    auto& shard = shardFor(id);
    std::lock_guard lock(shard.mutex);
    shard.entries.insert_or_assign(id, digits);
    shard.created.emplace_back(now, id);
  }
  std::optional<Packed> get(const Id& id) const {
    const auto& shard = shardFor(id);
    std::lock_guard lock(shard.mutex);
    const auto it = shard.entries.find(id);
    if (it == shard.entries.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Packed> take(const Id& id) {
    auto& shard = shardFor(id);
    std::lock_guard lock(shard.mutex);
    const auto it = shard.entries.find(id);
    if (it == shard.entries.end()) return std::nullopt;
    const Packed digits = it->second;
    shard.entries.erase(it);
    return digits;
  }
  // Drops what was stored before the cutoff, one table at a time.
  void eraseStoredBefore(TimePoint cutoff) {
    for (auto& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      while (!shard.created.empty() && shard.created.front().first < cutoff) {
        shard.entries.erase(shard.created.front().second);
        shard.created.pop_front();
      }
    }
  }

 private:
  static constexpr std::size_t kShards = 256;
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    std::unordered_map<Id, Packed, IdHash> entries;
    std::deque<std::pair<TimePoint, Id>> created;  // in storing order
  };
  // The table's own hash uses the low bits; the shard takes the top ones.
  static std::size_t shardOf(const Id& id) { return IdHash{}(id) >> (8 * sizeof(std::size_t) - 8); }
  Shard& shardFor(const Id& id) { return shards_[shardOf(id)]; }
  const Shard& shardFor(const Id& id) const { return shards_[shardOf(id)]; }

  std::array<Shard, kShards> shards_;
};

// A typed solution: its digits, or that it holds more digits than any CAPTCHA has.
struct Answer {
  Packed digits;
  bool tooLong = false;
};

std::optional<Answer> parseSolution(std::string_view solution) {
  Answer answer;
  std::size_t count = 0;
  for (char c : solution) {
    if (c == ' ' || c == ',') continue;
    if (c < '0' || c > '9') return std::nullopt;
    if (++count > Store::kMaxDigits)
      answer.tooLong = true;
    else
      answer.digits.push(static_cast<unsigned char>(c - '0'));
  }
  if (count == 0) return std::nullopt;
  return answer;
}

}  // namespace

struct Store::Impl {
  explicit Impl(Clock c) : clock(c ? std::move(c) : Clock([] { return std::chrono::steady_clock::now(); })) {}

  Packed drawDigits(std::size_t count) {
    std::array<unsigned char, kMaxDigits> digits;
    const auto drawn = std::span(digits).first(std::min(count, kMaxDigits));
    random.draw(drawn, 10);
    return Packed(drawn);
  }

  Id drawId() {
    std::array<unsigned char, kIdLength> indices;
    random.draw(indices, kAlphabet.size());
    Id id;
    std::ranges::transform(indices, id.begin(), [](unsigned char i) { return kAlphabet[i]; });
    return id;
  }

  // Stores the digits under the identifier and starts a sweep once the threshold is passed.
  void put(const Id& id, Packed digits) {
    entries.put(id, digits, clock());
    // Only the store that passes the threshold asks: under load the stores that follow it,
    // until the sweep begins, would otherwise all queue for the sweeper's lock.
    if (sinceSweep.fetch_add(1, std::memory_order_relaxed) == kSweepThreshold) requestSweep();
    if (observer) observer(std::string_view(id.data(), id.size()), digits.unpack());
  }

  std::optional<Packed> find(std::string_view text) const {
    const auto id = toId(text);
    if (!id) return std::nullopt;
    return entries.get(*id);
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
    entries.eraseStoredBefore(clock() - kLifetime);
  }

  // The background sweeper: one sweep answers every request made before it began,
  // so a burst of requests costs one pass, not one each.
  void runSweeps(std::stop_token stop) {
    std::unique_lock lock(sweepMutex);
    while (sweepWake.wait(lock, stop, [&] { return sweepsRequested > sweepsFinished; })) {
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
  const Id id = impl_->drawId();
  impl_->put(id, impl_->drawDigits(digitCount));
  return std::string(id.data(), id.size());
}

void Store::reload(std::string_view id) {
  const auto current = impl_->find(id);
  if (!current) return;
  impl_->put(*toId(id), impl_->drawDigits(current->size()));
}

bool Store::verify(std::string_view id, std::string_view solution) {
  const auto answer = parseSolution(solution);
  if (!answer) return false;
  const auto key = toId(id);
  if (!key) return false;
  const auto stored = impl_->entries.take(*key);
  if (!stored) return false;
  return !answer->tooLong && answer->digits == *stored;
}

void Store::discard(std::string_view id) {
  if (const auto key = toId(id)) impl_->entries.take(*key);
}

std::optional<Digits> Store::digits(std::string_view id) const {
  const auto found = impl_->find(id);
  if (!found) return std::nullopt;
  return found->unpack();
}

void Store::setObserver(Observer observer) { impl_->observer = std::move(observer); }

void Store::awaitSweeps() const {
  auto& impl = *impl_;
  std::unique_lock lock(impl.sweepMutex);
  const auto target = impl.sweepsRequested;
  impl.sweepsDone.wait(lock, [&] { return impl.sweepsFinished >= target; });
}

}  // namespace captcha
