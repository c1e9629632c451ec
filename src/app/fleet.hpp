#pragma once
// What the instances of one site share through Redis (TARVO_REDIS): the CAPTCHAs, the
// URL key and its rotation, the CSRF key when no csrf.key file holds one, and the hit
// counter. An instance on its own keeps all of these in memory instead.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "log_summary.hpp"
#include "metrics/metrics.hpp"
#include "redis/address.hpp"
#include "redis/client.hpp"
#include "redis_keeper.hpp"
#include "state.hpp"
#include "url_key.hpp"

namespace app {

// What a fleet writes to and draws from, all of which outlive it.
struct FleetParts {
  URLKeys& urlKeys;               // follows the site's key
  Random& random;                 // draws the keys this instance offers
  metrics::Counter& redisErrors;  // counts failed calls and lost connections
  bool quiet = false;             // no "connected" line
  bool debug = false;             // a line for each key this instance takes up
};

class Fleet {
 public:
  // How long a page view or submission waits for Redis before it gives up.
  static constexpr std::chrono::milliseconds callTimeout{1500};

  // Connects in the background; logs one line when Redis stops answering and one when
  // it answers again (at most one such pair a minute, then a summary), and a warning when
  // Redis may evict keys that have no expiry.
  Fleet(const redis::Address& address, FleetParts parts);

  redis::Client& client() { return client_; }
  RedisKeeper& captchas() { return captchas_; }

  // The number of this visit among all the site's visits, and a new CAPTCHA of digitCount
  // digits for the page, in one round trip.
  struct Visit {
    std::int64_t number = 0;
    std::string captchaId;
  };
  base::Result<Visit> countVisitWithCaptcha(std::size_t digitCount);

  // The site's CSRF key: the one in Redis, or a new one stored there by the first
  // instance that asks. Waits while Redis is away; fails on a malformed stored key.
  // Call it before the rotation starts.
  base::Result<std::string> csrfKey();

  // One step of the URL key's rotation: keeps or takes the lease of the rotating
  // instance, makes a new key when the last one has lived refresh (as the holder),
  // and returns the site's current key, how long it has left and the key before it;
  // an empty key when there is none yet.
  struct KeyState {
    std::string key;
    std::chrono::milliseconds left{0};
    std::string previous;  // the key before, accepted until the next change; empty when none
  };
  base::Result<KeyState> keyStep(base::Duration refresh);

  // Installs the site's key as the current URL key now (a key of its own while Redis is away),
  // then follows the site's key until stopped, looking at least every quarter second.
  void followKey(base::Duration refresh);
  void runKeyRotation(std::stop_token stop, base::Duration refresh);

  // Writes the outage summaries whose minute is over; called each second.
  void flushOutages() { outages_.flush(); }

 private:
  void adopt(const KeyState& state);
  redis::ClientOptions clientOptions();
  void checkEvictionPolicy();

  FleetParts parts_;
  std::string where_;  // "Redis at redis://…", the password never shown
  OutageLog outages_;
  redis::Client client_;
  RedisKeeper captchas_;
  std::string self_;  // this instance's name on the lease
  // The CSRF key this instance took from Redis, kept there should Redis lose it; set
  // before the rotation starts.
  std::string sharedCsrfKey_;
};

}  // namespace app
