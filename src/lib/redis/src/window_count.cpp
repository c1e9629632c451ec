#include "redis/window_count.hpp"

#include <array>
#include <string_view>

#include "base/secure_random.hpp"

namespace redis {
namespace {

// The events are a sorted set scored by the server's time in microseconds; each member
// carries the caller's random tag, so events of the same microsecond stay apart.
constexpr std::string_view kScript = R"(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000000 + tonumber(t[2])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - tonumber(ARGV[1]) * 1000)
redis.call('ZADD', KEYS[1], now, ARGV[2])
redis.call('PEXPIRE', KEYS[1], ARGV[1])
return redis.call('ZCARD', KEYS[1])
)";

base::Result<std::string> randomTag() {
  std::array<unsigned char, 12> raw{};
  if (auto drawn = base::secureRandom(raw); !drawn) return std::unexpected(drawn.error());
  constexpr std::string_view hex = "0123456789abcdef";
  std::string tag;
  for (unsigned char byte : raw) {
    tag += hex[byte >> 4];
    tag += hex[byte & 0xF];
  }
  return tag;
}

}  // namespace

base::Result<long long> countEvent(Client& client, const std::string& key, std::chrono::milliseconds window,
                                   std::chrono::milliseconds timeout) {
  auto tag = randomTag();
  if (!tag) return std::unexpected(tag.error());
  auto reply = client.call({"EVAL", std::string(kScript), "1", key, std::to_string(window.count()), *tag}, timeout);
  if (!reply) return std::unexpected(reply.error());
  if (reply->kind != Reply::Kind::Integer) return base::fail("redis: the event count is not a number");
  return reply->integer;
}

}  // namespace redis
