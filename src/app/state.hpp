#pragma once
// Small values the server's threads share: a string swapped whole, and the ordinary random generator.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "base/splitmix.hpp"

namespace app {

// A string that is swapped whole, rarely, and read on every page view. Readers
// keep a per-thread copy of the last value they saw and look again, under the
// lock, only when a store has moved the generation: reads share no written
// memory, and threads queue for the lock once per change, not once per view.
class SwappedString {
 public:
  SwappedString() { generations_.fetch_add(1, std::memory_order_release); }
  void store(std::shared_ptr<const std::string> value) {
    {
      const std::lock_guard lock(mutex_);
      value_ = std::move(value);
    }
    generations_.fetch_add(1, std::memory_order_release);
  }
  std::string get() const {
    struct Seen {
      const SwappedString* owner = nullptr;
      std::uint64_t generation = 0;
      std::shared_ptr<const std::string> value;
    };
    thread_local Seen seen;
    const auto now = generations_.load(std::memory_order_acquire);
    if (seen.owner != this || seen.generation != now) {
      // A store after the generation was read only makes the copy newer than its generation.
      const std::lock_guard lock(mutex_);
      seen = {this, now, value_};
    }
    return *seen.value;
  }

 private:
  // Moved by every construction and store of any instance, so that a copy kept for an
  // instance never outlives a change, even one at the same address.
  static inline std::atomic<std::uint64_t> generations_{0};
  mutable std::mutex mutex_;  // guards value_
  std::shared_ptr<const std::string> value_ = std::make_shared<const std::string>();
};

// The server's ordinary (non-cryptographic) pseudo-random generator, seeded once at start.
class Random {
 public:
  void seed(std::uint64_t value) { state_.store(value, std::memory_order_relaxed); }
  // A uniform draw from [low, high].
  int uniform(int low, int high) {
    Engine engine{state_};
    return std::uniform_int_distribution<int>(low, high)(engine);
  }

 private:
  // SplitMix64: a draw claims the next point of the sequence with one atomic add,
  // so the threads showing pages never queue for a lock to pick a CAPTCHA length.
  struct Engine {
    using result_type = std::uint64_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return ~result_type{0}; }
    result_type operator()() {
      constexpr std::uint64_t gamma = base::kSplitMixGamma;
      return base::splitMixValue(state.fetch_add(gamma, std::memory_order_relaxed) + gamma);
    }
    std::atomic<std::uint64_t>& state;
  };
  std::atomic<std::uint64_t> state_{0};
};

}  // namespace app
