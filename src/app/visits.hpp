#pragma once
// The home page's visit count: this instance's own, or with a fleet the site's, counted in
// Redis in the same round trip that stores the page's CAPTCHA.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace app {

class Fleet;

// A home page visit: its number, and for a fleet the page's CAPTCHA (without a fleet the
// page makes its own).
struct Visit {
  std::int64_t number = 0;
  std::optional<std::string> captchaId;
};

class Visits {
 public:
  // fleet: the site's shared count, which outlives this; null for a lone instance.
  explicit Visits(Fleet* fleet = nullptr) : fleet_(fleet) {}

  // Counts one visit; with a fleet, makes its CAPTCHA of captchaDigits digits too.
  base::Result<Visit> count(std::size_t captchaDigits);
  // The latest count seen here, for the page's "Hits" and the log's "Hits:" line.
  std::int64_t latest() const { return hitcounter_.load(); }

 private:
  Fleet* fleet_;
  std::atomic<std::int64_t> hitcounter_{0};
};

}  // namespace app
