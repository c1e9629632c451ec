#pragma once
// The process-wide records of the running server.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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
  void seed(std::uint64_t value) {
    std::lock_guard lock(mutex_);
    engine_.seed(value);
  }
  // A uniform draw from [low, high].
  int uniform(int low, int high) {
    std::lock_guard lock(mutex_);
    return std::uniform_int_distribution<int>(low, high)(engine_);
  }

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_;
};

inline Random random;

}  // namespace app
