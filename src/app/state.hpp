#pragma once
// The process-wide records of the running server.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "captcha/store.hpp"

namespace app {

// The server state record. URLKey is swapped whole, so a reader always holds a
// complete key; Visitors is the number of the latest home page visit.
struct Tarvo {
  std::atomic<std::shared_ptr<const std::string>> URLKey{std::make_shared<const std::string>()};
  std::atomic<std::int64_t> Visitors{0};

  std::string urlKey() const { return *URLKey.load(); }
};

inline Tarvo tarvo;
inline std::atomic<std::int64_t> hitcounter{0};
inline std::chrono::system_clock::time_point timeboot;
// When start-up began counting (the "booted:" and "Uptime:" lines).
inline std::chrono::system_clock::time_point logStart;
// The CAPTCHA store, made on first use (after start-up has masked the signals that
// its background thread must not receive).
captcha::Store& captchaStore();

// The process's ordinary (non-cryptographic) pseudo-random generator, seeded once at start.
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
      constexpr std::uint64_t gamma = 0x9E3779B97F4A7C15u;
      std::uint64_t z = state.fetch_add(gamma, std::memory_order_relaxed) + gamma;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
      return z ^ (z >> 31);
    }
    std::atomic<std::uint64_t>& state;
  };
  std::atomic<std::uint64_t> state_{0};
};

inline Random random;

}  // namespace app
