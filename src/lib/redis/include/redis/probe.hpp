#pragma once
// One look at a Redis server before a client is made for it: does it take the address's
// credentials and database? A refusal is the server's own answer; a server that cannot be
// reached, or does not answer in time, has refused nothing (it may come later).

#include <chrono>
#include <optional>
#include <string>

#include "redis/address.hpp"

namespace redis {

// The server's refusal, with the command it refused ("AUTH: WRONGPASS invalid
// username-password pair or user is disabled."), or none: taken, or not reached within timeout.
std::optional<std::string> refusal(const Address& address, std::chrono::milliseconds timeout);

}  // namespace redis
