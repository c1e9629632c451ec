#pragma once
// Events counted per key over a sliding window, shared by every process on one server:
// the count of recent attempts from one client, wherever they arrived.

#include <chrono>
#include <string>

#include "base/error.hpp"
#include "redis/client.hpp"

namespace redis {

// Records one event under key and returns how many events key holds from the last
// window, this one included, by the server's clock. The key expires a window after its
// last event, so idle keys leave nothing behind. One script, so concurrent callers
// never miss each other's events.
base::Result<long long> countEvent(Client& client, const std::string& key, std::chrono::milliseconds window,
                                   std::chrono::milliseconds timeout);

}  // namespace redis
